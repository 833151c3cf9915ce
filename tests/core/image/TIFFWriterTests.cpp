/*
 * Writes pictures into a temporary folder and inspects them through TIFFReader, libtiff, the
 * tiffinfo tool or the raw bytes. The successful cases check sample values, format tags and the
 * presence of a colour profile. The failing cases provoke a missing folder, an inconsistent buffer
 * and a file-size limit, then check the error text and what is left in the folder. The size-limit
 * test changes settings of the whole process, so it must restore them before it goes on.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <utility>

#include "core/image/PNGWriter.hpp"
#include "core/image/PSDWriter.hpp"
#include "core/image/TIFFReader.hpp"
#include "core/image/TIFFWriter.hpp"
#include "core/util/AtomicFile.hpp"
#include "tests/support/TempDir.hpp"

using namespace velnor;

TEST(TIFFWriter, MasterRoundTripsBitExactlyWithLinearProfile) {
    test::TempDir dir;
    ImageBuffer master(3, 2, {-0.5f, 0.0f, 7.25f, 1.0f, -0.0f, 0.125f, 3e-9f, 65536.5f, -7.0f,
                              0.5f, 0.25f, 0.75f, 1e30f, -1e-30f, 2.0f, 0.333f, 0.666f, 0.999f});
    const auto path = dir / "master.tiff";
    TIFFWriter().writeLinear32F(master, path);
    auto back = TIFFReader::read(path);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isFloat);
    EXPECT_EQ(back->bitsPerSample, 32);
    ASSERT_EQ(back->image.width, 3);
    ASSERT_EQ(back->image.height, 2);
    // Compares bytes, because == would treat -0.0 and 0.0 as equal and miss a lost sign.
    EXPECT_EQ(std::memcmp(back->image.pixels.data(), master.pixels.data(), master.pixels.size() * 4), 0);
    EXPECT_FALSE(back->iccProfile.empty());

    // The file itself: three float samples per pixel, no alpha.
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    // TIFFGetField takes variable arguments, so the compiler cannot check these pointers; the
    // variables must have the 16-bit type that libtiff stores for these tags.
    std::uint16_t spp = 0, bps = 0, fmt = 0, extra = 0;
    std::uint16_t* extraTypes = nullptr;
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &fmt);
    EXPECT_EQ(spp, 3);
    EXPECT_EQ(bps, 32);
    EXPECT_EQ(fmt, SAMPLEFORMAT_IEEEFP);
    // A missing tag and a tag that counts zero extra samples both pass; the count is looked at
    // only if the tag was found.
    EXPECT_FALSE(TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra, &extraTypes) && extra > 0);
    TIFFClose(tif);
}

TEST(TIFFWriter, StretchedSixteenBitClampsAndJpegIsWritten) {
    test::TempDir dir;
    std::vector<float> stretched = {1.5f, -0.2f, 0.5f, std::nanf(""), 1.0f, 0.0f};
    TIFFWriter().writeStretched(stretched, 2, 1, dir / "p.tiff", PictureType::tiff);
    auto back = TIFFReader::read(dir / "p.tiff");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bitsPerSample, 16);
    EXPECT_EQ(back->image.pixels[0], 1.0f);
    EXPECT_EQ(back->image.pixels[1], 0.0f);
    // 0.5 * 65535 = 32767.5 is stored as 32768, so the value read back lies slightly above one
    // half. The neighbours show that 1.5 is clamped to 1, and that -0.2 and NaN become 0.
    EXPECT_NEAR(back->image.pixels[2], 32768.0f / 65535.0f, 1e-7);
    EXPECT_EQ(back->image.pixels[3], 0.0f);

    TIFFWriter().writeStretched(stretched, 2, 1, dir / "p.jpg", PictureType::jpeg);
    const std::string jpeg = test::readFile(dir / "p.jpg");
    ASSERT_GT(jpeg.size(), 4u);
    // FF D8 is the marker that begins a JPEG stream.
    EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
}

TEST(TIFFWriter, MissingFolderFailsAndFailedWriteKeepsOldFile) {
    test::TempDir dir;
    ImageBuffer img(2, 2);
    try {
        TIFFWriter().writeLinear32F(img, dir / "nope" / "m.tiff");
        FAIL();
    } catch (const TIFFWriteError& e) {
        EXPECT_STREQ(e.what(), "Failed to create TIFF destination");
    }
    test::writeFile(dir / "keep.tiff", "previous");
    ImageBuffer wrong(2, 2);
    // A 2 by 2 picture needs 12 samples and now holds 11.
    wrong.pixels.pop_back();  // broken invariant: nothing may be written
    EXPECT_THROW(TIFFWriter().writeLinear32F(wrong, dir / "keep.tiff"), TIFFWriteError);
    EXPECT_EQ(test::readFile(dir / "keep.tiff"), "previous");
    // Only keep.tiff may be counted, which also shows that the earlier attempt did not create the
    // folder "nope".
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary left behind
}

TEST(TIFFReader, RefusesNonTIFF) {
    test::TempDir dir;
    test::writeFile(dir / "x.tiff", "not a tiff at all");
    EXPECT_FALSE(TIFFReader::read(dir / "x.tiff"));
    EXPECT_FALSE(TIFFReader::read(dir / "missing.tiff"));
    // The explicit length keeps the zero byte, at which a plain C string would end. The file thus
    // begins like a little-endian TIFF, and the refusal has to come from what follows the
    // signature.
    test::writeFile(dir / "t.tiff", std::string("II*\0", 4) + "garbage");
    EXPECT_FALSE(TIFFReader::read(dir / "t.tiff"));
}

TEST(TIFFWriter, OutsideReaderSeesFloatSamplesAndProfile) {
    if (std::system("command -v tiffinfo >/dev/null 2>&1") != 0) GTEST_SKIP() << "tiffinfo is not installed";
    test::TempDir dir;
    ImageBuffer master(4, 3);
    TIFFWriter().writeLinear32F(master, dir / "m.tif");
    // The quotes keep a folder path with spaces in one piece, and 2>&1 puts the tool's warnings
    // into the same text that is printed when a check fails.
    const std::string command = "tiffinfo '" + (dir / "m.tif").string() + "' > '" + (dir / "info.txt").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string info = test::readFile(dir / "info.txt");
    EXPECT_NE(info.find("Bits/Sample: 32"), std::string::npos) << info;
    EXPECT_NE(info.find("Sample Format: IEEE floating point"), std::string::npos) << info;
    EXPECT_NE(info.find("Samples/Pixel: 3"), std::string::npos) << info;
    EXPECT_NE(info.find("ICC Profile"), std::string::npos) << info;
}

// A file that stops growing part way (a full disk; here a file-size limit
// stands in for it) fails with a description that names the file and the
// system's reason, and leaves nothing behind; so does a PSD document.
TEST(TIFFWriter, AWriteCutShortNamesTheFileAndTheCause) {
    test::TempDir dir;
    // Noise, so that no file compresses below the limit.
    std::vector<float> pixels(64 * 64 * 3);
    // A fixed seed gives the same noise on each run, and the unsigned arithmetic wraps by
    // definition. The upper 24 bits divided by 2^24 fit a float exactly and lie in [0, 1).
    std::uint32_t state = 12345;
    for (float& v : pixels) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
    }
    const ImageBuffer image(64, 64, pixels);
    const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>> writers = {
        {"m.tiff", [&](const std::filesystem::path& url) { TIFFWriter().writeLinear32F(image, url); }},
        {"staged.tiff",
         [&](const std::filesystem::path& url) {
             // The caller owns the staged file here and publishes it only after the write. The
             // expected message still names the final path, not that of a temporary file.
             AtomicFile::Staged staged(url);
             TIFFWriter().writeLinear32F(image, staged);
             staged.publish();
         }},
        {"p.tiff", [&](const std::filesystem::path& url) { TIFFWriter().writeLinear(image, url); }},
        {"p.png", [&](const std::filesystem::path& url) { PNGWriter().writeStretched(pixels, 64, 64, url); }},
        {"l.psd",
         [&](const std::filesystem::path& url) { PSDWriter().writeLayered(pixels, pixels, pixels, 64, 64, url); }},
    };
    // Over the limit a write fails with EFBIG instead of ending the process.
    struct sigaction ignore {}, previousAction {};
    // The signal is ignored before the limit is lowered, since its default action would end the
    // test process at the first oversized write.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previousAction), 0);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // Only the soft limit drops to 4096 bytes. The hard limit stays, so the old value can be set
    // again without special rights.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<std::string> messages;
    // Results are collected and compared after the limit is lifted, because it applies to every
    // file the process writes, and leaving early would skip the restoring calls.
    for (const auto& [name, write] : writers) {
        try {
            write(dir / name);
            // A writer that unexpectedly succeeds adds an entry too, so the list keeps one message
            // per writer and the comparison shows which one it was.
            messages.push_back(std::string(name) + " was written");
        } catch (const TIFFWriteError& error) {
            // For this type what() may hold only the short text, as the missing-folder test shows;
            // the path and cause come from fullDescription. This handler must stand before the one
            // for std::exception, which would otherwise catch the error first.
            messages.push_back(error.fullDescription());
        } catch (const std::exception& error) {
            messages.push_back(error.what());
        }
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::sigaction(SIGXFSZ, &previousAction, nullptr);
    const std::string cause = ": File too large.";
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Failed to create TIFF destination " + (dir / "m.tiff").string() + cause,
                            "Failed to create TIFF destination " + (dir / "staged.tiff").string() + cause,
                            "Failed to create TIFF destination " + (dir / "p.tiff").string() + cause,
                            "Failed to create TIFF destination " + (dir / "p.png").string() + cause,
                            "Failed to create PSD file at " + (dir / "l.psd").string() + cause,
                        }));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // A folder that is missing is named as the cause, with a full stop.
    try {
        // The size limit is back to its old value here, so the missing folder is the only reason
        // left for the failure.
        PSDWriter().writeLayered(pixels, pixels, pixels, 64, 64, dir / "missing" / "l.psd");
        ADD_FAILURE();
    } catch (const PSDWriteError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Failed to create PSD file at " + (dir / "missing" / "l.psd").string() + ": The folder does not exist.");
    }
}
