/*
 * Checks LinearFITS in both directions: what encode and write produce is compared down to single
 * bits and header columns, and read is given files put together by hand. linearHeaderBytes and
 * planeCards build the headers of those files, and readCases adds sample bytes and the outcome
 * expected of each. The LinearFITSRead suite writes each case to f.fits before reading it, which
 * is why the expected messages carry that name. Headers and data both fill whole 2880-byte blocks
 * in encoded files, so the offsets and sizes below are counted from there.
 */
#include "tests/support/FitsCards.hpp"
#include "core/image/LinearFITS.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

using velnor::test::card;
using velnor::test::padTo2880;
using test::readFile;
using test::TempDir;
using test::writeFile;

// SIMPLE goes first and END last, whatever the caller passes. END has no value, so it is widened
// to 80 characters by hand instead of going through card.
std::string linearHeaderBytes(const std::vector<std::string>& cards) {
    std::string header = card("SIMPLE", "T");
    for (const auto& c : cards) header += c;
    std::string end = "END";
    end.resize(80, ' ');
    return padTo2880(header + end, ' ');
}

// Extras are appended after the regular cards, so a case can repeat a keyword to override it: the
// bitpix16 case holds BITPIX -32 and then 16, and expects the message to quote 16.
std::vector<std::string> planeCards(int width, int height, std::vector<std::string> extra = {}) {
    std::vector<std::string> cards = {card("BITPIX", "-32"), card("NAXIS", "3"), card("NAXIS1", std::to_string(width)),
                                      card("NAXIS2", std::to_string(height)), card("NAXIS3", "3")};
    cards.insert(cards.end(), extra.begin(), extra.end());
    return cards;
}

// Comparing bits tells apart what float comparison cannot: a NaN is unequal even to itself, and
// -0.0 equals 0.0.
std::uint32_t floatBits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Six pixels of three samples each, with the values a careless conversion would alter: infinities,
// both zeros, subnormals such as 1e-45f, and values outside 0 to 1 that must not be clamped.
ImageBuffer awkwardImage() {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A quiet NaN with the sign bit and some low payload bits set; replacing it with the default
    // NaN would lose them.
    const float payloadNaN = std::bit_cast<float>(std::uint32_t{0xFFC01234});
    ImageBuffer image(3, 2);
    image.pixels = {nan, inf,   -inf, -0.5f, -0.0f, 1e-45f, 2.5f,   1e30f, -7.0f,
                    0.0f, 0.25f, 0.5f, payloadNaN, 65535.0f, 3.0f, -1e-38f, 0.75f, 1.0f};
    return image;
}

TEST(LinearFITS, RoundTripIsBitExact) {
    TempDir dir;
    const ImageBuffer image = awkwardImage();
    LinearFITS::write(image, dir / "out.fits");
    const ImageBuffer back = LinearFITS::read(dir / "out.fits");
    ASSERT_EQ(back.width, image.width);
    ASSERT_EQ(back.height, image.height);
    ASSERT_EQ(back.pixels.size(), image.pixels.size());
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        EXPECT_EQ(floatBits(back.pixels[i]), floatBits(image.pixels[i])) << "sample " << i;
}

TEST(LinearFITS, LargeImageRoundTripsAcrossParallelPieces) {
    ImageBuffer image(701, 409);
    // Neighbouring samples differ over all 860127 values, so a piece stored at the wrong offset
    // shows up. No value is NaN, which lets the whole image be compared with ==.
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<float>(i) * 0.001f - 3.0f;
    const std::vector<std::byte> bytes = LinearFITS::encode(image);
    EXPECT_EQ(LinearFITS::read(bytes, "big.fits"), image);
}

// In memory the colours of a pixel sit side by side, while the file holds all red samples, then
// all green, then all blue.
TEST(LinearFITS, PlanesHoldRedGreenBlueInPixelOrder) {
    const ImageBuffer image = awkwardImage();
    const std::vector<std::byte> bytes = LinearFITS::encode(image);
    const std::size_t n = 6;
    for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t i = 0; i < n; ++i) {
            // Plane 1, sample 2 starts at 2880 + 24 + 8 = 2912 and must hold image.pixels[7],
            // which is 1e30f.
            const std::byte* p = bytes.data() + 2880 + c * 4 * n + 4 * i;
            // FITS stores the most significant byte first; putting the value together by shifts
            // gives the same result on a host of either byte order.
            const std::uint32_t stored = (std::to_integer<std::uint32_t>(p[0]) << 24) |
                                         (std::to_integer<std::uint32_t>(p[1]) << 16) |
                                         (std::to_integer<std::uint32_t>(p[2]) << 8) | std::to_integer<std::uint32_t>(p[3]);
            EXPECT_EQ(stored, floatBits(image.pixels[3 * i + c])) << "plane " << c << " sample " << i;
        }
    }
}

