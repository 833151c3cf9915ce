#include "core/util/BoundedJSON.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <istream>
#include <memory>
#include <streambuf>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/RegularFile.hpp"

namespace velnor::BoundedJSON {

namespace fs = std::filesystem;
using nlohmann::json;

const Errors Errors::plain;

std::exception_ptr Errors::invalid(JSONCodingError::Kind kind, const std::string& message) const {
    return std::make_exception_ptr(JSONCodingError(kind, message));
}

std::exception_ptr Errors::tooLarge(const std::string& message) const {
    return std::make_exception_ptr(JSONCodingError(JSONCodingError::Kind::dataCorrupted, message));
}

std::exception_ptr Errors::tooManyValues(const std::string& message) const { return tooLarge(message); }

std::exception_ptr Errors::textTooLong(const std::string& message) const { return tooLarge(message); }

std::exception_ptr Errors::nestedTooDeeply(const std::string& message) const {
    return std::make_exception_ptr(JSONCodingError(JSONCodingError::Kind::dataCorrupted, message));
}

std::string readWhole(const fs::path& path, const char* what, std::uintmax_t byteLimit) {
    return readWholeRegularFile(path, what, byteLimit);
}

namespace {

std::string textTooLong(const char* what) { return std::string("The ") + what + " holds a text too long to be read."; }

/// Builds the document from the JSON reader's events, as the reader's own
/// builder does (a repeated key keeps its last value), but refuses nesting
/// deeper than `maxDepth` as soon as it is met and stops when cancelled.
class BoundedBuilder {
public:
    BoundedBuilder(json& root, const char* what, const Bounds& bounds, const CancellationToken& cancellation,
                   const Errors& errors)
        : root_(root), what_(what), bounds_(bounds), cancellation_(cancellation), errors_(errors) {}

