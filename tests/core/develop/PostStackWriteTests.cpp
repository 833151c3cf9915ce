/*
 * Checks the last step of the pipeline, which turns rendered samples into files: the name's suffix
 * picks the format, and TIFF output puts the star layers in files beside the picture. Small
 * hand-made renders are written to a temporary folder and read back through the project's TIFF
 * reader, libpng, a command-line tool or the leading bytes. Tests also list the folder, so extra
 * or leftover files count as failures. Errors must carry the kind, the path and the reason, and
 * leave nothing behind.
 */
#include "core/develop/PostStackPipeline.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "core/image/ColorProfiles.hpp"
#include "core/image/PNGWriter.hpp"
#include "core/image/TIFFReader.hpp"
#include "core/image/TIFFWriter.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

PostStackPipeline pipeline() {
    return PostStackPipeline(std::nullopt,
                             ToolSelection(StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator,
                                           std::nullopt, std::nullopt, std::nullopt),
                             {});
}

// A 7 × 5 picture whose three pictures differ everywhere.
PostStackPipeline::Rendered rendered(bool withStars) {
    PostStackPipeline::Rendered r;
    r.width = 7;
    r.height = 5;
    const std::size_t n = 7 * 5 * 3;
    r.combined.resize(n);
    // The 105 samples climb from 0 in steps of 1/105, so sample 52 is about 0.495 and a swapped
    // row or channel shows. The layers are flat at 0.25 and 0.75, so a file holding the wrong
    // picture shows too.
    for (std::size_t i = 0; i < n; ++i) r.combined[i] = static_cast<float>(i) / n;
    r.combined[0] = -0.5f;  // negatives become 0
    r.combined[1] = 2.0f;   // above white becomes 65535
    if (withStars) {
        r.starless = std::vector<float>(n, 0.25f);
        r.stars = std::vector<float>(n, 0.75f);
    }
    return r;
}

std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// A file shorter than count gives a shorter string, which then fails the comparison.
std::string head(const fs::path& path, std::size_t count) { return test::readFile(path).substr(0, count); }

// TIFF has one signature for each byte order. Both contain a zero byte, so the length 4 is passed;
// without it the string would end at that byte.
bool isTIFF(const fs::path& path) {
    const std::string h = head(path, 4);
    return h == std::string("II*\0", 4) || h == std::string("MM\0*", 4);
}

// The 16-bit samples a picture becomes, as a reader scales them back.
void expectSamples(const ImageBuffer& image, const std::vector<float>& values) {
    // The size check protects the indexing below. ASSERT leaves just this helper, so the calling
    // test goes on. By the rule used here -0.5 reads back as 0 and 2.0 as 1.
    ASSERT_EQ(image.pixels.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_FLOAT_EQ(image.pixels[i], quantize16(values[i]) / 65535.0f) << i;
}

TEST(PostStackWrite, LayeredTIFFWritesThreeFilesInOrder) {
    test::TempDir dir;
    const auto r = rendered(true);
    const auto written = pipeline().write(r, dir / "out.TIF");
    // The picture keeps the name exactly as asked, capitals included, while the side files get a
    // lower-case .tiff.
    ASSERT_EQ(written, (std::vector<fs::path>{dir / "out.TIF", dir / "out.starless.tiff", dir / "out.stars.tiff"}));
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"out.TIF", "out.starless.tiff", "out.stars.tiff"}));
    // Must stand in the order of the returned paths, because both are read with the same index.
    const std::vector<float>* contents[] = {&r.combined, &*r.starless, &*r.stars};
    for (std::size_t i = 0; i < written.size(); ++i) {
        const auto picture = TIFFReader::read(written[i]);
        ASSERT_TRUE(picture) << written[i];
        EXPECT_EQ(picture->bitsPerSample, 16);
        EXPECT_FALSE(picture->isFloat);
        EXPECT_EQ(picture->iccProfile, ColorProfiles::sRGB());
        EXPECT_EQ(picture->image.width, 7);
        EXPECT_EQ(picture->image.height, 5);
        expectSamples(picture->image, *contents[i]);
    }
    // Written in the order returned.
    EXPECT_LE(fs::last_write_time(written[0]), fs::last_write_time(written[1]));
    // Equal times are allowed, as a file system may record them too coarsely to tell two quick
    // writes apart.
    EXPECT_LE(fs::last_write_time(written[1]), fs::last_write_time(written[2]));
}

