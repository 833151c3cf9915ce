/*
 * Writes a small uncompressed DNG through libtiff and gives the colour of each mosaic site. The
 * mosaic's tags come first, then its rows, then the directory that closes the image; an optional
 * preview repeats these steps as a second image. One flag carries a libtiff failure past the
 * remaining steps, so the file is closed before the error is thrown.
 */
#include "tests/support/DngWriter.hpp"

#include <tiffio.h>

#include <stdexcept>
#include <string>

namespace velnor::test {

// The parities of row and column number the sites of a 2 x 2 tile from 0 to 3: (0, 0) is site 0,
// red; (1, 0) and (0, 1) are sites 1 and 2, green; (1, 1) is site 3, blue.
int rggbColour(std::int64_t x, std::int64_t y) {
    const int site = static_cast<int>((y & 1) * 2 + (x & 1));
    return site == 0 ? 0 : (site == 3 ? 2 : 1);
}

void writeDng(const std::filesystem::path& path, const DngSpec& spec) {
    // Checked before the file is created, so a bad spec leaves nothing behind. The row copies
    // below rely on the mosaic holding exactly width x height samples.
    if (spec.width < 2 || spec.height < 2 || spec.mosaic.size() != static_cast<std::size_t>(spec.width * spec.height))
        throw std::runtime_error("bad DNG spec");
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) throw std::runtime_error("cannot create " + path.string());
    const std::uint8_t version[4] = {1, 4, 0, 0};
    const std::uint16_t repeat[2] = {2, 2};
    // Must agree with rggbColour, which test mosaics are built from: red, green, green, blue, row
    // by row.
    const std::uint8_t pattern[4] = {0, 1, 1, 2};
    // libtiff takes these tags as float arrays, so the doubles are narrowed first.
    float matrix[9];
    for (int i = 0; i < 9; ++i) matrix[i] = static_cast<float>(spec.colorMatrix[i]);
    float neutral[3];
    for (int i = 0; i < 3; ++i) neutral[i] = static_cast<float>(spec.asShotNeutral[i]);
    const std::uint32_t white = spec.whiteLevel;
    const float black = static_cast<float>(spec.blackLevel);

    // The chain stops at the first tag libtiff refuses. With rows per strip equal to the height,
    // the whole mosaic is one strip.
    bool ok = TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0) &&
              TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(spec.width)) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(spec.height)) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 32803 /* colour-filter array */) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_ORIENTATION, spec.orientation) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(spec.height)) &&
              TIFFSetField(tif, TIFFTAG_MAKE, "Velnor") && TIFFSetField(tif, TIFFTAG_MODEL, "Test Camera") &&
              TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Velnor Test Camera") &&
              TIFFSetField(tif, TIFFTAG_DNGVERSION, version) &&
              TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, version) &&
              TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, repeat) &&
              TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, pattern) &&
              TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, &white) && TIFFSetField(tif, TIFFTAG_BLACKLEVEL, 1, &black) &&
              TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, matrix) &&
              TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21 /* D65 */) &&
              TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
    // libtiff takes a non-const buffer and may change it, so each row is copied out of the const
    // spec.
    std::vector<std::uint16_t> row(static_cast<std::size_t>(spec.width));
    for (std::int64_t y = 0; ok && y < spec.height; ++y) {
        std::copy(spec.mosaic.begin() + y * spec.width, spec.mosaic.begin() + (y + 1) * spec.width, row.begin());
        ok = TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0) == 1;
    }
    // Ends the mosaic's directory. Tags set after this belong to a new image; without it the
    // preview's tags would replace the mosaic's.
    ok = ok && TIFFWriteDirectory(tif);
    if (ok && !spec.preview.empty()) {
        // The file is already open here, so this path must close it before throwing.
        if (spec.previewWidth < 1 || spec.previewHeight < 1 ||
            spec.preview.size() != static_cast<std::size_t>(spec.previewWidth * spec.previewHeight * 3)) {
            TIFFClose(tif);
            throw std::runtime_error("bad DNG preview");
        }
        // The reduced-image type lets a reader tell the preview from the main image, which has
        // type 0.
        ok = TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE) &&
             TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(spec.previewWidth)) &&
             TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(spec.previewHeight)) &&
             TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3) &&
             TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
             TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
             TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
             TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(spec.previewHeight));
        std::vector<std::uint8_t> line(static_cast<std::size_t>(spec.previewWidth * 3));
        for (std::int64_t y = 0; ok && y < spec.previewHeight; ++y) {
            std::copy(spec.preview.begin() + y * spec.previewWidth * 3,
                      spec.preview.begin() + (y + 1) * spec.previewWidth * 3, line.begin());
            ok = TIFFWriteScanline(tif, line.data(), static_cast<std::uint32_t>(y), 0) == 1;
        }
        ok = ok && TIFFWriteDirectory(tif);
    }
    // Closed on success and failure alike, so that the throw below does not leak the handle.
    TIFFClose(tif);
    if (!ok) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace velnor::test