    bool null() { return add(json(nullptr)); }
    bool boolean(bool value) { return add(json(value)); }
    bool number_integer(json::number_integer_t value) { return add(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return add(json(value)); }
    bool number_float(json::number_float_t value, const json::string_t&) { return add(json(value)); }
    bool string(json::string_t& value) {
        checkText(value);
        return add(json(std::move(value)));
    }
    bool binary(json::binary_t& value) { return add(json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool key(json::string_t& name) {
        checkText(name);
        if (open_.size() == 1 && !bounds_.streamedKey.empty()) {
            streamingMember_ = name == bounds_.streamedKey;
            // A repeated key keeps its last value: what the first one handed over goes.
            if (streamingMember_ && streamed_ > 0) {
                streamed_ = 0;
                if (bounds_.restart) bounds_.restart();
            }
        }
        member_ = &(*open_.back())[name];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const json::exception&) {
        // Syntax errors, bad UTF-8 and numbers beyond the double range.
        std::rethrow_exception(
            errors_.invalid(JSONCodingError::Kind::dataCorrupted, std::string("The ") + what_ + " is not valid JSON."));
    }

private:
    /// Where the next value goes: the root, the end of the open array, or the member just named.
    json& place(json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return root_;
        }
        json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return parent.back();
        }
        *member_ = std::move(value);
        return *member_;
    }
    bool add(json value) {
        poll();
        place(std::move(value));
        if (streamedElementEnds(2)) handOver();
        return true;
    }
    bool open(json::value_t type) {
        poll();
        if (open_.size() >= maxDepth)
            std::rethrow_exception(
                errors_.nestedTooDeeply(std::string("The ") + what_ + " is nested too deeply to be read."));
        open_.push_back(&place(json(type)));
        // The streamed list itself stays; its elements go as each is handed over.
        if (streamedElementEnds(2)) heldBeforeElement_ = held_;
        return true;
    }
    void checkText(const json::string_t& text) const {
        if (text.size() > bounds_.maxTextBytes) std::rethrow_exception(errors_.textTooLong(textTooLong(what_)));
    }
    bool close() {
        open_.pop_back();
        if (streamedElementEnds(2)) handOver();
        return true;
    }
    void poll() {
        if (++events_ % 4096 == 0) cancellation_.checkCancellation();
        if (events_ > bounds_.maxValues || ++held_ > bounds_.maxHeldValues)
            std::rethrow_exception(
                errors_.tooManyValues(std::string("The ") + what_ + " holds too many values to be read."));
    }
    /// Whether a value just completed is a whole element of the streamed
    /// array: the root object and that array are all that is open.
    bool streamedElementEnds(std::size_t openCount) const {
        return streamingMember_ && open_.size() == openCount && open_.back()->is_array();
    }
    void handOver() {
        json& list = *open_.back();
        if (++streamed_ > bounds_.maxStreamed)
            std::rethrow_exception(errors_.tooLarge(bounds_.tooMany));
        json element = std::move(list.back());
        list.erase(list.size() - 1);
        held_ = heldBeforeElement_;
        if (bounds_.take) bounds_.take(std::move(element));
    }

    json& root_;
    const char* what_;
    const Bounds& bounds_;
    const CancellationToken& cancellation_;
    const Errors& errors_;
    /// The member being read is the top-level array whose elements are handed over.
    bool streamingMember_ = false;
    std::uint64_t streamed_ = 0;
    /// The arrays and objects being filled, outermost first; each lives inside
    /// the one before it, which does not change until it is closed.
    std::vector<json*> open_;
    json* member_ = nullptr;
    std::uint64_t events_ = 0;
    /// The values in the document now, and before the streamed element being read.
    std::uint64_t held_ = 0;
    std::uint64_t heldBeforeElement_ = 0;
};

}  // namespace

json parse(const std::string& text, const char* what, const Bounds& bounds, const CancellationToken& cancellation,
           const Errors& errors) {
    json document;
    BoundedBuilder builder(document, what, bounds, cancellation, errors);
    try {
        json::sax_parse(text, &builder);
    } catch (const json::exception&) {
        std::rethrow_exception(
            errors.invalid(JSONCodingError::Kind::dataCorrupted, std::string("The ") + what + " is not valid JSON."));
    }
    cancellation.checkCancellation();
    return document;
}

namespace {

/// The bytes of an open file, read a block at a time, up to a limit; a file
/// that goes on past it ends there and is marked as too long. A text (between
/// JSON's quotes) longer than `longestText` bytes ends the file there too, and
/// is marked, so that the reader never gathers it whole.
class FileBytes : public std::streambuf {
public:
    FileBytes(int fd, std::uintmax_t limit, std::size_t longestText)
        : fd_(fd), left_(limit), longestText_(longestText) {}
    bool overLimit() const { return overLimit_; }
    bool textTooLong() const { return textTooLong_; }
    int error() const { return error_; }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        ssize_t n = 0;
        do {
            n = ::read(fd_, buffer_, sizeof buffer_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            error_ = errno;
            return traits_type::eof();
        }
        if (n == 0) return traits_type::eof();
        if (static_cast<std::uintmax_t>(n) > left_) {
            overLimit_ = true;
            return traits_type::eof();
        }
        left_ -= static_cast<std::uintmax_t>(n);
        if (!scanTexts(static_cast<std::size_t>(n))) {
            textTooLong_ = true;
            return traits_type::eof();
        }
        setg(buffer_, buffer_, buffer_ + n);
        return traits_type::to_int_type(*gptr());
    }

private:
    /// Follows the texts through the block just read; false when one grows
    /// past the longest allowed. Outside a text a quote can only begin one.
    bool scanTexts(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const char c = buffer_[i];
            if (!inText_) {
                if (c == '"') {
                    inText_ = true;
                    textBytes_ = 0;
                }
            } else if (escaped_) {
                escaped_ = false;
                ++textBytes_;
            } else if (c == '"') {
                inText_ = false;
            } else {
                escaped_ = c == '\\';
                ++textBytes_;
            }
            if (inText_ && textBytes_ > longestText_) return false;
        }
        return true;
    }