// Rendered layers with a star layer: a sky with a gentle slope and a few stars.
PostStackPipeline::Rendered renderedLayers() {
    const std::int64_t w = 40, h = 30;
    ImageBuffer base(w, h), stars(w, h);
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // Level rises from 0.02 at the top left to about 0.048 at the far corner. The last
                // term repeats in steps of 0.0005, so neighbours differ: (1, 0) gives 7 % 5 = 2
                // and adds 0.001.
                base.pixels[base.index(x, y) + c] = 0.02f + 0.0004f * x + 0.0003f * y + 0.001f * c + 0.0005f * ((x * 7 + y * 3) % 5);
                const double d2 = (x - 10.0) * (x - 10.0) + (y - 12.0) * (y - 12.0);
                // One round star centred on (10, 12): 0.6 in the middle and about 0.43 one pixel
                // away.
                stars.pixels[stars.index(x, y) + c] = static_cast<float>(0.6 * std::exp(-d2 / 3.0));
            }
    ImageBuffer whole = base;
    // The third picture holds sky and star together, which makes it the statistics source of these
    // layers.
    for (std::size_t i = 0; i < whole.pixels.size(); ++i) whole.pixels[i] += stars.pixels[i];
    Recipe recipe;
    recipe.starless = true;
    return pipeline().render(PostStackPipeline::Layers(base, stars, whole), recipe);
}

TEST(PostStackWrite, OutsideReaderSeesSixteenBitSRGBFiles) {
    // The shell's exit status tells whether the command exists; where it does not, the test is
    // skipped and not failed.
    if (std::system("command -v tiffinfo >/dev/null 2>&1") != 0) GTEST_SKIP() << "tiffinfo is not installed";
    test::TempDir dir;
    const auto r = renderedLayers();
    ASSERT_TRUE(r.starless && r.stars);
    const auto written = pipeline().write(r, dir / "out.TIF");
    ASSERT_EQ(written, (std::vector<fs::path>{dir / "out.TIF", dir / "out.starless.tiff", dir / "out.stars.tiff"}));
    for (const fs::path& file : written) {
        const fs::path info = dir / "info.txt";
        // The quotes keep a path with spaces in one piece, and error output goes to the same file
        // so that it appears in the failure text.
        const std::string command = "tiffinfo '" + file.string() + "' > '" + info.string() + "' 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << file;
        const std::string text = test::readFile(info);
        EXPECT_NE(text.find("Image Width: 40 Image Length: 30"), std::string::npos) << text;
        EXPECT_NE(text.find("Bits/Sample: 16"), std::string::npos) << text;
        EXPECT_NE(text.find("Samples/Pixel: 3"), std::string::npos) << text;
        EXPECT_NE(text.find("Photometric Interpretation: RGB"), std::string::npos) << text;
        EXPECT_NE(text.find("ICC Profile"), std::string::npos) << text;
        fs::remove(info);
    }
}

