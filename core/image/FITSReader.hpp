#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/Error.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/PixelSize.hpp"

namespace velnor {

/// A FITS header as keyword → value text. The value has its comment,
/// surrounding blanks and enclosing single quotes removed; when a keyword
/// occurs twice the later card wins.
using FITSCards = std::map<std::string, std::string>;

/// One undemosaiced sample plane as read from a FITS file, before any colour
/// processing. Samples run row after row in file order (row 0 is the first
/// data row and the top of the image); rows are never flipped.
struct RawMosaic {
    std::int64_t width = 0;   ///< NAXIS1, samples per row (at least 1)
    std::int64_t height = 0;  ///< NAXIS2, rows (at least 1)
    Samples pixels;  ///< width × height samples, normalised to about 0..1
    FITSCards cards;

    /// An image of the same size whose red, green and blue all equal the sample.
    ImageBuffer replicatedRGB() const;
};

/// Why a FITS file could not be read. `what()` is the sentence shown to the user.
class FITSReadError : public Error {
public:
    enum class Kind { cannotOpen, notFITS, truncated, unsupported };

    FITSReadError(Kind kind, std::filesystem::path url, std::string detail = {});

    static FITSReadError cannotOpen(const std::filesystem::path& url) { return {Kind::cannotOpen, url}; }
    static FITSReadError notFITS(const std::filesystem::path& url) { return {Kind::notFITS, url}; }
    static FITSReadError truncated(const std::filesystem::path& url) { return {Kind::truncated, url}; }
    static FITSReadError unsupported(const std::filesystem::path& url, std::string detail) {
        return {Kind::unsupported, url, std::move(detail)};
    }

    Kind kind() const { return kind_; }
    const std::filesystem::path& url() const { return url_; }
    /// The short detail text of `unsupported`; empty for the other kinds.
    const std::string& detail() const { return detail_; }

private:
    Kind kind_;
    std::filesystem::path url_;
    std::string detail_;
};

/// Reads single-image FITS files (primary header and primary data array only;
/// BITPIX 8, 16, 32 and -32, NAXIS 2). Stateless; safe on any thread.
///
/// A header's claims are checked before anything of their size is allocated:
/// the data it promises must lie within the file (else `truncated`), and a
/// frame of more than `maxPixels` pixels is `unsupported` with the detail
/// "<NAXIS1>x<NAXIS2> pixels is more than the 268435456 a frame may have",
/// and one whose frame would not fit `PictureBudget` is `unsupported` with
/// the detail "its <NAXIS1> × <NAXIS2> pixels need more memory than is available".
/// A primary array without axes followed by a tile-compressed image (a binary
/// table extension with ZIMAGE = T) is `unsupported` with the detail
/// "compressed FITS images are not read; decompress the file first".
class FITSReader {
public:
    FITSReader() = default;

    /// The most pixels (NAXIS1 × NAXIS2) a frame may have: the cap of every reader.
    static constexpr std::uint64_t maxPixels = maxReadablePixels;
    /// The most 2880-byte header blocks read in search of the END card (36000
    /// cards, far beyond any camera's or archive's header): a file with no END
    /// in them is `unsupported` ("no END card in the first 1000 header blocks")
    /// instead of being searched to its end.
    static constexpr std::size_t maxHeaderBlocks = 1000;

    /// True when the file's first 6 bytes are exactly "SIMPLE". Reads at most
    /// 6 bytes; any failure to open or read answers false.
    static bool isFITS(const std::filesystem::path& url);

    /// The header cards of the file, reading the header blocks only. Throws
    /// `FITSReadError` (cannotOpen, notFITS or truncated), and `unsupported`
    /// for a header without END in its first `maxHeaderBlocks` blocks or a
    /// 2-axis header claiming more than `maxPixels` pixels, which no read of
    /// its data would accept.
    static FITSCards header(const std::filesystem::path& url);

    /// `header`, and for a 2-axis header also every check `decode` makes
    /// before it reads the data (BITPIX, the data within the file, a BITPIX
    /// it converts, the pixel cap), with the same errors: a frame this accepts
    /// fails to load only if its data cannot be read. Reads the header blocks only.
    static FITSCards checkedHeader(const std::filesystem::path& url);

    /// Header and data converted to floats: v × BSCALE + BZERO, divided by 255,
    /// 65535 or 4294967295 for BITPIX 8, 16 and 32 (no division for -32).
    /// Nothing is clamped; NaN and infinities of float data pass through.
    /// Only regular files are read, the header first and then the data in
    /// slices converted side by side; bytes after the data are never read.
    /// Throws `FITSReadError`; too little memory for the samples is `std::bad_alloc`.
    static RawMosaic decode(const std::filesystem::path& url);

    /// `decode` of file bytes already in memory; `url` names the file in errors.
    static RawMosaic decode(std::span<const std::byte> bytes, const std::filesystem::path& url);

    /// The cards and where the data begins (the end of the block holding END).
    struct ParsedHeader {
        FITSCards cards;
        std::size_t dataOffset = 0;
    };
    /// Parses the 2880-byte header blocks of `bytes`. Throws `FITSReadError::truncated`
    /// when the whole blocks run out before an END card, and `unsupported`
    /// when `maxHeaderBlocks` blocks hold none.
    static ParsedHeader parseHeader(std::span<const std::byte> bytes, const std::filesystem::path& url);
};

}  // namespace velnor
