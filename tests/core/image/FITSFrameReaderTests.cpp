/*
 * Tests the path from a FITS light on disk to an RGB image: decoding, calibration, hot pixel
 * removal and demosaicing for Bayer frames, and a plain copy into three channels for mono frames.
 * Small mosaics are checked by hand, larger ones against slow reference versions written out
 * below. The remaining tests cover cancellation, refusal of anything but regular files, reading in
 * slices, and reading a header alone. Sites are numbered y * width + x, and the letter of a site
 * depends on whether x and y are even or odd.
 */
#include "core/image/FITSFrameReader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core/stacking/Calibration.hpp"
#include "core/stacking/NightHotPixels.hpp"
#include "tests/core/stacking/CalibrationFrames.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using test::FitsHeader;
using test::TempDir;

FitsHeader bayer(const char* pattern) { return FitsHeader().addString("BAYERPAT", pattern); }

// Samples 1 … 24 (in ADU) over a 6 × 4 mosaic, all distinct.
double ramp(std::int64_t x, std::int64_t y) { return 1000.0 * static_cast<double>(1 + y * 6 + x); }

TEST(FITSFrameReaderTest, DemosaicsRGGBByNeighbourhoodMeans) {
    TempDir dir;
    const auto file = test::writeFrame(dir / "l.fits", 6, 4, ramp, bayer("RGGB"));
    // The null pointers stand for no calibration set and no hot pixel map, so the pixels come from
    // the mosaic alone.
    const ImageBuffer image = FITSFrameReader().read(file, nullptr, nullptr, CancellationToken::none);
    // Expected values go through the same ADU to sample conversion as the file, so they can be
    // compared with the decoded pixels directly.
    auto s = [](std::int64_t x, std::int64_t y) { return test::sample(ramp(x, y)); };
    // Red site (2,2): own red, four side greens, four diagonal blues.
    const float* red = &image.pixels[static_cast<std::size_t>(image.index(2, 2))];
    // In ADU the site holds 15000. Its greens are 9000, 14000, 16000 and 21000, its blues 8000,
    // 10000, 20000 and 22000.
    EXPECT_FLOAT_EQ(red[0], s(2, 2));
    EXPECT_FLOAT_EQ(red[1], (s(2, 1) + s(1, 2) + s(3, 2) + s(2, 3)) / 4);
    EXPECT_FLOAT_EQ(red[2], (s(1, 1) + s(3, 1) + s(1, 3) + s(3, 3)) / 4);
    // Top-left corner: the clamped neighbourhood counts (1,0) and (0,1) twice each.
    const float* corner = &image.pixels[0];
    EXPECT_FLOAT_EQ(corner[0], s(0, 0));
    // Clamping puts the 3 × 3 window of (0,0) onto four sites: itself four times, each green
    // twice, and (1,1) once. Green is then (2 * 2000 + 2 * 7000) / 4 = 4500 ADU, and blue is the
    // single 8000.
    EXPECT_FLOAT_EQ(corner[1], (2 * s(1, 0) + 2 * s(0, 1)) / 4);
    EXPECT_FLOAT_EQ(corner[2], s(1, 1));
    // Lower-case letters read alike.
    const auto lower = test::writeFrame(dir / "lower.fits", 6, 4, ramp, bayer("rggb"));
    EXPECT_EQ(FITSFrameReader().read(lower, nullptr, nullptr, CancellationToken::none), image);
}

TEST(FITSFrameReaderTest, PatternTexts) {
    TempDir dir;
    // Four letters with an unknown one among them are refused, whereas a text of another length,
    // as in the second half, is not taken for a pattern at all.
    const auto bad = test::writeFrame(dir / "bad.fits", 6, 4, ramp, bayer("RGGX"));
    try {
        FITSFrameReader().read(bad, nullptr, nullptr, CancellationToken::none);
        ADD_FAILURE() << "RGGX was read";
    } catch (const FITSReadError& error) {
        EXPECT_EQ(error.kind(), FITSReadError::Kind::unsupported);
        // The message carries the file name without its folder, and the pattern as it stands in
        // the header.
        EXPECT_STREQ(error.what(), "Unsupported FITS bad.fits: BAYERPAT=RGGX");
    }
    // Three letters: a mono frame with three equal channels.
    const auto three = test::writeFrame(dir / "three.fits", 6, 4, ramp, bayer("RGB"));
    const ImageBuffer mono = FITSFrameReader().read(three, nullptr, nullptr, CancellationToken::none);
    EXPECT_EQ(mono, (RawMosaic{6, 4, FITSFrameReader::decodeRegularFile(three).pixels, {}}.replicatedRGB()));
}

