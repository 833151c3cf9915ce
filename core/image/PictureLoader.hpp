#pragma once
#include <filesystem>
#include <memory>
#include <optional>

#include "core/image/Chromaticity.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/ImageLoadError.hpp"
#include "core/image/Parallel.hpp"

namespace velnor {

/// Turns one picture file of any supported kind into a linear image, without
/// calibration.
///
/// FITS files go through `FITSFrameReader::read`. Every other file is developed
/// into linear light in the working space, extended linear sRGB (values
/// outside 0…1 kept): camera RAW files through the RAW decoder (`RawDecoder`,
/// with the loader's neutral chromaticity as white point), 32-bit float TIFF
/// pictures as linear light (converted from an embedded RGB ICC profile other
/// than the working space's own, so the system's masters come back unchanged),
/// and 8/16-bit TIFF, PNG and JPEG pictures decoded from their encoding
/// (embedded RGB ICC profile, else sRGB).
///
/// Each loader has its own decoding context, shared by its copies, which take
/// turns instead of decoding at once; `withOwnContext()` gives a copy for
/// another thread.
class PictureLoader {
public:
    /// The decoding context: one camera RAW decoder, used one load at a time.
    class Context;

    /// A loader that develops camera RAW files to `neutralChromaticity` (absent:
    /// each file's as-shot white point), with a fresh context.
    explicit PictureLoader(std::optional<Chromaticity> neutralChromaticity = std::nullopt);

    /// A copy with the same white point and a fresh context.
    PictureLoader withOwnContext() const;

    /// Loads one file: a FITS file as `FITSFrameReader::read` with no
    /// calibration, any other file as `decode` gives it after one poll of the
    /// token. Throws as those do, or `CancellationError`.
    ImageBuffer load(const std::filesystem::path& url, const CancellationToken& cancellation) const;

    /// Decodes a file that is not FITS into linear light. Throws `ImageLoadError`:
    /// cannotOpen for a file that is neither a decodable camera RAW nor an image
    /// that opens (missing or not a regular file included, and a picture too large
    /// for the memory at hand); renderFailed for an empty picture. A failed decode
    /// leaves the loader usable.
    ImageBuffer decode(const std::filesystem::path& url) const;

    /// The neutral chromaticity the camera RAW decoder reports for the file;
    /// nothing when it cannot be opened as a camera RAW.
    static std::optional<Chromaticity> neutralChromaticity(const std::filesystem::path& url);

    /// The white point RAW files are developed to (absent: each file's as-shot one).
    const std::optional<Chromaticity>& neutralChromaticity() const { return neutralChromaticity_; }
    /// The loader's decoding context.
    const std::shared_ptr<Context>& context() const { return context_; }

private:
    /// Decodes a non-FITS file into linear light (not yet checked for size);
    /// running out of memory while decoding is `cannotOpen`.
    ImageBuffer linearImage(const std::filesystem::path& url) const;
    ImageBuffer decodedImage(const std::filesystem::path& url) const;
    /// Checks the decoded picture's extent and hands it over as the frame.
    ImageBuffer render(ImageBuffer image, const std::filesystem::path& url) const;

    std::shared_ptr<Context> context_;
    std::optional<Chromaticity> neutralChromaticity_;
};

}  // namespace velnor