TEST(LinearFITS, FileSizesAndPadding) {
    TempDir dir;
    struct Case {
        int width, height;
        std::size_t size;
    };
    // A pixel takes 12 bytes, so 240 pixels fill one data block exactly and must not gain an empty
    // one. One pixel more makes 2892 bytes and needs a second block: 2880 + 5760 = 8640.
    for (const Case& k : {Case{1, 1, 5760}, Case{240, 1, 5760}, Case{241, 1, 8640}}) {
        ImageBuffer image(k.width, k.height);
        std::fill(image.pixels.begin(), image.pixels.end(), 0.5f);
        LinearFITS::write(image, dir / "s.fits");
        const std::string file = readFile(dir / "s.fits");
        EXPECT_EQ(file.size(), k.size) << k.width << "x" << k.height;
        const std::size_t dataEnd = 2880 + 12 * static_cast<std::size_t>(k.width * k.height);
        EXPECT_EQ(file.find_first_not_of('\0', dataEnd), std::string::npos) << "padding is zero bytes";
    }
}

TEST(LinearFITS, HeaderCardsAreExact) {
    // Width and height differ, so swapped axis cards would be noticed, and four digits show that
    // numbers are aligned to the right, ending in column 30.
    const std::vector<std::byte> bytes = LinearFITS::encode(ImageBuffer(6000, 1));
    const std::string header(reinterpret_cast<const char*>(bytes.data()), 2880);
    auto cardAt = [&](int i) { return header.substr(static_cast<std::size_t>(i) * 80, 80); };
    EXPECT_EQ(cardAt(0), "SIMPLE  = " + std::string(19, ' ') + "T" + std::string(50, ' '));
    EXPECT_EQ(cardAt(1).substr(0, 30), "BITPIX  = " + std::string(17, ' ') + "-32");
    EXPECT_EQ(cardAt(2).substr(0, 30), "NAXIS   = " + std::string(19, ' ') + "3");
    EXPECT_EQ(cardAt(3).substr(0, 30), "NAXIS1  = " + std::string(16, ' ') + "6000");
    EXPECT_EQ(cardAt(4).substr(0, 30), "NAXIS2  = " + std::string(19, ' ') + "1");
    EXPECT_EQ(cardAt(5).substr(0, 30), "NAXIS3  = " + std::string(19, ' ') + "3");
    EXPECT_EQ(cardAt(6), "END" + std::string(77, ' '));
    for (int i = 1; i < 6; ++i) EXPECT_EQ(cardAt(i).substr(30), std::string(50, ' ')) << "card " << i;
    // Seven cards take 560 bytes; the remaining 2320 of the block must be spaces, unlike the data,
    // which is padded with zero bytes.
    EXPECT_EQ(header.substr(560), std::string(2320, ' '));
}

