/*
 * Runs ImageLoader on real files written to a temporary directory and checks the pixels, or the
 * exact error text, that come back. Camera RAW input is made as synthetic DNG mosaics of known
 * level, pictures come from libpng or TIFFWriter, and FITS frames from the test writer, so the
 * expected linear values are known beforehand. Later tests add calibration masters, a white point
 * or a cancelled token, and check which of them wins, which is refused, and what a copy of the
 * loader shares.
 */
#include "core/image/ImageLoader.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/image/ColorProfiles.hpp"
#include "core/image/FITSFrameReader.hpp"
#include "core/image/TIFFWriter.hpp"
#include "tests/support/DngWriter.hpp"
#include "tests/support/FitsFileWriter.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

using test::TempDir;

// A loader with no calibration masters; the white point is the one setting a test can vary, and
// left empty it leaves the file's own balance in force.
ImageLoader plainLoader(std::optional<Chromaticity> neutral = std::nullopt) {
    return ImageLoader(std::nullopt, std::nullopt, neutral, std::nullopt);
}

// Width and height must be set before the mosaic is built, because neutralMosaic takes the spec. A
// test may still change other fields, such as the orientation, before writing the file.
test::DngSpec greyDng(std::int64_t width, std::int64_t height, double level) {
    test::DngSpec spec;
    spec.width = width;
    spec.height = height;
    spec.mosaic = test::neutralMosaic(spec, [&](std::int64_t, std::int64_t, int) { return level; });
    return spec;
}

// Steps through the interleaved samples three at a time. The sum is a double so that rounding
// stays far below the 1e-6 tolerance used with it; an image without pixels would give NaN.
double channelMean(const ImageBuffer& image, int channel) {
    double sum = 0;
    for (std::int64_t i = 0; i < image.pixelCount(); ++i) sum += image.pixels[i * 3 + channel];
    return sum / static_cast<double>(image.pixelCount());
}

// A body that throws nothing yields the placeholder text, which equals no expected message, so a
// missing error fails the comparison. Exceptions of other types pass through and fail the test by
// themselves.
std::string messageOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ImageLoadError& e) {
        return e.what();
    }
    return "(no ImageLoadError)";
}

