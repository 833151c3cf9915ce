#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/Error.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/util/AtomicFile.hpp"

namespace velnor {

/// Failure of the image-file writers.
class TIFFWriteError : public Error {
public:
    enum class Kind { cgImageFailed, destinationFailed };
    /// `path` is the file that could not be written and `reason` the system's
    /// description of why ("Permission denied"); both may be empty. Neither is
    /// part of the description.
    explicit TIFFWriteError(Kind kind, std::filesystem::path path = {}, std::string reason = {});
    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }
    const std::string& reason() const { return reason_; }
    static const char* description(Kind kind);
    /// The description with the file and the cause when they are known, as one
    /// sentence: "Failed to create TIFF destination /n/m.tiff: No space left on device."
    std::string fullDescription() const;
    /// `destinationFailed` for `url` when the folder it goes in is missing.
    static std::optional<TIFFWriteError> missingFolder(const std::filesystem::path& url);
    /// `destinationFailed` for `url` with the reason of the system error number (none for 0).
    static TIFFWriteError destinationFailed(const std::filesystem::path& url, int error);

private:
    Kind kind_;
    std::filesystem::path path_;
    std::string reason_;
};

/// File types of display pictures.
enum class PictureType { tiff, jpeg };

/// Writes the system's image files. Every file goes to a temporary name in the
/// target folder and is renamed into place, so a failed write leaves the
/// previous file as it was.
class TIFFWriter {
public:
    /// Lossy quality of every JPEG written (0…1).
    static constexpr double jpegQuality = 0.9;

    /// The master: TIFF of three 32-bit float samples per pixel, linear sRGB
    /// (ICC profile attached), values unchanged, no compression.
    void writeLinear32F(const ImageBuffer& image, const std::filesystem::path& url) const;
    /// The same master written under the staged file's temporary name only;
    /// the caller puts it in place with `publish()`, so that files belonging
    /// together can be replaced in a chosen order. Throws `TIFFWriteError`.
    void writeLinear32F(const ImageBuffer& image, AtomicFile::Staged& staged) const;
    /// A 16-bit linear picture (linear sRGB).
    void writeLinear(const ImageBuffer& image, const std::filesystem::path& url) const;
    /// Stretched display values (interleaved RGB, nominally 0…1) as a 16-bit sRGB TIFF,
    /// or an 8-bit sRGB JPEG at quality 0.9.
    void writeStretched(std::span<const float> pixels, std::int64_t width, std::int64_t height,
                        const std::filesystem::path& url, PictureType type) const;

    /// The same 16-bit sRGB TIFF written under the staged file's temporary
    /// name only, for `AtomicFile::publishTogether`. Throws `TIFFWriteError`.
    void writeStretched(std::span<const float> pixels, std::int64_t width, std::int64_t height,
                        AtomicFile::Staged& staged) const;

    /// Throws `TIFFWriteError` (`cgImageFailed`) unless the picture has a positive size of at most
    /// 2³² − 1 on each side and `samples` is width × height × 3.
    static void checkSize(std::int64_t width, std::int64_t height, std::size_t samples);
};

}  // namespace velnor
