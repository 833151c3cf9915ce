#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/Error.hpp"
#include "core/image/ImageBuffer.hpp"

namespace velnor {

/// Failure of the image-file writers.
class TIFFWriteError : public Error {
public:
    enum class Kind { cgImageFailed, destinationFailed };
    explicit TIFFWriteError(Kind kind);
    Kind kind() const { return kind_; }
    static const char* description(Kind kind);

private:
    Kind kind_;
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
    /// A 16-bit linear picture (linear sRGB).
    void writeLinear(const ImageBuffer& image, const std::filesystem::path& url) const;
    /// Stretched display values (interleaved RGB, nominally 0…1) as a 16-bit sRGB TIFF,
    /// or an 8-bit sRGB JPEG at quality 0.9.
    void writeStretched(const std::vector<float>& pixels, std::int64_t width, std::int64_t height,
                        const std::filesystem::path& url, PictureType type) const;
};

}  // namespace velnor