// The demosaic and the suppression written out site by site, as references.
ImageBuffer referenceDemosaic(const std::vector<float>& s, std::int64_t w, std::int64_t h, const std::string& pattern) {
    // The pattern is a 2 × 2 tile read row by row: site (3,2) gives 0 * 2 + 1, the second letter.
    // Letters other than R and G count as blue, so this may only be given patterns made of R, G
    // and B.
    auto channelAt = [&](std::int64_t x, std::int64_t y) {
        const char c = static_cast<char>(std::toupper(pattern[static_cast<std::size_t>((y % 2) * 2 + x % 2)]));
        return c == 'R' ? 0 : c == 'G' ? 1 : 2;
    };
    ImageBuffer image(w, h);
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            double sum[3] = {0, 0, 0};
            int count[3] = {0, 0, 0};
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dx = -1; dx <= 1; ++dx) {
                    const std::int64_t cx = std::clamp<std::int64_t>(x + dx, 0, w - 1);
                    const std::int64_t cy = std::clamp<std::int64_t>(y + dy, 0, h - 1);
                    sum[channelAt(cx, cy)] += s[static_cast<std::size_t>(cy * w + cx)];
                    count[channelAt(cx, cy)] += 1;
                }
            float* p = &image.pixels[static_cast<std::size_t>(image.index(x, y))];
            // A window can lack a colour. In a mosaic one site wide with RGGB, only R and G occur
            // in the column, so blue has no samples and is set to 0 instead of dividing by zero.
            for (int c = 0; c < 3; ++c) p[c] = count[c] ? static_cast<float>(sum[c] / count[c]) : 0.0f;
            // The colour measured at the site replaces the window's mean for that channel, so a
            // sample is never smoothed with its own neighbours.
            p[channelAt(x, y)] = s[static_cast<std::size_t>(y * w + x)];
        }
    return image;
}

// Works in two passes. The first compares each site with those of its own colour two steps away;
// the second judges each candidate by the residuals around it. It needs the residuals of the whole
// mosaic, and it writes to a copy so that a replaced site does not affect the next.
void referenceSuppression(std::vector<float>& s, std::int64_t w, std::int64_t h) {
    std::vector<float> median(s.size()), residual(s.size(), 0.0f);
    std::vector<bool> candidate(s.size(), false);
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            std::vector<float> n;
            for (auto [dx, dy] : {std::pair{-2, 0}, std::pair{2, 0}, std::pair{0, -2}, std::pair{0, 2}})
                if (x + dx >= 0 && x + dx < w && y + dy >= 0 && y + dy < h) n.push_back(s[(y + dy) * w + x + dx]);
            // Without a neighbour two steps away the residual stays 0 and the site is never a
            // candidate.
            if (n.empty()) continue;
            std::sort(n.begin(), n.end());
            const std::size_t i = static_cast<std::size_t>(y * w + x);
            // With four neighbours this takes the upper of the two middle values, not their mean:
            // {1, 2, 3, 4} gives 3. With two it is the larger one.
            median[i] = n[n.size() / 2];
            residual[i] = s[i] - median[i];
            // The excess must be above a fixed floor and above three times the spread of the
            // neighbours, so a site beside a steep edge is not taken for a hot one.
            candidate[i] = residual[i] > 0.008f && residual[i] > 3.0f * (n.back() - n.front());
        }
    std::vector<float> out = s;
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            const std::size_t i = static_cast<std::size_t>(y * w + x);
            if (!candidate[i]) continue;
            int raised = 0;
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dx = -1; dx <= 1; ++dx)
                    if ((dx || dy) && x + dx >= 0 && x + dx < w && y + dy >= 0 && y + dy < h &&
                        residual[(y + dy) * w + x + dx] > 0.1f * residual[i])
                        ++raised;
            // Two or more touching sites with over a tenth of the excess mean that the light is
            // spread out, as in a star, and the site keeps its value. With fewer it is taken for a
            // lone defect and gets the median.
            if (raised < 2) out[i] = median[i];
        }
    s = out;
}