    int fd_;
    std::uintmax_t left_;
    std::size_t longestText_;
    bool inText_ = false;
    bool escaped_ = false;
    std::size_t textBytes_ = 0;
    bool textTooLong_ = false;
    bool overLimit_ = false;
    int error_ = 0;
    char buffer_[1 << 16];
};

}  // namespace

namespace {

json parseOpened(int fd, const fs::path& path, const char* what, std::uintmax_t byteLimit, const Bounds& bounds,
                 const CancellationToken& cancellation, const Errors& errors) {
    const int openError = errno;
    const std::string message = std::string("cannot read the ") + what;
    const auto failure = [&](int code) {
        return fs::filesystem_error(message, path, std::error_code(code, std::generic_category()));
    };
    if (fd < 0) throw failure(openError);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw failure(errno);
    if (static_cast<std::uintmax_t>(info.st_size) > byteLimit) throw failure(EFBIG);
    auto bytes = std::make_unique<FileBytes>(fd, byteLimit, bounds.maxTextBytes);
    std::istream stream(bytes.get());
    json document;
    BoundedBuilder builder(document, what, bounds, cancellation, errors);
    try {
        json::sax_parse(stream, &builder);
    } catch (const json::exception&) {
        if (bytes->overLimit()) throw failure(EFBIG);
        if (bytes->error() != 0) throw failure(bytes->error());
        if (bytes->textTooLong()) std::rethrow_exception(errors.textTooLong(textTooLong(what)));
        std::rethrow_exception(
            errors.invalid(JSONCodingError::Kind::dataCorrupted, std::string("The ") + what + " is not valid JSON."));
    } catch (const JSONCodingError&) {
        // A file cut short by the limit or a failed read reads as bad JSON: say what it was.
        if (bytes->overLimit()) throw failure(EFBIG);
        if (bytes->error() != 0) throw failure(bytes->error());
        if (bytes->textTooLong()) std::rethrow_exception(errors.textTooLong(textTooLong(what)));
        throw;
    }
    if (bytes->overLimit()) throw failure(EFBIG);
    if (bytes->error() != 0) throw failure(bytes->error());
    cancellation.checkCancellation();
    return document;
}

}  // namespace

json parseFile(const fs::path& path, const char* what, std::uintmax_t byteLimit, const Bounds& bounds,
               const CancellationToken& cancellation, const Errors& errors) {
    return parseOpened(openRegularFileForReading(path), path, what, byteLimit, bounds, cancellation, errors);
}

json parseFile(int folder, const std::string& name, const fs::path& path, const char* what, std::uintmax_t byteLimit,
               const Bounds& bounds, const CancellationToken& cancellation, const Errors& errors) {
    return parseOpened(openRegularFileForReading(folder, name), path, what, byteLimit, bounds, cancellation, errors);
}

namespace {

bool allFinite(const json& value) {
    switch (value.type()) {
        case json::value_t::number_float: return std::isfinite(value.get<double>());
        case json::value_t::object:
        case json::value_t::array:
            for (const json& element : value)
                if (!allFinite(element)) return false;
            return true;
        default: return true;
    }
}

}  // namespace

std::string prettyText(const json& document, const char* what, const Errors& errors) {
    if (!allFinite(document))
        std::rethrow_exception(errors.invalid(
            JSONCodingError::Kind::invalidValue,
            std::string("The ") + what + " holds a number that is not finite and cannot be written."));
    try {
        return document.dump(2) + "\n";
    } catch (const json::exception&) {  // text that is not UTF-8
        std::rethrow_exception(errors.invalid(
            JSONCodingError::Kind::invalidValue,
            std::string("The ") + what + " holds text that is not UTF-8 and cannot be written."));
    }
}

std::string prettyTextStreaming(const json& head, const std::string& key, std::size_t count,
                                const std::function<json(std::size_t)>& element, const char* what,
                                const Errors& errors) {
    // The head is written with an empty list in the streamed member's place;
    // that list's text is then replaced by the elements, each indented as the
    // whole document's dump would indent it.
    json document = head;
    document[key] = json::array();
    std::string text = prettyText(document, what, errors);
    if (count == 0) return text;
    std::string marker = "\n  " + json(key).dump() + ": []";
    const std::size_t at = text.find(marker);
    if (at == std::string::npos)
        std::rethrow_exception(
            errors.invalid(JSONCodingError::Kind::invalidValue, std::string("The ") + what + " cannot be written."));
    std::string body = text.substr(0, at);
    body += "\n  " + json(key).dump() + ": [";
    for (std::size_t i = 0; i < count; ++i) {
        const std::string one = prettyText(element(i), what, errors);  // ends in a newline
        body += i == 0 ? "\n" : ",\n";
        std::size_t start = 0;
        while (start < one.size()) {
            std::size_t end = one.find('\n', start);
            if (end == std::string::npos) end = one.size();
            if (start > 0) body += '\n';
            body += "    ";
            body.append(one, start, end - start);
            start = end + 1;
        }
    }
    body += "\n  ]";
    body.append(text, at + marker.size());
    return body;
}

std::string inFile(const fs::path& file, const char* message) {
    std::string text(message);
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return "Cannot read " + file.string() + ": " + text;
}

std::string describe(const fs::path& file, const json::exception& error) {
    std::string text = error.what();
    // The reader writes "[json.exception.type_error.302] " in front of its explanation.
    if (text.rfind("[json.exception.", 0) == 0)
        if (const auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return inFile(file, text.c_str()) + ".";
}

}  // namespace velnor::BoundedJSON