TEST(PostStackWrite, ExtensionChoosesTheFormat) {
    enum class Kind { tiff, jpeg, png, psd };
    struct Case {
        std::string name;
        bool withStars;
        Kind kind;
        std::vector<std::string> files;
    };
    // Suffixes match in any mix of capitals, and an unknown or missing one means TIFF under the
    // name as given. Only TIFF output gets side files. Their names drop the last suffix alone:
    // M31.final.Tiff leads to M31.final.stars.tiff, and M31.webp to M31.stars.tiff.
    const Case cases[] = {
        {"M31.PSD", true, Kind::psd, {"M31.PSD"}},
        {"M31.psd", true, Kind::psd, {"M31.psd"}},
        {"M31.JPEG", true, Kind::jpeg, {"M31.JPEG"}},
        {"M31.Jpg", false, Kind::jpeg, {"M31.Jpg"}},
        {"M31.PNG", true, Kind::png, {"M31.PNG"}},
        {"M31.tiff", false, Kind::tiff, {"M31.tiff"}},
        {"M31.tif", true, Kind::tiff, {"M31.tif", "M31.starless.tiff", "M31.stars.tiff"}},
        {"M31", true, Kind::tiff, {"M31", "M31.starless.tiff", "M31.stars.tiff"}},
        {"M31.webp", true, Kind::tiff, {"M31.webp", "M31.starless.tiff", "M31.stars.tiff"}},
        {"M31.final.Tiff", true, Kind::tiff, {"M31.final.Tiff", "M31.final.starless.tiff", "M31.final.stars.tiff"}},
    };
    for (const Case& c : cases) {
        // A new folder for each case, since M31.PSD and M31.psd are one file where names ignore
        // case, and earlier files would upset the listing.
        test::TempDir dir;
        const auto written = pipeline().write(rendered(c.withStars), dir / c.name);
        std::vector<fs::path> expected;
        for (const auto& f : c.files) expected.push_back(dir / f);
        EXPECT_EQ(written, expected) << c.name;
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>(c.files.begin(), c.files.end())) << c.name;
        const fs::path out = dir / c.name;
        switch (c.kind) {
            // These signatures contain no zero byte, so plain literals compare in full, unlike the
            // TIFF ones.
            case Kind::psd: EXPECT_EQ(head(out, 4), "8BPS") << c.name; break;
            case Kind::jpeg: EXPECT_EQ(head(out, 3), "\xFF\xD8\xFF") << c.name; break;
            case Kind::png: EXPECT_EQ(head(out, 8), "\x89PNG\r\n\x1A\n") << c.name; break;
            case Kind::tiff: EXPECT_TRUE(isTIFF(out)) << c.name; break;
        }
    }
}

TEST(PostStackWrite, LayeredDocumentNeedsStarLayers) {
    test::TempDir dir;
    for (const char* name : {"out.psd", "out.PSD"}) {
        try {
            pipeline().write(rendered(false), dir / name);
            ADD_FAILURE() << "no error for " << name;
        } catch (const PostStackError& e) {
            EXPECT_EQ(e.kind(), PostStackError::Kind::psdRequiresStarLayers);
            EXPECT_STREQ(e.what(), "A layered .psd export needs star separation: enable starless rendering");
        }
    }
    auto half = rendered(true);
    // One missing layer is refused just like two: the document needs both starless and stars.
    half.stars.reset();
    EXPECT_THROW(pipeline().write(half, dir / "out.psd"), PostStackError);
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(PostStackWrite, FailuresNameTheImageWriter) {
    test::TempDir dir;
    auto bad = rendered(false);
    // Leaves 104 samples where 7 x 5 x 3 = 105 are needed.
    bad.combined.pop_back();
    for (const char* name : {"a.tif", "a.jpg", "a.png"}) {
        try {
            pipeline().write(bad, dir / name);
            ADD_FAILURE() << name;
        } catch (const TIFFWriteError& e) {
            // JPEG and PNG report through the same error type and wording as TIFF, so callers need
            // one handler for the three formats.
            EXPECT_EQ(e.kind(), TIFFWriteError::Kind::cgImageFailed) << name;
            EXPECT_STREQ(e.what(), "Failed to build CGImage");
        }
        // A destination that cannot be written names itself and why.
        std::filesystem::create_directories(dir / "taken" / name);
        // The first folder is not created by write(), and the second path is itself a folder
        // bearing the picture's name.
        const std::pair<std::filesystem::path, const char*> destinations[] = {
            {dir / "missing" / name, "The folder does not exist"},
            {dir / "taken" / name, "Is a directory"},
        };
        for (const auto& [destination, reason] : destinations) {
            try {
                pipeline().write(rendered(false), destination);
                ADD_FAILURE() << destination;
            } catch (const TIFFWriteError& e) {
                EXPECT_EQ(e.kind(), TIFFWriteError::Kind::destinationFailed) << destination;
                // The text is the same for both causes; what went wrong can be told only from
                // reason().
                EXPECT_STREQ(e.what(), "Failed to create TIFF destination");
                EXPECT_EQ(e.path(), destination);
                EXPECT_EQ(e.reason(), reason) << destination;
            }
        }
        // Removes what the test made itself, so that the final listing shows only what write()
        // left.
        std::filesystem::remove_all(dir / "taken");
    }
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(PostStackWrite, ReplacesAnEarlierPictureWholly) {
    test::TempDir dir;
    for (const char* name : {"p.png", "p.tif", "p.jpg"}) {
        // Text that is no picture in any format, so an untouched file is noticed.
        test::writeFile(dir / name, "previous picture");
        pipeline().write(rendered(false), dir / name);
        EXPECT_NE(test::readFile(dir / name), "previous picture");
    }
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"p.png", "p.tif", "p.jpg"}));  // no temporary left over
}