TEST(FITSFrameReaderTest, MatchesTheSiteBySiteReference) {
    std::mt19937 random(9);
    std::uniform_real_distribution<float> sky(0.1f, 0.12f);
    // The small sizes leave sites without neighbours two steps away or windows without one of the
    // colours. The last step below needs the 64-wide mosaic.
    for (auto [w, h] : {std::pair<std::int64_t, std::int64_t>{9, 7}, {2, 5}, {1, 4}, {64, 70}, {3, 3}}) {
        std::vector<float> s(static_cast<std::size_t>(w * h));
        for (auto& v : s) v = sky(random);
        // In the 64-wide mosaic every fifth step lands on 65, 130 and so on, which makes a
        // diagonal of hot sites from (0,0). The one at (1,1) touches two others and is kept, while
        // (0,0) touches one and is replaced, so both outcomes occur.
        for (std::size_t i = 0; i < s.size(); i += 13) s[i] += 0.5f;  // hot sites, some of them clustered
        // RRGB has two reds and one green, so the means must count the letters actually found and
        // cannot assume the usual two greens.
        for (const char* pattern : {"RGGB", "gbrg", "GRBG", "RRGB"}) {
            SCOPED_TRACE(std::string(pattern) + " " + std::to_string(w) + "x" + std::to_string(h));
            const ImageBuffer image = FITSFrameReader::demosaic(s, w, h, pattern, "x.fits", CancellationToken::none);
            const ImageBuffer expected = referenceDemosaic(s, w, h, pattern);
            for (std::size_t i = 0; i < image.pixels.size(); ++i)
                ASSERT_NEAR(image.pixels[i], expected.pixels[i], 1e-6f) << i;
        }
        std::vector<float> suppressed = s, expected = s;
        FITSFrameReader::suppressHotPixels(suppressed, w, h);
        if (w > 2 || h > 2) referenceSuppression(expected, w, h);
        EXPECT_EQ(suppressed, expected);
        if (w == 64) {
            // Shows that the suppression changed something, because the comparison with the
            // reference would also hold if neither did anything.
            EXPECT_NE(suppressed, s);
        }
    }
}

TEST(FITSFrameReaderTest, SuppressesLoneHotSitesButNotStarCores) {
    constexpr std::int64_t w = 11, h = 11;
    std::vector<float> lone(w * h, 0.1f);
    // The four sites two steps away all hold 0.1, so the excess is 0.8 and the spread 0. No
    // touching site is raised, so the median 0.1 replaces it.
    lone[5 * w + 5] = 0.9f;
    FITSFrameReader::suppressHotPixels(lone, w, h);
    EXPECT_EQ(lone, std::vector<float>(w * h, 0.1f));

    std::vector<float> block(w * h, 0.1f);
    for (std::int64_t y = 4; y <= 6; ++y)
        for (std::int64_t x = 4; x <= 6; ++x) block[y * w + x] = 0.9f;
    FITSFrameReader::suppressHotPixels(block, w, h);
    // The centre also exceeds its neighbours by 0.8, but four touching sites do so too, those
    // left, right, above and below. The block's corners have a residual of 0, since two of their
    // four neighbours are bright and the upper middle value is 0.9.
    EXPECT_EQ(block[5 * w + 5], 0.9f);

    // A residual at or below 0.008 is left alone.
    std::vector<float> faint(w * h, 0.1f);
    faint[5 * w + 5] = 0.1f + 0.0079f;
    const auto faintBefore = faint;
    FITSFrameReader::suppressHotPixels(faint, w, h);
    EXPECT_EQ(faint, faintBefore);
}

