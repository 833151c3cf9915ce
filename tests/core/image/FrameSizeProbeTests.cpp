/*
 * Checks that the size FrameSizeProbe::size tells is the size a load gives, and that the header
 * alone is enough to tell it. The first test writes small frames of several formats into a
 * temporary directory, then loads and probes each one and compares the two answers. The second
 * gives the probe headers that claim more than the data behind them, then inputs for which it must
 * return no size rather than throw or hang.
 */
#include "core/image/FrameSizeProbe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/image/TIFFWriter.hpp"
#include "core/stacking/ImageLoader.hpp"
#include "tests/support/DngWriter.hpp"
#include "tests/support/FitsCards.hpp"
#include "tests/support/FitsFileWriter.hpp"
#include "tests/support/HostileFiles.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

// The ramp restarts after 97 samples, counted across the interleaved channels, so values run from
// 0 to 96/97 and stay below 1.
ImageBuffer rampPicture(std::int64_t width, std::int64_t height) {
    ImageBuffer image(width, height);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<float>(i % 97) / 97.0f;
    return image;
}

// Every kind of frame the loader reads: the probe tells the size the load gives, without decoding.
TEST(FrameSizeProbe, TellsTheSizeALoadGives) {
    test::TempDir dir;
    std::vector<std::uint16_t> samples(37 * 23, 1000);
    test::FitsFileWriter::writeUInt16(dir / "mono.fits", 37, 23, samples, {});
    test::FitsHeader bayer;
    bayer.addString("BAYERPAT", "RGGB");
    test::FitsFileWriter::writeUInt16(dir / "bayer.fits", 37, 23, samples, bayer);
    TIFFWriter().writeLinear32F(rampPicture(41, 19), dir / "master.tiff");
    TIFFWriter().writeLinear(rampPicture(19, 41), dir / "picture.tif");
    // Neither 33 nor 17 is a multiple of 8, so a size rounded up to whole JPEG blocks would not
    // match.
    test::writeFile(dir / "flat.jpg", test::flatJpeg(33, 17, 3, false, false));
    test::writeFile(dir / "progressive.jpg", test::flatJpeg(17, 33, 1, true, true));
    const ImageBuffer small = rampPicture(29, 13);
    TIFFWriter().writeStretched(small.pixels, small.width, small.height, dir / "stretched.jpg", PictureType::jpeg);
    test::DngSpec dng;
    dng.width = 48;
    dng.height = 32;
    dng.mosaic = test::neutralMosaic(dng, [](std::int64_t, std::int64_t, int) { return 0.3; });
    test::writeDng(dir / "camera.dng", dng);

    const ImageLoader loader(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    for (const char* name : {"mono.fits", "bayer.fits", "master.tiff", "picture.tif", "flat.jpg", "progressive.jpg",
                             "stretched.jpg", "camera.dng"}) {
        const ImageBuffer loaded = loader.load(dir / name, CancellationToken::none);
        // The parentheses keep the comma inside the braces from splitting the macro's arguments.
        EXPECT_EQ(FrameSizeProbe::size(dir / name), (PixelSize{loaded.width, loaded.height})) << name;
    }
}

// A header claiming far more than the file holds is still told: the probe reads the claim, not the data.
TEST(FrameSizeProbe, ReadsOnlyTheHeaderAndKnowsNothingOfWhatItCannotRead) {
    test::TempDir dir;
    test::writeSparseFits(dir / "claims.fits", 16000, 12000);
    EXPECT_EQ(FrameSizeProbe::size(dir / "claims.fits"), (PixelSize{16000, 12000}));
    test::writeFile(dir / "claims.jpg", test::withClaimedSize(test::flatJpeg(16, 16, 1, false, false), 9000, 7000));
    EXPECT_EQ(FrameSizeProbe::size(dir / "claims.jpg"), (PixelSize{9000, 7000}));
    // No data follows these header blocks, so a probe that needed even one sample would fail here.
    test::writeFile(dir / "header.fits", test::FitsFileWriter::headerBlocks(4, 5, test::FitsHeader()));
    EXPECT_EQ(FrameSizeProbe::size(dir / "header.fits"), (PixelSize{4, 5}));

    test::writeFile(dir / "notes.fits", "Nothing but words.");
    std::string cube;
    for (const auto& [keyword, value] : {std::pair{"SIMPLE", "T"}, std::pair{"BITPIX", "16"}, std::pair{"NAXIS", "3"},
                                         std::pair{"NAXIS1", "4"}, std::pair{"NAXIS2", "4"}, std::pair{"NAXIS3", "3"}})
        cube += test::card(keyword, value);
    // END and 77 blanks make one 80-character card, and the padding fills the 2880-byte FITS
    // block, so the layout is whole and the three axes are what the probe must refuse.
    cube += "END" + std::string(77, ' ');
    test::writeFile(dir / "cube.fits", test::padTo2880(cube, ' '));
    // The eight-byte PNG signature alone, with no IHDR chunk to take a size from.
    test::writeFile(dir / "cut.png", std::string("\x89PNG\r\n\x1a\n", 8));
    fs::create_directories(dir / "folder.fits");
    // Opening a FIFO for reading normally waits for a writer, and none comes here.
    ASSERT_EQ(::mkfifo((dir / "pipe.fits").c_str(), 0600), 0);  // must not block the probe
    for (const char* name : {"notes.fits", "cube.fits", "cut.png", "folder.fits", "pipe.fits", "missing.fits"})
        EXPECT_FALSE(FrameSizeProbe::size(dir / name).has_value()) << name;
}

}  // namespace
}  // namespace velnor