struct PNGFile {
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colorType = 0;
    std::vector<std::uint8_t> icc;
    std::vector<std::uint16_t> samples;
};

// Gives an empty result when the file cannot be opened or libpng finds an error. Otherwise it
// copies everything out, because rows and profile belong to libpng and vanish with its structures.
std::optional<PNGFile> readPNG(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return std::nullopt;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Held by a pointer that is set before setjmp and not changed afterwards, so it still has its
    // value after a jump back and the error branch can delete the object.
    PNGFile* out = new PNGFile;
    // setjmp returns 0 on the first pass. A libpng error jumps back here with a nonzero value, so
    // the reading calls need no checks of their own.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        delete out;
        return std::nullopt;
    }
    png_init_io(png, file);
    // The identity transform leaves samples as stored, high byte first, which the loop below
    // depends on.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    out->bitDepth = png_get_bit_depth(png, info);
    out->colorType = png_get_color_type(png, info);
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    // Without an embedded profile the call returns 0 and icc stays empty.
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length)) out->icc.assign(profile, profile + length);
    png_bytepp rows = png_get_rows(png, info);
    const std::size_t rowSamples = static_cast<std::size_t>(out->width) * 3;
    // At another bit depth nothing is collected, and the caller's size check fails. Two bytes make
    // one sample: 0x12 and 0x34 become 0x1234.
    for (png_uint_32 y = 0; y < out->height && out->bitDepth == 16; ++y)
        for (std::size_t i = 0; i < rowSamples; ++i)
            out->samples.push_back(static_cast<std::uint16_t>(rows[y][2 * i] << 8 | rows[y][2 * i + 1]));
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    // The contents are moved out before the holder is deleted.
    PNGFile result = std::move(*out);
    delete out;
    return result;
}

TEST(PostStackWrite, PNGHoldsSixteenBitSamplesAndTheProfile) {
    test::TempDir dir;
    const auto r = rendered(true);
    pipeline().write(r, dir / "M31.png");
    const auto file = readPNG(dir / "M31.png");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->width, 7u);
    EXPECT_EQ(file->height, 5u);
    EXPECT_EQ(file->bitDepth, 16);
    EXPECT_EQ(file->colorType, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(file->icc, ColorProfiles::sRGB());
    ASSERT_EQ(file->samples.size(), r.combined.size());
    // Compares the stored integers themselves, without the scaling back to floats that the TIFF
    // check goes through.
    for (std::size_t i = 0; i < r.combined.size(); ++i) ASSERT_EQ(file->samples[i], quantize16(r.combined[i])) << i;
    EXPECT_EQ(file->samples[0], 0);
    EXPECT_EQ(file->samples[1], 65535);
}

TEST(PostStackWrite, PNGWriterRefusesSizesItCannotHold) {
    test::TempDir dir;
    // Enough for exactly one RGB pixel.
    const std::vector<float> three(3, 0.5f);
    EXPECT_THROW(PNGWriter().writeStretched(three, 0, 1, dir / "a.png"), TIFFWriteError);
    // 1 x 2 pixels need six samples and only three are there.
    EXPECT_THROW(PNGWriter().writeStretched(three, 1, 2, dir / "a.png"), TIFFWriteError);
    // A PNG side is limited to 2^31 - 1, and 2^32 cut down to 32 bits would turn into 0. The shift
    // is done on a 64-bit value because a plain int cannot be shifted that far.
    EXPECT_THROW(PNGWriter().writeStretched(three, std::int64_t{1} << 32, 1, dir / "a.png"), TIFFWriteError);
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

}  // namespace
}  // namespace velnor