TEST(FITSFrameReaderTest, SuppressionLeavesTinyMosaicsAlone) {
    // In a 2 × 2 mosaic no site has another of its colour two steps away, so there is nothing to
    // compare with and 0.9 stays.
    std::vector<float> twoByTwo{0.1f, 0.9f, 0.1f, 0.1f};
    FITSFrameReader::suppressHotPixels(twoByTwo, 2, 2);
    EXPECT_EQ(twoByTwo, (std::vector<float>{0.1f, 0.9f, 0.1f, 0.1f}));
    std::vector<float> threeByThree(9, 0.1f);
    threeByThree[4] = 0.9f;  // the centre has no same-colour neighbour
    FITSFrameReader::suppressHotPixels(threeByThree, 3, 3);
    EXPECT_EQ(threeByThree[4], 0.9f);
}

TEST(FITSFrameReaderTest, CalibrationAndHotPixelMapAreApplied) {
    TempDir dir;
    const auto file = test::writeConstantFrame(dir / "l.fits", 8, 8, 3000, bayer("RGGB"));
    const auto monoFile = test::writeConstantFrame(dir / "m.fits", 8, 8, 3000, FitsHeader());
    CalibrationSet set;
    set.width = 8;
    set.height = 8;
    // One value for each of the 64 sites. Taken off the constant 3000, it leaves a level of 2000
    // ADU everywhere, so what the map changes stands out.
    set.subtrahend = Samples(64, test::sample(1000));
    // The map takes a small excess off one site (too small for the suppression).
    const NightHotPixels map{8, 8, {27}, {0.005f}, 8};
    const ImageBuffer image = FITSFrameReader().read(file, &set, &map, CancellationToken::none);
    const float level = test::sample(3000) - test::sample(1000);
    EXPECT_NEAR(image.pixels[27 * 3 + 2], level - 0.005f, 1e-6f);  // (3,3) is blue in RGGB
    // Green at (3,3) is the mean of the four side neighbours, which the map does not touch.
    EXPECT_NEAR(image.pixels[27 * 3 + 1], level, 1e-6f);
    // Blue at the red site (2,2) is the mean of four diagonals, one of which was lowered, so a
    // quarter of 0.005 arrives: 0.00125. This also shows that the map is applied before the
    // demosaic.
    EXPECT_NEAR(image.pixels[18 * 3 + 2], level - 0.005f / 4, 1e-6f);  // red (2,2) sees it diagonally
    EXPECT_NEAR(image.pixels[0], level, 1e-6f);
    // A mono frame is calibrated but never takes the map.
    const ImageBuffer mono = FITSFrameReader().read(monoFile, &set, &map, CancellationToken::none);
    // Compared exactly, without a tolerance: had the map been applied, the three channels of site
    // 27 would be 0.005 lower.
    EXPECT_EQ(mono.pixels, std::vector<float>(64 * 3, level));
    // A light of another size fails with the calibration's error.
    const auto small = test::writeConstantFrame(dir / "s.fits", 8, 6, 3000, bayer("RGGB"));
    EXPECT_THROW(FITSFrameReader().read(small, &set, nullptr, CancellationToken::none), CalibrationError);
}

TEST(FITSFrameReaderTest, CancellationStopsBayerFramesOnly) {
    TempDir dir;
    // Its callback answers true from the first question on, so a read that asks at any point has
    // to stop. The mono read finishes under the same token.
    const CancellationToken cancelled([] { return true; });
    const auto file = test::writeFrame(dir / "l.fits", 6, 4, ramp, bayer("GBRG"));
    EXPECT_THROW(FITSFrameReader().read(file, nullptr, nullptr, cancelled), CancellationError);
    const auto mono = test::writeFrame(dir / "m.fits", 6, 4, ramp, FitsHeader());
    EXPECT_NO_THROW(FITSFrameReader().read(mono, nullptr, nullptr, cancelled));
}