TEST(LinearFITS, WriteReplacesThroughATemporaryFile) {
    TempDir dir;
    writeFile(dir / "out.fits", "previous");
    LinearFITS::write(awkwardImage(), dir / "out.fits");
    // The 72 sample bytes round up to one block after the header, so this size also shows that
    // nothing of the earlier content remains.
    EXPECT_EQ(readFile(dir / "out.fits").size(), 5760u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
    // The folder is not created on demand; the failure reaches the caller as a filesystem error.
    EXPECT_THROW(LinearFITS::write(awkwardImage(), dir / "no-such-folder" / "out.fits"),
                 std::filesystem::filesystem_error);
}

TEST(LinearFITS, MissingFileFailsWithTheSystemError) {
    TempDir dir;
    // Caught by hand because EXPECT_THROW would check only the type, and the error code matters
    // here too.
    try {
        LinearFITS::read(dir / "missing.fits");
        FAIL() << "read succeeded";
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

struct ReadCase {
    // Becomes the end of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::string file;
    std::string message;  // empty: the file reads
};

// Several cases carry two faults to fix the order of the checks: BITPIX is reported before NAXIS,
// and scaling before missing data. Accepted cases must describe a 2 by 1 image of zeros, since the
// test compares them all with that one result.
std::vector<ReadCase> readCases() {
    // Two pixels of three 4-byte samples, 24 bytes in all. They are not padded to a block, so the
    // accepted cases also show that read needs only the samples themselves.
    const std::string twoPixels(2 * 12, '\0');
    const std::string scaledReason = "Unsupported FITS file f.fits: scaled samples (BSCALE, BZERO)";
    const std::string planesReason = "Unsupported FITS file f.fits: expected three planes of an image";
    const std::string truncated = "FITS data shorter than its header promises: f.fits";
    // With both sides 2^40, the byte count 12 * 2^80 would wrap to 0 in 64 bits and any file would
    // seem long enough; the case expects the truncated error instead.
    const std::string big = std::to_string(std::int64_t{1} << 40);
    // A full block of cards without END: the header never finishes, which counts as truncated.
    std::string noEnd = padTo2880(card("SIMPLE", "T") + card("BITPIX", "-32"), ' ');
    // The 42 cards take 3360 bytes, so END lies whole in the second block. Dropping the last byte
    // leaves that block incomplete, and the file must count as truncated even though END can be
    // found and BITPIX is absent.
    std::string partialEnd = linearHeaderBytes(std::vector<std::string>(40, card("KEY", "1")));
    partialEnd.resize(partialEnd.size() - 1);
    return {
        {"bitpix16", linearHeaderBytes(planeCards(2, 1, {card("BITPIX", "16")})) + twoPixels,
         "Unsupported FITS file f.fits: BITPIX=16, expected 32-bit float"},
        {"noBitpix",
         linearHeaderBytes({card("NAXIS", "3"), card("NAXIS1", "2"), card("NAXIS2", "1"), card("NAXIS3", "3")}) + twoPixels,
         "Unsupported FITS file f.fits: BITPIX=?, expected 32-bit float"},
        {"quotedBitpix", linearHeaderBytes(planeCards(2, 1, {card("BITPIX", "'-32'")})) + twoPixels,
         "Unsupported FITS file f.fits: BITPIX='-32', expected 32-bit float"},
        {"slashFirstValue", linearHeaderBytes(planeCards(2, 1, {card("BITPIX", "/-32/ float samples")})) + twoPixels, ""},
        {"bitpixCheckedFirst", linearHeaderBytes(planeCards(2, 1, {card("BITPIX", "8"), card("NAXIS", "2")})) + twoPixels,
         "Unsupported FITS file f.fits: BITPIX=8, expected 32-bit float"},
        {"naxis2", linearHeaderBytes(planeCards(2, 1, {card("NAXIS", "2")})) + twoPixels, planesReason},
        {"naxis3is4", linearHeaderBytes(planeCards(2, 1, {card("NAXIS3", "4")})) + twoPixels, planesReason},
        {"widthZero", linearHeaderBytes(planeCards(0, 1)) + twoPixels, planesReason},
        {"unitScaling", linearHeaderBytes(planeCards(2, 1, {card("BSCALE", "1.0"), card("BZERO", "0.0")})) + twoPixels, ""},
        {"bzero32768", linearHeaderBytes(planeCards(2, 1, {card("BZERO", "32768")})) + twoPixels, scaledReason},
        {"bscale2", linearHeaderBytes(planeCards(2, 1, {card("BSCALE", "2")})) + twoPixels, scaledReason},
        {"unreadableBscale", linearHeaderBytes(planeCards(2, 1, {card("BSCALE", "'two'")})) + twoPixels, ""},
        {"scalingBeforeLength", linearHeaderBytes(planeCards(2, 1, {card("BZERO", "1")})), scaledReason},
        {"oneByteShort", linearHeaderBytes(planeCards(2, 1)) + twoPixels.substr(1), truncated},
        {"longerThanNeeded", linearHeaderBytes(planeCards(2, 1)) + twoPixels + std::string(5000, 'x'), ""},
        {"noEnd", noEnd, truncated},
        {"endInPartialBlock", partialEnd, truncated},
        {"sizes2to40", linearHeaderBytes(planeCards(1, 1, {card("NAXIS1", big), card("NAXIS2", big)})) + twoPixels,
         truncated},
        {"sizesOverflow",
         linearHeaderBytes(planeCards(1, 1, {card("NAXIS1", "9223372036854775807"), card("NAXIS2", "1")})) + twoPixels,
         truncated},
    };
}

class LinearFITSRead : public testing::TestWithParam<ReadCase> {};

TEST_P(LinearFITSRead, AcceptsOrRejectsWithTheExactMessage) {
    TempDir dir;
    writeFile(dir / "f.fits", GetParam().file);
    if (GetParam().message.empty()) {
        const ImageBuffer image = LinearFITS::read(dir / "f.fits");
        EXPECT_EQ(image.width, 2);
        EXPECT_EQ(image.height, 1);
        EXPECT_EQ(image.pixels, std::vector<float>(6, 0.0f));
        return;
    }
    try {
        LinearFITS::read(dir / "f.fits");
        FAIL() << "read succeeded";
    } catch (const LinearFITSError& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message);
        // rfind with position 0 tests for a prefix. The expected kind follows from the message
        // text, so a new truncated case must keep this wording.
        const bool isTruncated = GetParam().message.rfind("FITS data shorter", 0) == 0;
        EXPECT_EQ(e.kind(), isTruncated ? LinearFITSError::Kind::truncated : LinearFITSError::Kind::unsupported);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, LinearFITSRead, testing::ValuesIn(readCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velnor
