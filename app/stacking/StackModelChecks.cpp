// Checks of the stacking workspace's files before work depends on them: whether
// a frame file can be read, and whether a project package can be written; and
// the mark of a frame a run found unreadable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <system_error>

#include "app/stacking/StackModel.hpp"
#include "core/image/FITSFrameReader.hpp"
#include "core/image/FITSReader.hpp"
#include "core/image/ImageLoadError.hpp"
#include "core/image/PictureDecoder.hpp"
#include "core/util/RegularFile.hpp"

namespace velnor::app {

namespace fs = std::filesystem;

namespace {

bool startsLikeTIFF(std::span<const std::uint8_t> head) {
    if (head.size() < 4) return false;
    const bool little = head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0;
    const bool big = head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
    return little || big;
}

/// The first bytes of a regular file and its size; nothing when it cannot be opened or read.
struct Head {
    std::vector<std::uint8_t> bytes;
    std::uint64_t size = 0;
};

std::optional<Head> readHead(const fs::path& url) {
    const int fd = openRegularFileForReading(url);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    Head head;
    head.size = static_cast<std::uint64_t>(info.st_size);
    head.bytes.resize(16);
    std::size_t got = 0;
    while (got < head.bytes.size()) {
        const ssize_t n = ::read(fd, head.bytes.data() + got, head.bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    head.bytes.resize(got);
    return head;
}

/// The path without a trailing separator.
fs::path tidy(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) absolute = path;
    absolute = absolute.lexically_normal();
    while (!absolute.empty() && !absolute.has_filename() && absolute.has_relative_path())
        absolute = absolute.parent_path();
    return absolute;
}

std::string refusal(const fs::path& folder, int error) {
    return "Cannot keep the project in " + folder.string() + ": " + std::generic_category().message(error) + ".";
}

/// Creates and removes a small hidden file in the folder; the system's error when it cannot.
std::optional<int> writeError(const fs::path& folder) {
    static thread_local std::mt19937_64 names{std::random_device{}()};
    for (int attempt = 0; attempt < 8; ++attempt) {
        char name[48];
        std::snprintf(name, sizeof name, ".velnor-write-check-%016llx",
                      static_cast<unsigned long long>(names()));
        const fs::path probe = folder / name;
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe.c_str());
            return std::nullopt;
        }
        if (errno != EEXIST && errno != EINTR) return errno;
    }
    return EEXIST;
}

}  // namespace

std::optional<std::string> StackModel::frameReadProblem(const fs::path& url) {
    // The loader reads a file by its content: FITS when it begins like one.
    if (FITSFrameReader::isFITSRegularFile(url)) {
        try {
            // What loading checks before it reads the pixels: the header, and
            // that the data it promises is in the file and can be converted.
            FITSReader::checkedHeader(url);
        } catch (const std::exception& failure) {
            return std::string(failure.what());
        }
        return std::nullopt;
    }
    const std::string cannotOpen = ImageLoadError::message(ImageLoadError::Kind::cannotOpen, url);
    const auto head = readHead(url);
    if (!head || head->size == 0) return cannotOpen;
    // A file named as FITS that is none is read as a picture, which it must then
    // begin like; camera RAW and TIFF files are only known once they are decoded.
    if (fitsExtensions().contains(lowerExtension(url))) {
        const std::span<const std::uint8_t> bytes(head->bytes);
        if (!startsLikeTIFF(bytes) && !PictureDecoder::isPNG(bytes) && !PictureDecoder::isJPEG(bytes))
            return cannotOpen;
    }
    return std::nullopt;
}

std::optional<std::string> StackModel::locationProblem(const fs::path& package) {
    const fs::path target = tidy(package);
    std::error_code error;
    // A project folder that is a link would take the run outside the project.
    if (fs::is_symlink(fs::symlink_status(target, error))) return ProjectPackageError::linkedFolder(target).what();
    const fs::file_status status = fs::status(target, error);
    std::vector<fs::path> folders;
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) return refusal(target, ENOTDIR);
        // A linked folder would take the master (and later deletions) outside the project.
        for (const fs::path& inside : {target / "masters", target / "previews"}) {
            std::error_code linkError;
            if (fs::is_symlink(fs::symlink_status(inside, linkError)))
                return ProjectPackageError::linkedFolder(inside).what();
        }
        folders.push_back(target);
        const fs::path masters = target / "masters";
        std::error_code mastersError;
        if (fs::is_directory(masters, mastersError)) folders.push_back(masters);
    } else {
        // The run creates the missing folders inside the nearest one that exists.
        fs::path above = target.parent_path();
        for (;;) {
            std::error_code aboveError;
            const fs::file_status aboveStatus = fs::status(above, aboveError);
            if (fs::exists(aboveStatus)) {
                if (!fs::is_directory(aboveStatus)) return refusal(above, ENOTDIR);
                break;
            }
            if (aboveStatus.type() != fs::file_type::not_found)
                return refusal(above, aboveError ? aboveError.value() : EIO);
            if (!above.has_relative_path()) return refusal(above, ENOENT);
            above = above.parent_path();
        }
        folders.push_back(above);
    }
    for (const auto& folder : folders)
        if (const auto failure = writeError(folder)) return refusal(folder, *failure);
    return std::nullopt;
}

void StackModel::markUnreadable(const std::exception_ptr& error, const std::string& sentence) {
    std::optional<fs::path> url;
    try {
        std::rethrow_exception(error);
    } catch (const FITSReadError& e) {
        url = e.url();
    } catch (const ImageLoadError& e) {
        // Calibration of the wrong kind for a frame says nothing about reading it.
        if (e.kind() != ImageLoadError::Kind::rgbCalibrationOnFITS) url = e.url();
    } catch (...) {
    }
    if (!url) return;
    // A file gone from disk is missing, not unreadable: put back, it stacks.
    std::error_code gone;
    if (fs::status(*url, gone).type() == fs::file_type::not_found) return;
    // A frame that went bad after it was added is marked as the check on adding
    // it would have marked it, so trying again runs without it.
    const auto found = std::find_if(frames_.begin(), frames_.end(), [&](const StackFrame& f) { return f.url == *url; });
    if (found == frames_.end()) return;
    unreadable_.insert_or_assign(*url, sentence);
    std::vector<StackFrame> edited = frames_;
    for (auto& frame : edited)
        if (frame.url == *url) frame.included = false;
    setFrames(std::move(edited));
    refreshWarnings();
    refreshPreview();
}

}  // namespace velnor::app