TEST(FITSFrameReaderTest, OnlyRegularFilesAreOpened) {
    TempDir dir;
    const fs::path fifo = dir / "light.fits";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The clock covers all four refusals below. Opening a pipe normally waits for a writer that
    // never comes here, so the kind of file has to be found out without such a wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(FITSFrameReader().read(fifo, nullptr, nullptr, CancellationToken::none), FITSReadError);
    EXPECT_THROW(FITSFrameReader::headerOfRegularFile(fifo), FITSReadError);
    EXPECT_FALSE(FITSFrameReader::isFITSRegularFile(fifo));
    EXPECT_THROW(FITSFrameReader::decodeRegularFile(dir.path()), FITSReadError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A file of several megabytes is read in slices side by side: the samples are
// those of its bytes decoded in one piece, and a file cut short is still
// reported as such.
TEST(FITSFrameReaderTest, LargeFilesReadInSlicesLikeInOnePiece) {
    TempDir dir;
    // The frame has 1601 * 1401 = 2,243,001 samples, about 4.49 million bytes at two bytes each,
    // just over the 4,194,304 asked for below. Samples next to each other differ, so a slice
    // stored in the wrong place would show.
    const auto file = test::writeFrame(dir / "large.fits", 1601, 1401, [](std::int64_t x, std::int64_t y) {
        return static_cast<double>((x * 31 + y * 17) % 60000);
    });
    ASSERT_GT(fs::file_size(file), std::uintmax_t{4} << 20);
    const RawMosaic sliced = FITSFrameReader::decodeRegularFile(file);
    const std::string bytes = test::readFile(file);
    // The same bytes decoded from memory serve as the reference for the read from disk. The path
    // is passed along as well, though the samples come from the span.
    const RawMosaic whole = FITSReader::decode(
        std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()), file);
    EXPECT_EQ(sliced.width, 1601);
    EXPECT_EQ(sliced.height, 1401);
    EXPECT_TRUE(sliced.pixels == whole.pixels);

    const fs::path cut = dir / "cut.fits";
    fs::copy_file(file, cut);
    // Taking one MiB off the end leaves the header whole, so the missing data is what has to be
    // noticed.
    fs::resize_file(cut, fs::file_size(file) - (std::uintmax_t{1} << 20));
    try {
        FITSFrameReader::decodeRegularFile(cut);
        ADD_FAILURE() << "a cut file was read";
    } catch (const FITSReadError& error) {
        EXPECT_EQ(error.kind(), FITSReadError::Kind::truncated);
    }
}

TEST(FITSFrameReaderTest, HeaderOfRegularFileReadsTheHeaderBlocksOnly) {
    TempDir dir;
    FitsHeader many;
    // A block has room for 36 cards, so KEY59 lies in the second one, and finding it shows that
    // reading went on past the first.
    for (int i = 0; i < 60; ++i) many.addInteger("KEY" + std::to_string(i), i);  // spans two blocks
    const auto file = test::writeConstantFrame(dir / "h.fits", 4, 4, 10, many);
    const FITSCards cards = FITSFrameReader::headerOfRegularFile(file);
    EXPECT_EQ(cards, FITSReader::header(file));
    EXPECT_EQ(cards.at("KEY59"), "59");
    // The first block alone has no END card, so the header is cut short: truncated, because the
    // file does begin as FITS. The five bytes of text below are not FITS at all.
    test::writeFile(dir / "short.fits", test::readFile(file).substr(0, 2880));
    try {
        FITSFrameReader::headerOfRegularFile(dir / "short.fits");
        ADD_FAILURE();
    } catch (const FITSReadError& error) {
        EXPECT_EQ(error.kind(), FITSReadError::Kind::truncated);
    }
    test::writeFile(dir / "text.fits", "Dummy");
    try {
        FITSFrameReader::headerOfRegularFile(dir / "text.fits");
        ADD_FAILURE();
    } catch (const FITSReadError& error) {
        EXPECT_EQ(error.kind(), FITSReadError::Kind::notFITS);
    }
}

}  // namespace
}  // namespace velnor