// An 8- or 16-bit RGB PNG of one colour, optionally with an ICC profile.
void writePng(const std::filesystem::path& path, int bits, std::uint16_t value,
              const std::vector<std::uint8_t>& icc = {}) {
    FILE* file = std::fopen(path.c_str(), "wb");
    // A fatal assertion returns from this helper only; the calling test goes on and then fails to
    // load the file.
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    const int width = 5, height = 3;
    png_set_IHDR(png, info, width, height, bits, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The profile has to be set before png_write_info, which writes the chunks that come ahead of
    // the pixel data.
    if (!icc.empty()) png_set_iCCP(png, info, "profile", 0, icc.data(), static_cast<png_uint_32>(icc.size()));
    png_write_info(png, info);
    // Five RGB pixels take 15 bytes a row at 8 bits and 30 at 16 bits.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width * 3 * bits / 8));
    for (int i = 0; i < width * 3; ++i) {
        if (bits == 8) {
            row[i] = static_cast<std::uint8_t>(value);
        } else {
            row[i * 2] = static_cast<std::uint8_t>(value >> 8);  // PNG samples are big-endian
            row[i * 2 + 1] = static_cast<std::uint8_t>(value & 0xFF);
        }
    }
    for (int y = 0; y < height; ++y) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

TEST(ImageLoader, DngDevelopsToNeutralLinearGreyWithoutBrighteningOrTurning) {
    TempDir dir;
    auto spec = greyDng(64, 40, 0.5);
    spec.orientation = 6;  // a viewer would turn it; the loader keeps the stored order
    test::writeDng(dir / "grey.dng", spec);
    const ImageBuffer image = plainLoader().load(dir / "grey.dng", CancellationToken::none);
    // Orientation 6 stands for a quarter turn, so an image that had been turned would measure 40
    // by 64.
    ASSERT_EQ(image.width, 64);
    ASSERT_EQ(image.height, 40);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) ASSERT_NEAR(image.pixels[i], 0.5, 0.02) << "sample " << i;
}

TEST(ImageLoader, DngKeepsItsLeftToRightStructure) {
    TempDir dir;
    test::DngSpec spec;
    spec.width = 48;
    spec.height = 32;
    // Left half dim, right half bright: a turn or flip would move the edge.
    spec.mosaic = test::neutralMosaic(spec, [](std::int64_t x, std::int64_t, int) { return x < 24 ? 0.1 : 0.6; });
    // A half turn keeps the size at 48 by 32, so only the pixel values can reveal it: the dim and
    // bright halves would change places.
    spec.orientation = 3;
    test::writeDng(dir / "edge.dng", spec);
    const ImageBuffer image = plainLoader().load(dir / "edge.dng", CancellationToken::none);
    ASSERT_EQ(image.width, 48);
    // Columns 4 and 44 lie 20 pixels either side of the edge at column 24, out of reach of the
    // blending that demosaicing causes there. The +1 picks the green sample.
    EXPECT_NEAR(image.pixels[image.index(4, 16) + 1], 0.1, 0.01);
    EXPECT_NEAR(image.pixels[image.index(44, 16) + 1], 0.6, 0.02);
}

TEST(ImageLoader, FilesThatAreNoImageFailWithCannotOpen) {
    TempDir dir;
    test::writeFile(dir / "x.cr2", "this is a text file, not a camera RAW\n");
    test::writeFile(dir / "noise.nef", std::string(4096, '\x5a'));
    test::writeFile(dir / "empty.arw", "");
    auto spec = greyDng(64, 40, 0.5);
    test::writeDng(dir / "whole.dng", spec);
    const std::string whole = test::readFile(dir / "whole.dng");
    test::writeFile(dir / "cut.dng", whole.substr(0, whole.size() / 2));  // sensor data cut in half
    // The first 200 bytes hold at most the start of the file's structure, while the half file
    // above loses sensor data.
    test::writeFile(dir / "head.dng", whole.substr(0, 200));
    ASSERT_EQ(::mkfifo((dir / "pipe.dng").c_str(), 0600), 0);  // must not block the load
    std::filesystem::create_directory(dir / "folder.dng");

    for (const std::string name :
         {"x.cr2", "noise.nef", "empty.arw", "cut.dng", "head.dng", "pipe.dng", "folder.dng", "missing.dng"}) {
        // The message carries the file name without its directory, and it is the same whether the
        // path is damaged, a pipe, a folder or absent.
        EXPECT_EQ(messageOf([&] { plainLoader().load(dir / name, CancellationToken::none); }),
                  "Cannot open image: " + name);
    }
    // The loader stays usable after failures.
    EXPECT_EQ(plainLoader().load(dir / "whole.dng", CancellationToken::none).width, 64);
}

TEST(ImageLoader, MasterTiffLoadsBackUnchanged) {
    TempDir dir;
    // Negative values, values far above 1 and a very small one would show any clipping, scaling or
    // rounding to integers.
    const ImageBuffer master(3, 2, {-0.5f, 0.0f, 7.25f, 1.0f, 0.25f, 1e-6f, 3.5f, -2.0f, 0.125f,
                                    0.5f, 100.0f, 0.75f, 0.0f, 0.0f, 1.0f, 2.0f, 0.3f, 0.9f});
    TIFFWriter().writeLinear32F(master, dir / "master.tif");
    const ImageBuffer back = plainLoader().load(dir / "master.tif", CancellationToken::none);
    ASSERT_EQ(back.width, 3);
    ASSERT_EQ(back.height, 2);
    // Comparing bytes is stricter than comparing floats, for which 0.0 and -0.0 are equal. The
    // sizes are asserted first so that memcmp does not read past a smaller buffer.
    EXPECT_EQ(std::memcmp(back.pixels.data(), master.pixels.data(), master.pixels.size() * sizeof(float)), 0);
}

// One picture to write and the linear value it must load as; the name doubles as the file name, so
// its suffix has to fit the format that write produces.
struct PictureCase {
    std::string name;
    std::function<void(const std::filesystem::path&)> write;
    float expected;  // linear value of every sample
    float tolerance;
};

TEST(ImageLoader, PicturesAreBroughtToLinearLight) {
    const float srgb128 = 0.2158605f;  // sRGB code 128 of 255 in linear light
    // Code 32896 is 128 * 257, so the 16-bit PNG holds the same fraction of full scale as the
    // 8-bit one, 128/255, and must load to the same value. With the linear profile, 32768 of 65535
    // has no curve to undo and stays at about 0.5.
    const std::vector<PictureCase> cases = {
        {"p8.png", [](const auto& p) { writePng(p, 8, 128); }, srgb128, 1e-5f},
        {"p16.png", [](const auto& p) { writePng(p, 16, 32896); }, srgb128, 1e-5f},
        {"linear.png", [](const auto& p) { writePng(p, 16, 32768, ColorProfiles::linearSRGB()); }, 0.5f, 2e-3f},
        {"s.jpg",
         [](const auto& p) {
             // 128/255 lands on code 128, hence the same expected value as the PNGs; the tolerance
             // is wider because JPEG is lossy.
             TIFFWriter().writeStretched(std::vector<float>(12 * 8 * 3, 128.0f / 255.0f), 12, 8, p, PictureType::jpeg);
         },
         srgb128, 0.01f},
        {"s16.tif",
         [](const auto& p) {
             // The writer stores 0.5 as an sRGB-encoded value, and undoing the curve gives ((0.5 +
             // 0.055) / 1.055)^2.4, about 0.214.
             TIFFWriter().writeStretched(std::vector<float>(4 * 2 * 3, 0.5f), 4, 2, p, PictureType::tiff);
         },
         0.2140411f, 2e-3f},
        {"linear16.tif",
         [](const auto& p) { TIFFWriter().writeLinear(ImageBuffer(4, 2, std::vector<float>(24, 0.25f)), p); }, 0.25f,
         2e-3f},
    };
    TempDir dir;
    for (const auto& c : cases) {
        c.write(dir / c.name);
        const ImageBuffer image = plainLoader().load(dir / c.name, CancellationToken::none);
        // Without this check an empty image would pass, since the loop below would have nothing to
        // compare.
        ASSERT_GT(image.pixelCount(), 0) << c.name;
        for (float v : image.pixels) ASSERT_NEAR(v, c.expected, c.tolerance) << c.name;
    }
}

TEST(ImageLoader, CutPicturesFailWithCannotOpen) {
    TempDir dir;
    writePng(dir / "a.png", 16, 1000);
    TIFFWriter().writeStretched(std::vector<float>(64 * 64 * 3, 0.3f), 64, 64, dir / "b.jpg", PictureType::jpeg);
    for (const std::string name : {"a.png", "b.jpg"}) {
        const std::string bytes = test::readFile(dir / name);
        // A loader that filled in the lost rows and returned a picture would make messageOf give
        // its placeholder, so partial images are caught too.
        test::writeFile(dir / ("cut-" + name), bytes.substr(0, bytes.size() * 2 / 3));
        EXPECT_EQ(messageOf([&] { plainLoader().load(dir / ("cut-" + name), CancellationToken::none); }),
                  "Cannot open image: cut-" + name);
    }
}

TEST(ImageLoader, FitsFramesRefuseCameraRawMasters) {
    TempDir dir;
    const std::vector<std::uint16_t> samples(6 * 4, 20000);
    test::FitsFileWriter::writeUInt16(dir / "light.fits", 6, 4, samples, test::FitsHeader());
    // These masters have the light's own size, 6 by 4, so the refusal cannot come from a size
    // mismatch.
    const RGBCalibration rgb = RGBCalibration::synthetic(std::vector<float>(6 * 4 * 3, 1.0f), 6, 4);
    CalibrationSet fitsMasters;
    fitsMasters.width = 6;
    fitsMasters.height = 4;
    // The RGB masters are refused whether or not FITS masters come with them; having the right
    // kind as well does not excuse the wrong one.
    for (const bool withFitsMasters : {false, true}) {
        ImageLoader loader(withFitsMasters ? std::optional(fitsMasters) : std::nullopt, rgb, std::nullopt, std::nullopt);
        EXPECT_EQ(messageOf([&] { loader.load(dir / "light.fits", CancellationToken::none); }),
                  "FITS frames take FITS calibration masters, not RGB calibration: light.fits");
    }
    // Without masters the loader hands back exactly what the FITS reader reads.
    const ImageBuffer viaLoader = plainLoader().load(dir / "light.fits", CancellationToken::none);
    const ImageBuffer direct = FITSFrameReader().read(dir / "light.fits", nullptr, nullptr, CancellationToken::none);
    EXPECT_EQ(viaLoader, direct);
}

TEST(ImageLoader, NeutralChromaticitySetsTheWhitePoint) {
    TempDir dir;
    test::writeDng(dir / "grey.dng", greyDng(32, 24, 0.4));
    test::writeFile(dir / "note.txt", "not a raw");
    const auto asShot = ImageLoader::neutralChromaticity(dir / "grey.dng");
    ASSERT_TRUE(asShot);
    // A file that is no RAW, or is not there, gives an empty result here, where load would throw.
    EXPECT_FALSE(ImageLoader::neutralChromaticity(dir / "note.txt"));
    EXPECT_FALSE(ImageLoader::neutralChromaticity(dir / "missing.dng"));

    // The file's own white point develops like the as-shot balance.
    const ImageBuffer own = plainLoader().load(dir / "grey.dng", CancellationToken::none);
    const ImageBuffer forced = plainLoader(asShot).load(dir / "grey.dng", CancellationToken::none);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(channelMean(forced, c), channelMean(own, c), 1e-4);

    // Another white point changes the colour balance of the same file.
    const Chromaticity d65{0.3127, 0.3290};
    // If the file's own white point lay close to D65, the comparisons below would prove nothing,
    // so the test stops here.
    ASSERT_GT(std::hypot(asShot->x - d65.x, asShot->y - d65.y), 0.01);
    const ImageBuffer daylight = plainLoader(d65).load(dir / "grey.dng", CancellationToken::none);
    // A neutral grey has a ratio of 1, so this asks for a colour shift of more than 5 percent.
    const double redOverGreen = channelMean(daylight, 0) / channelMean(daylight, 1);
    EXPECT_GT(std::fabs(redOverGreen - 1.0), 0.05);

    // A loader whose camera RAW masters carry a white point uses that one.
    RGBCalibration masters = RGBCalibration::synthetic(std::vector<float>(32 * 24 * 3, 1.0f), 32, 24);
    masters.neutralChromaticity = d65;
    // The loader is given two white points that disagree, as-shot as its own argument and D65
    // inside the masters, so the result shows which one wins.
    const ImageLoader withMasters(std::nullopt, masters, asShot, std::nullopt);
    ASSERT_TRUE(withMasters.neutralChromaticity());
    EXPECT_EQ(*withMasters.neutralChromaticity(), d65);
    // The masters hold ones throughout and are expected to leave the levels alone, so the result
    // must match the plain D65 load.
    const ImageBuffer viaMasters = withMasters.load(dir / "grey.dng", CancellationToken::none);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(channelMean(viaMasters, c), channelMean(daylight, c), 1e-6);
}

TEST(ImageLoader, CancelledTokenStopsBeforeDecoding) {
    TempDir dir;
    test::writeDng(dir / "grey.dng", greyDng(32, 24, 0.4));
    test::writeFile(dir / "x.cr2", "text");
    CancellationSource source;
    source.cancel();
    const ImageLoader loader = plainLoader();
    EXPECT_THROW(loader.load(dir / "grey.dng", source.token()), CancellationError);
    // Polled before the file is even looked at: no "Cannot open" for a bad file.
    EXPECT_THROW(loader.load(dir / "x.cr2", source.token()), CancellationError);
}

TEST(ImageLoader, CameraRawMastersAreAppliedAfterDeveloping) {
    TempDir dir;
    test::writeDng(dir / "grey.dng", greyDng(32, 24, 0.5));
    RGBCalibration masters;
    masters.width = 32;
    masters.height = 24;
    // The subtrahend comes off first and the flat then divides: (0.5 - 0.1) / 2 = 0.2, the value
    // expected of each sample below.
    masters.subtrahend = std::vector<float>(32 * 24 * 3, 0.1f);
    masters.flat = std::vector<float>(32 * 24 * 3, 2.0f);
    const ImageLoader loader(std::nullopt, masters, std::nullopt, std::nullopt);
    const ImageBuffer image = loader.load(dir / "grey.dng", CancellationToken::none);
    for (float v : image.pixels) ASSERT_NEAR(v, 0.2, 0.01);

    // Its copy for another thread shares the masters, not the context.
    const ImageLoader copy = loader.withOwnContext();
    EXPECT_NE(copy.context(), loader.context());
    EXPECT_EQ(copy.rgbCalibration(), loader.rgbCalibration());
    EXPECT_EQ(copy.load(dir / "grey.dng", CancellationToken::none), image);

    // 24 by 32 has the same 768 pixels as the 32 by 24 masters, so a check of the sample count
    // alone would let it through.
    test::writeDng(dir / "small.dng", greyDng(24, 32, 0.5));
    try {
        loader.load(dir / "small.dng", CancellationToken::none);
        FAIL();
    } catch (const CalibrationError& e) {
        EXPECT_STREQ(e.what(), "Calibration frame size mismatch: light is 24x32, calibration is 32x24");
    }
}

}  // namespace
}  // namespace velnor
