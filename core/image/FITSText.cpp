/*
 * Loads a file into one heap buffer and supplies the text and integer helpers that header parsing
 * rests on. I/O failures throw filesystem_error with the path and error code, while malformed or
 * overflowing values come back as nullopt, leaving the caller to decide what they mean.
 * parseInteger accepts no blanks, so padded text has to go through trimmed first. No state is kept
 * between calls.
 */
#include "core/image/FITSText.hpp"

#include "core/util/RegularFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/util/NumberFormat.hpp"

namespace velnor::FITSText {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwSystem(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Closes the descriptor on every way out of readWholeFile, including a throw from a read or an
// allocation. Copying is deleted because two owners would close the same descriptor twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads until `length` bytes are in or the file ends; answers the count read.
std::size_t readFully(int fd, std::byte* into, std::size_t length, const fs::path& path) {
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::read(fd, into + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwSystem("cannot read file", path, errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

FileBytes readWholeFile(const fs::path& path) {
    FileDescriptor fd(openRegularFileForReading(path));
    if (fd.get() < 0) throwSystem("cannot open file", path, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throwSystem("cannot read file", path, errno);

    FileBytes result;
    if (S_ISREG(info.st_mode)) {
        const auto expected = static_cast<std::size_t>(info.st_size);
        // An empty file still gets one byte, so data is non-null while size stays 0.
        result.data.reset(new std::byte[expected > 0 ? expected : 1]);
        // The size is the count actually read, so a file that shrank after fstat yields fewer
        // bytes than expected.
        result.size = readFully(fd.get(), result.data.get(), expected, path);
        return result;
    }
    // Not a regular file: read until it ends.
    std::vector<std::byte> collected;
    std::byte chunk[65536];
    for (;;) {
        std::size_t n = readFully(fd.get(), chunk, sizeof chunk, path);
        collected.insert(collected.end(), chunk, chunk + n);
        // readFully comes back short only at the end, so a partial chunk is the last; input of
        // exactly 65536 bytes takes a second round that reads 0.
        if (n < sizeof chunk) break;
    }
    result.data.reset(new std::byte[collected.empty() ? 1 : collected.size()]);
    if (!collected.empty()) std::memcpy(result.data.get(), collected.data(), collected.size());
    result.size = collected.size();
    return result;
}

std::u32string_view trimmed(std::u32string_view text) {
    auto blank = [](char32_t c) { return c == U' ' || c == U'\t'; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    // The view points into the caller's characters and must not outlive them; all-blank text gives
    // an empty one.
    return text.substr(begin, end - begin);
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Refuses empty text and a lone sign.
    if (i == text.size()) return std::nullopt;
    // Accumulate negatively so that the most negative value still fits.
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        auto scaled = checkedMultiply(value, 10);
        if (!scaled) return std::nullopt;
        // Subtracts each digit: "128" runs through -1, -12 and -128 before the sign is turned.
        auto next = checkedAdd(*scaled, -static_cast<std::int64_t>(c - '0'));
        if (!next) return std::nullopt;
        value = *next;
    }
    if (!negative) {
        // "9223372036854775808" without a minus lands here; its negation would overflow.
        if (value == INT64_MIN) return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<double> parseNumber(std::string_view text) {
    // A sign may only stand once, in front.
    if (text.size() >= 2 && text[0] == '+' && (text[1] == '+' || text[1] == '-')) return std::nullopt;
    double value = 0;
    if (!NumberFormat::parseDouble(std::string(text), value)) return std::nullopt;
    return value;
}

std::optional<std::int64_t> checkedMultiply(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    // Signed overflow is undefined in C++, so the builtin detects it: 4294967296 × 4294967296
    // gives nullopt.
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

std::optional<std::int64_t> checkedAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

}  // namespace velnor::FITSText
