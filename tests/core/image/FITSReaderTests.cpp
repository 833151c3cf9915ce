/*
 * Tests the FITS reader on files assembled byte by byte from header cards and big-endian data.
 * Small builders make the files, tables hold decoded samples and failure messages, and most
 * failures are checked by kind and exact text. Decoding from a path and from bytes in memory has
 * to agree, so several tests run both. The later tests deal with resources: claims larger than the
 * file or the pixel cap, the memory budget, an address-space limit, headers without END, and pipes
 * or folders in place of files.
 */
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include "tests/support/FitsCards.hpp"
#include "core/image/FITSReader.hpp"
#include "core/image/PictureBudget.hpp"
#include "core/image/ResourceLimits.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/HostileFiles.hpp"
#include "tests/support/PeakMemory.hpp"
#include "tests/support/Sanitizers.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

using velnor::test::card;
using velnor::test::rawCard;
using velnor::test::padTo2880;
using test::TempDir;
using test::writeFile;

// SIMPLE, the given cards, END, blanks to the block end.
std::string headerBytes(const std::vector<std::string>& cards) {
    // SIMPLE has to come first, as the reader recognises a FITS file by its first six bytes. The
    // blanks put T in column 30, where the standard wants logical values.
    std::string header = card("SIMPLE", "                   T");
    for (const auto& c : cards) header += c;
    header += rawCard("END");
    // Blocks are 2880 bytes, which is 36 cards. Headers are filled up with blanks, and the data in
    // fitsFile with zero bytes, as the standard asks.
    return padTo2880(header, ' ');
}

std::string fitsFile(const std::vector<std::string>& cards, const std::string& data) {
    return headerBytes(cards) + padTo2880(data, '\0');
}

template <class T>
std::string bigEndian(const std::vector<T>& values) {
    std::string out;
    for (T v : values) {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &v, sizeof(T));
        // FITS stores numbers with the highest byte first, so on a little-endian machine the bytes
        // are turned round: an int16 of 1 is written as 00 01.
        if constexpr (std::endian::native == std::endian::little) std::reverse(bytes, bytes + sizeof(T));
        out.append(reinterpret_cast<const char*>(bytes), sizeof(T));
    }
    return out;
}

std::vector<std::string> imageCards(int bitpix, int width, int height, std::vector<std::string> extra = {}) {
    std::vector<std::string> cards = {card("BITPIX", std::to_string(bitpix)), card("NAXIS", "2"),
                                      card("NAXIS1", std::to_string(width)), card("NAXIS2", std::to_string(height))};
    // The extra cards come last, and the reader keeps the later of two equal keywords. A test can
    // therefore override BITPIX by passing it again here.
    cards.insert(cards.end(), extra.begin(), extra.end());
    return cards;
}

// Comparing bits is stricter than comparing floats: it tells -0.0 from 0.0 and allows no rounding
// difference.
std::uint32_t bitsOf(float v) { return std::bit_cast<std::uint32_t>(v); }

struct DecodeCase {
    const char* name;
    std::string file;
    std::vector<float> expected;  // compared bit for bit (NaN by kind)
};

std::vector<DecodeCase> decodeCases() {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Integers become (raw * BSCALE + BZERO) divided by the largest unsigned value of their width:
    // 255, 65535 or 4294967295. With BSCALE 2 and BZERO 1, raw 7 gives 15 and -3 gives -5 before
    // the division. Without BZERO, negative 16-bit samples stay negative. Float samples are scaled
    // but not divided or clamped, so 1000 becomes 2001. The first string needs its explicit length
    // because it begins with a zero byte.
    return {
        {"bitpix8", fitsFile(imageCards(8, 3, 1), std::string("\x00\xff\x80", 3)),
         {0.0f, 1.0f, static_cast<float>(128.0 / 255.0)}},
        {"bitpix16_bzero32768",
         fitsFile(imageCards(16, 2, 2, {card("BZERO", "32768")}),
                  bigEndian<std::int16_t>({-32768, 32767, 0, -1})),
         {0.0f, 1.0f, static_cast<float>(32768.0 / 65535.0), static_cast<float>(32767.0 / 65535.0)}},
        {"bitpix16_signed", fitsFile(imageCards(16, 2, 1), bigEndian<std::int16_t>({-32768, 32767})),
         {static_cast<float>(-32768.0 / 65535.0), static_cast<float>(32767.0 / 65535.0)}},
        {"bitpix32_bzero",
         fitsFile(imageCards(32, 3, 1, {card("BZERO", "2147483648")}),
                  bigEndian<std::int32_t>({std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max(), 0})),
         {0.0f, 1.0f, static_cast<float>(2147483648.0 / 4294967295.0)}},
        {"bitpix32_bscale2_bzero1",
         fitsFile(imageCards(32, 2, 1, {card("BSCALE", "2"), card("BZERO", "1")}), bigEndian<std::int32_t>({7, -3})),
         {static_cast<float>(15.0 / 4294967295.0), static_cast<float>(-5.0 / 4294967295.0)}},
        {"bitpix-32_bscale2_bzero1",
         fitsFile(imageCards(-32, 3, 1, {card("BSCALE", "2.0"), card("BZERO", "1.0")}),
                  bigEndian<float>({0.25f, -3.0f, 1000.0f})),
         {1.5f, -5.0f, 2001.0f}},
        {"bitpix-32_nonfinite",
         fitsFile(imageCards(-32, 5, 1), bigEndian<float>({nan, inf, -inf, -0.5f, 1.75f})),
         {nan, inf, -inf, -0.5f, 1.75f}},
        // An unreadable BZERO counts as 0, an unreadable BSCALE as 1.
        {"bitpix8_unreadable_scaling",
         fitsFile(imageCards(8, 1, 1, {card("BZERO", "'abc'"), card("BSCALE", "1.0D0")}), std::string("\xff", 1)),
         {1.0f}},
    };
}

class FITSDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(FITSDecode, ConvertsSamplesToTheExpectedValues) {
    TempDir dir;
    const auto path = dir / "frame.fits";
    writeFile(path, GetParam().file);
    // Read from the file and from its bytes in memory.
    const std::string& file = GetParam().file;
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(file.data()), file.size());
    for (const RawMosaic& mosaic : {FITSReader::decode(path), FITSReader::decode(bytes, path)}) {
        // Stops at a wrong count, since the loop below uses one index for both lists.
        ASSERT_EQ(mosaic.pixels.size(), GetParam().expected.size());
        EXPECT_EQ(mosaic.width * mosaic.height, static_cast<std::int64_t>(mosaic.pixels.size()));
        for (std::size_t i = 0; i < mosaic.pixels.size(); ++i) {
            const float want = GetParam().expected[i];
            // A NaN has many bit patterns and does not equal itself, so being NaN is all that is
            // asked of it.
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(mosaic.pixels[i])) << i;
            else
                EXPECT_EQ(bitsOf(mosaic.pixels[i]), bitsOf(want)) << i << ": " << mosaic.pixels[i] << " vs " << want;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, FITSDecode, testing::ValuesIn(decodeCases()),
                         [](const auto& info) {
                             // googletest allows letters, digits and underscores in these names,
                             // so the minus sign is replaced: bitpix-32_nonfinite becomes
                             // bitpixm32_nonfinite.
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == '-') c = 'm';
                             return name;
                         });

// A night's 16-bit frames share their scaling, which the reader keeps from
// one frame to the next; frames scaled otherwise, one after another, still
// each decode by their own.
TEST(FITSReader, SixteenBitFramesDecodeByTheirOwnScalingOneAfterAnother) {
    TempDir dir;
    const std::vector<std::int16_t> raw{-32768, 32767, 0, -1};
    const struct {
        const char* name;
        std::vector<std::string> cards;
        double zero, scale;
    } scalings[] = {{"unsigned.fits", {card("BZERO", "32768")}, 32768, 1},
                    {"signed.fits", {}, 0, 1},
                    {"scaled.fits", {card("BZERO", "32768"), card("BSCALE", "2")}, 32768, 2}};
    // The second pass makes the unsigned frame follow the scaled one. Those two share BZERO and
    // differ in BSCALE alone, so a scaling kept from the last frame must be compared in both
    // values. In the scaled frame raw 32767 becomes 98302 / 65535, about 1.5, so values above 1
    // are kept.
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& scaling : scalings) {
            SCOPED_TRACE(scaling.name);
            writeFile(dir / scaling.name, fitsFile(imageCards(16, 2, 2, scaling.cards), bigEndian<std::int16_t>(raw)));
            const RawMosaic mosaic = FITSReader::decode(dir / scaling.name);
            ASSERT_EQ(mosaic.pixels.size(), raw.size());
            for (std::size_t i = 0; i < raw.size(); ++i)
                EXPECT_EQ(bitsOf(mosaic.pixels[i]),
                          bitsOf(static_cast<float>((raw[i] * scaling.scale + scaling.zero) / 65535.0)))
                    << i;
        }
}

TEST(FITSReader, LargeFrameKeepsFileOrderAcrossParallelChunks) {
    // Big enough for several row chunks, with an odd width.
    const int width = 1237, height = 613;
    std::vector<std::int16_t> raw(static_cast<std::size_t>(width) * height);
    // 7919 is odd, so multiplying by it modulo 65536 repeats no value within 65536 samples in a
    // row. A chunk written to the wrong rows would therefore not match.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::int16_t>((i * 7919) % 65536 - 32768);
    TempDir dir;
    writeFile(dir / "big.fits", fitsFile(imageCards(16, width, height, {card("BZERO", "32768")}), bigEndian(raw)));
    const RawMosaic mosaic = FITSReader::decode(dir / "big.fits");
    ASSERT_EQ(mosaic.width, width);
    ASSERT_EQ(mosaic.height, height);
    ASSERT_EQ(mosaic.pixels.size(), raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const float want = static_cast<float>((raw[i] + 32768.0) / 65535.0);
        ASSERT_EQ(mosaic.pixels[i], want) << "sample " << i;
    }
}

TEST(FITSReader, ReplicatedRGBCopiesEachSampleIntoAllChannels) {
    RawMosaic mosaic;
    mosaic.width = 2;
    mosaic.height = 1;
    mosaic.pixels = {0.25f, -1.0f};
    const ImageBuffer rgb = mosaic.replicatedRGB();
    EXPECT_EQ(rgb.width, 2);
    EXPECT_EQ(rgb.height, 1);
    EXPECT_EQ(rgb.pixels, (std::vector<float>{0.25f, 0.25f, 0.25f, -1.0f, -1.0f, -1.0f}));
}

TEST(FITSReader, HeaderCardsFollowTheValueRules) {
    TempDir dir;
    std::vector<std::string> cards = imageCards(8, 1, 1);
    // The expected value is L: the text from the slash on is dropped as a comment, even though the
    // slash stands between quotes.
    cards.push_back(card("FILTER", "'L/R'                / filter name"));
    cards.push_back(card("EXPTIME", "30.0 / exposure in seconds"));
    cards.push_back(rawCard("GAIN     = 100"));  // "=" at index 9: skipped
    cards.push_back(rawCard("COMMENT this is not a value = 5"));
    cards.push_back(card("BAYERPAT", "'RGGB    '"));
    cards.push_back(card("OBJECT", "'first'"));
    cards.push_back(card("OBJECT", "'second'"));  // the later card wins
    // The equals sign is at index 8 here, where it belongs, and the tabs around the keyword are
    // trimmed like blanks.
    cards.push_back(rawCard("\tTAB\t   = 7"));
    std::string header = headerBytes(cards);
    // A card after END in the same block is ignored.
    const std::string afterEnd = card("IGNORED", "1");
    const std::size_t endAt = header.find("END     ");
    // END is the 14th card of a block that holds 36, so the 80 bytes after it are padding in the
    // same block and can be overwritten without changing the file's length.
    header.replace(endAt + 80, 80, afterEnd);
    writeFile(dir / "h.fits", header + std::string(2880, '\0'));

    const FITSCards read = FITSReader::header(dir / "h.fits");
    EXPECT_EQ(read.at("FILTER"), "L");
    EXPECT_EQ(read.at("EXPTIME"), "30.0");
    EXPECT_EQ(read.count("GAIN"), 0u);
    EXPECT_EQ(read.count("COMMENT"), 0u);
    EXPECT_EQ(read.at("BAYERPAT"), "RGGB");
    EXPECT_EQ(read.at("OBJECT"), "second");
    EXPECT_EQ(read.at("TAB"), "7");
    EXPECT_EQ(read.count("IGNORED"), 0u);
    EXPECT_EQ(read.at("SIMPLE"), "T");
    // Decoding must hand on the same cards as reading the header alone, so callers may use either.
    EXPECT_EQ(FITSReader::decode(dir / "h.fits").cards, read);
}

// Cards are read as their decoded text: a keyword of two-byte characters
// moves the value indicator to where the decoded text has it, and an END with
// blanks around it ends the header, whatever the raw bytes look like.
TEST(FITSReader, CardsAreReadAsDecodedText) {
    TempDir dir;
    // The equals sign is looked for at character 8. The accented letter takes two bytes, so with
    // four blanks the sign is at byte 9 but character 8, and the card is kept. With three blanks
    // it is at byte 8 but character 7, and the card is dropped.
    const struct {
        const char* name;
        std::string card;
        std::string keyword;
        std::optional<std::string> value;  // none: the card is not kept
    } cases[] = {
        {"twoByteKeyword", rawCard("\xC3\x89TAT    = 5"), "\xC3\x89TAT", "5"},
        {"twoByteKeywordRawEquals", rawCard("\xC3\x89TAT   = 6"), "\xC3\x89TAT", std::nullopt},
        {"blankKeyword", rawCard("        = 7"), "", "7"},
        {"commentary", rawCard("HISTORY made = 8"), "HISTORY", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> cards = imageCards(8, 1, 1);
        cards.push_back(c.card);
        writeFile(dir / "c.fits", fitsFile(cards, std::string(1, '\0')));
        const FITSCards read = FITSReader::header(dir / "c.fits");
        if (c.value)
            EXPECT_EQ(read.at(c.keyword), *c.value);
        else
            EXPECT_EQ(read.count(c.keyword), 0u);
    }
    // "  END   " ends the header: the card after it is not read.
    std::vector<std::string> cards = imageCards(8, 1, 1);
    // The builder adds its own END after these cards, so the file stays complete even if this one
    // were not recognised, and AFTER would then turn up in the result.
    cards.push_back(rawCard("  END"));
    cards.push_back(card("AFTER", "1"));
    writeFile(dir / "e.fits", fitsFile(cards, std::string(1, '\0')));
    EXPECT_EQ(FITSReader::header(dir / "e.fits").count("AFTER"), 0u);
}

TEST(FITSReader, InvalidUTF8IsReplacedNotRejected) {
    TempDir dir;
    std::vector<std::string> cards = imageCards(8, 1, 1);
    // The byte FC alone is not valid UTF-8. It is replaced by U+FFFD, in bytes EF BF BD, while the
    // letters around it stay.
    cards.push_back(rawCard("OBSERVER= 'J\xfcrgen'"));
    writeFile(dir / "u.fits", fitsFile(cards, std::string(1, '\0')));
    EXPECT_EQ(FITSReader::header(dir / "u.fits").at("OBSERVER"), "J\xEF\xBF\xBDrgen");
}

TEST(FITSReader, HeaderReadsDataShortFilesButNotShortHeaders) {
    TempDir dir;
    // The data is missing, yet the header is whole.
    writeFile(dir / "nodata.fits", headerBytes(imageCards(16, 100, 100)));
    EXPECT_EQ(FITSReader::header(dir / "nodata.fits").at("NAXIS1"), "100");
    // END lies in a block the file holds only partly.
    std::string partial = headerBytes(std::vector<std::string>(40, card("KEY", "1")));
    partial.resize(partial.size() - 1);
    writeFile(dir / "partial.fits", partial);
    try {
        FITSReader::header(dir / "partial.fits");
        FAIL() << "expected truncated";
    } catch (const FITSReadError& e) {
        EXPECT_EQ(e.kind(), FITSReadError::Kind::truncated);
        EXPECT_STREQ(e.what(), "FITS data shorter than header promises: partial.fits");
    }
}

TEST(FITSReader, CheckedHeaderRefusesWhatDecodingWouldBeforeReadingTheData) {
    TempDir dir;
    writeFile(dir / "nodata.fits", headerBytes(imageCards(16, 100, 100)));
    // Four samples of 8 bytes need 32 and the file has 2880, so the refusal must come from the
    // BITPIX value and not from the length. The first file is the opposite case, with 20,000 bytes
    // promised and none present.
    writeFile(dir / "bits.fits", headerBytes(imageCards(64, 2, 2)) + std::string(2880, '\0'));
    writeFile(dir / "whole.fits", headerBytes(imageCards(16, 2, 2)) + std::string(2880, '\0'));
    // Another axis count is left to whoever reads the cards.
    std::vector<std::string> cube = imageCards(16, 2, 2, {card("NAXIS3", "3")});
    // Index 1 is the NAXIS card in the list from imageCards.
    cube[1] = card("NAXIS", "3");
    writeFile(dir / "cube.fits", headerBytes(cube));
    for (const char* name : {"nodata.fits", "bits.fits"}) {
        SCOPED_TRACE(name);
        // decode's own message is the reference for checkedHeader. If decode did not throw, this
        // would stay empty and the comparison below would fail.
        std::string decoded;
        try {
            FITSReader::decode(dir / name);
        } catch (const FITSReadError& e) {
            decoded = e.what();
        }
        try {
            FITSReader::checkedHeader(dir / name);
            ADD_FAILURE() << "accepted";
        } catch (const FITSReadError& e) {
            EXPECT_EQ(e.what(), decoded);
        }
    }
    EXPECT_EQ(FITSReader::checkedHeader(dir / "whole.fits").at("NAXIS1"), "2");
    // The same axis count makes decode fail, as the naxis3 case below shows.
    EXPECT_EQ(FITSReader::checkedHeader(dir / "cube.fits").at("NAXIS"), "3");
}

struct FailureCase {
    const char* name;
    std::string file;
    FITSReadError::Kind kind;
    std::string message;
};

// As both sides this gives 2 to the power of 80 pixels, more than 64 bits can count.
std::string twoToThe40() { return std::to_string(std::int64_t{1} << 40); }

// A primary array without axes followed by an extension of `xtension` whose
// ZIMAGE card is `zimage` (no card when empty): a tile-compressed image is a
// binary table with ZIMAGE = T.
std::string withExtension(const std::string& xtension, const std::string& zimage) {
    // The extension describes a table of one row of 8 bytes, which matches the data appended at
    // the end.
    std::string extension = card("XTENSION", "'" + xtension + "'") + card("BITPIX", "8") + card("NAXIS", "2") +
                            card("NAXIS1", "8") + card("NAXIS2", "1") + card("PCOUNT", "0") + card("GCOUNT", "1");
    if (!zimage.empty()) extension += card("ZIMAGE", zimage) + card("ZBITPIX", "16") + card("ZNAXIS", "2");
    extension += rawCard("END");
    // With NAXIS = 0 the primary array has no data, so the extension's header begins right after
    // the first header block.
    return headerBytes({card("BITPIX", "8"), card("NAXIS", "0"), card("EXTEND", "T")}) + padTo2880(extension, ' ') +
           padTo2880(std::string(8, '\0'), '\0');
}

std::vector<FailureCase> failureCases() {
    using K = FITSReadError::Kind;
    std::string noEnd = card("SIMPLE", "                   T") + card("BITPIX", "8");
    noEnd = padTo2880(noEnd, ' ');
    std::string notSimple = fitsFile(imageCards(8, 1, 1), std::string(1, '\0'));
    // Changes the last letter of SIMPLE and leaves the rest of the file valid, so the sixth byte
    // alone decides.
    notSimple[5] = 'X';
    // 10 × 10 samples of two bytes need 200 bytes after the 2880 of the header, and the cut leaves
    // 199.
    std::string oneShortOfData = fitsFile(imageCards(16, 10, 10), std::string(200, '\0')).substr(0, 2880 + 199);
    // The order of the checks shows in the results. With BITPIX -64 two samples need 16 bytes:
    // with 15 the file is truncated, with all 16 the type is unsupported, so length is checked
    // first. The overflow cases would slip through wrapped arithmetic: 2 to the power of 62
    // samples of 4 bytes wrap to 0, the largest 64-bit width overflows once the header's length is
    // added, and the most negative BITPIX has no positive counterpart in 64 bits.
    return {
        {"short2879", fitsFile(imageCards(8, 1, 1), "").substr(0, 2879), K::notFITS, "Not a FITS file: f.fits"},
        {"sixthByte", notSimple, K::notFITS, "Not a FITS file: f.fits"},
        {"noEnd", noEnd, K::truncated, "FITS data shorter than header promises: f.fits"},
        {"endsAfterHeader", headerBytes(imageCards(8, 1, 1)), K::truncated,
         "FITS data shorter than header promises: f.fits"},
        {"oneByteShort", oneShortOfData, K::truncated, "FITS data shorter than header promises: f.fits"},
        {"naxis3", fitsFile({card("BITPIX", "8"), card("NAXIS", "3"), card("NAXIS1", "1"), card("NAXIS2", "1"),
                             card("NAXIS3", "1")},
                            std::string(1, '\0')),
         K::unsupported, "Unsupported FITS f.fits: only 2-axis images are supported (NAXIS=3)"},
        // A tile-compressed file says so; other files without axes in the primary array keep the axes' message.
        {"tileCompressed", withExtension("BINTABLE", "T"), K::unsupported,
         "Unsupported FITS f.fits: compressed FITS images are not read; decompress the file first"},
        {"binaryTable", withExtension("BINTABLE", ""), K::unsupported,
         "Unsupported FITS f.fits: only 2-axis images are supported (NAXIS=0)"},
        {"binaryTableNotAnImage", withExtension("BINTABLE", "F"), K::unsupported,
         "Unsupported FITS f.fits: only 2-axis images are supported (NAXIS=0)"},
        {"imageExtension", withExtension("IMAGE", "T"), K::unsupported,
         "Unsupported FITS f.fits: only 2-axis images are supported (NAXIS=0)"},
        {"naxis0Alone", fitsFile({card("BITPIX", "8"), card("NAXIS", "0")}, ""), K::unsupported,
         "Unsupported FITS f.fits: only 2-axis images are supported (NAXIS=0)"},
        {"noNaxis", fitsFile({card("BITPIX", "8"), card("NAXIS1", "1"), card("NAXIS2", "1")}, std::string(1, '\0')),
         K::unsupported, "Unsupported FITS f.fits: only 2-axis images are supported (NAXIS=?)"},
        // Two axes, but a side that is no count of pixels: the message names the card and its value.
        {"naxis1Zero", fitsFile(imageCards(8, 0, 1), std::string(1, '\0')), K::unsupported,
         "Unsupported FITS f.fits: NAXIS1=0 is not a whole number of pixels of at least 1"},
        {"naxis1Negative",
         fitsFile({card("BITPIX", "8"), card("NAXIS", "2"), card("NAXIS1", "-1600"), card("NAXIS2", "1")},
                  std::string(1, '\0')),
         K::unsupported, "Unsupported FITS f.fits: NAXIS1=-1600 is not a whole number of pixels of at least 1"},
        {"naxis2Fraction",
         fitsFile({card("BITPIX", "8"), card("NAXIS", "2"), card("NAXIS1", "1"), card("NAXIS2", "1600.7")},
                  std::string(1, '\0')),
         K::unsupported, "Unsupported FITS f.fits: NAXIS2=1600.7 is not a whole number of pixels of at least 1"},
        {"naxis2Missing",
         fitsFile({card("BITPIX", "8"), card("NAXIS", "2"), card("NAXIS1", "1")}, std::string(1, '\0')),
         K::unsupported, "Unsupported FITS f.fits: missing NAXIS2"},
        {"naxis2NotANumber",
         fitsFile({card("BITPIX", "8"), card("NAXIS", "2"), card("NAXIS1", "1"), card("NAXIS2", "99999999999999999999")},
                  std::string(1, '\0')),
         K::unsupported,
         "Unsupported FITS f.fits: NAXIS2=99999999999999999999 is not a whole number of pixels of at least 1"},
        {"missingBitpix", fitsFile({card("NAXIS", "2"), card("NAXIS1", "1"), card("NAXIS2", "1")}, std::string(1, '\0')),
         K::unsupported, "Unsupported FITS f.fits: missing BITPIX"},
        {"bitpixNotInteger", fitsFile(imageCards(8, 1, 1, {card("BITPIX", "16.0")}), std::string(2, '\0')),
         K::unsupported, "Unsupported FITS f.fits: missing BITPIX"},
        {"bitpixM64", fitsFile(imageCards(-64, 2, 1), std::string(16, '\0')), K::unsupported,
         "Unsupported FITS f.fits: BITPIX=-64"},
        {"bitpixM64Short", headerBytes(imageCards(-64, 2, 1)) + std::string(15, '\0'), K::truncated,
         "FITS data shorter than header promises: f.fits"},
        {"bitpixZero", fitsFile(imageCards(0, 2, 1), ""), K::unsupported, "Unsupported FITS f.fits: BITPIX=0"},
        // Sizes whose products cannot be met by any file fail cleanly.
        {"naxis2to40",
         fitsFile({card("BITPIX", "16"), card("NAXIS", "2"), card("NAXIS1", twoToThe40()), card("NAXIS2", twoToThe40())},
                  std::string(64, '\0')),
         K::truncated, "FITS data shorter than header promises: f.fits"},
        {"bytesOverflow",
         fitsFile({card("BITPIX", "-32"), card("NAXIS", "2"), card("NAXIS1", "4611686018427387904"),
                   card("NAXIS2", "1")},
                  std::string(64, '\0')),
         K::truncated, "FITS data shorter than header promises: f.fits"},
        {"offsetOverflow",
         fitsFile({card("BITPIX", "8"), card("NAXIS", "2"), card("NAXIS1", "9223372036854775807"), card("NAXIS2", "1")},
                  std::string(64, '\0')),
         K::truncated, "FITS data shorter than header promises: f.fits"},
        {"bitpixMostNegative", fitsFile(imageCards(8, 1, 1, {card("BITPIX", "-9223372036854775808")}), std::string(8, '\0')),
         K::truncated, "FITS data shorter than header promises: f.fits"},
    };
}

class FITSDecodeFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(FITSDecodeFailure, ReportsTheKindAndItsMessage) {
    TempDir dir;
    writeFile(dir / "f.fits", GetParam().file);
    const std::string& file = GetParam().file;
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(file.data()), file.size());
    // Both ways of decoding must fail alike. The one from memory is given the path too, because
    // the error has to name it.
    for (const bool fromFile : {true, false}) {
        try {
            if (fromFile)
                FITSReader::decode(dir / "f.fits");
            else
                FITSReader::decode(bytes, dir / "f.fits");
            ADD_FAILURE() << "decode succeeded, from file: " << fromFile;
        } catch (const FITSReadError& e) {
            EXPECT_EQ(e.kind(), GetParam().kind) << fromFile;
            EXPECT_EQ(std::string(e.what()), GetParam().message) << fromFile;
            EXPECT_EQ(e.url(), dir / "f.fits");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, FITSDecodeFailure, testing::ValuesIn(failureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FITSReader, MissingFileCannotBeOpened) {
    TempDir dir;
    // The plus sign turns each lambda into a plain function pointer. Without it the two would have
    // different types and could not share one list.
    for (auto operation : {+[](const std::filesystem::path& p) { FITSReader::decode(p); },
                           +[](const std::filesystem::path& p) { FITSReader::header(p); }}) {
        try {
            operation(dir / "missing.fits");
            FAIL() << "expected cannotOpen";
        } catch (const FITSReadError& e) {
            EXPECT_EQ(e.kind(), FITSReadError::Kind::cannotOpen);
            EXPECT_STREQ(e.what(), "Cannot open FITS file: missing.fits");
        }
    }
}

using test::peakResidentBytes;

struct ClaimCase {
    const char* name;
    std::int64_t width, height;
    int bitpix;
    bool holdsTheData;  // the file (sparse) is as long as the header promises
    // What each call must fail with; empty means that it succeeds. The two differ because header
    // judges the claim alone while decode also looks at the file's length.
    std::optional<FITSReadError::Kind> headerFailure, decodeFailure;
};

// A header claiming more pixels than a frame may have is refused from the
// header alone, even when the file is as long as it says, and a claim larger
// than the file is short data: neither allocates or reads anything of the
// claimed size.
TEST(FITSReader, ClaimsBeyondTheFileOrThePixelCapAreRefusedBeforeAnythingIsAllocated) {
    using K = FITSReadError::Kind;
    // The cap is 16384 * 16384 = 268435456 pixels; one more column exceeds it, and so does a
    // single row of 268435457. For a file that is too short, decode reports truncated even when
    // the claim is over the cap, while header reports the claim. In the overflowing case 2 to the
    // power of 62 times 4 wraps to 0 in 64 bits and must still count as too large.
    const std::vector<ClaimCase> cases = {
        {"huge", 100000, 100000, 16, true, K::unsupported, K::unsupported},
        {"justOver", 16385, 16384, 8, true, K::unsupported, K::unsupported},
        {"wideRow", 268435457, 1, -32, true, K::unsupported, K::unsupported},
        {"overflowing", 4611686018427387904, 4, 8, false, K::unsupported, K::truncated},
        {"hugeHeaderOnly", 100000, 100000, 16, false, K::unsupported, K::truncated},
        {"atTheCap", 16384, 16384, 8, false, std::nullopt, K::truncated},
        {"atTheCapUnsupportedBitpix", 16384, 16384, -64, true, std::nullopt, K::unsupported},
    };
    TempDir dir;
    for (const ClaimCase& c : cases) {
        const auto path = dir / (std::string(c.name) + ".fits");
        if (c.holdsTheData) {
            test::writeSparseFits(path, c.width, c.height, c.bitpix);
        } else {
            writeFile(path, headerBytes({card("BITPIX", std::to_string(c.bitpix)), card("NAXIS", "2"),
                                         card("NAXIS1", std::to_string(c.width)),
                                         card("NAXIS2", std::to_string(c.height))}));
        }
        const std::string tooLarge = "Unsupported FITS " + path.filename().string() + ": " + std::to_string(c.width) +
                                     "x" + std::to_string(c.height) + " pixels is more than the 268435456 a frame may have";
        // Turns a read into its kind of failure, or nothing if it succeeds, and checks the size
        // message on the way. The -64 case is left out of that check because it is unsupported for
        // its BITPIX and has another message.
        const auto failureOf = [&](const std::function<void()>& read) -> std::optional<K> {
            try {
                read();
            } catch (const FITSReadError& e) {
                if (e.kind() == K::unsupported && c.bitpix != -64) {
                    EXPECT_EQ(e.what(), tooLarge) << c.name;
                }
                return e.kind();
            }
            return std::nullopt;
        };
        // The peak never falls, so the difference is what these two reads added to it. The 64 MiB
        // allowed is far less than the claims, the smallest of which is 256 MiB of data.
        const std::int64_t before = peakResidentBytes();
        EXPECT_EQ(failureOf([&] { FITSReader::header(path); }), c.headerFailure) << c.name;
        EXPECT_EQ(failureOf([&] { FITSReader::decode(path); }), c.decodeFailure) << c.name;
        EXPECT_LT(peakResidentBytes() - before, std::int64_t{64} << 20) << c.name;
    }
}

// A frame within the pixel cap whose samples and colour frame would not fit
// the memory at hand is refused from its header, whatever the file's length.
TEST(FITSReader, FramesBeyondTheMemoryBudgetAreRefusedBeforeDecoding) {
    TempDir dir;
    const auto path = dir / "sparse.fits";
    // The samples as floats take 4 MiB and the colour frame three times that, 16 MiB together.
    // This is over the budget of 8 MiB below and well within the later 64.
    test::writeSparseFits(path, 1024, 1024);
    {
        const PictureBudget::Scoped budget(std::int64_t{8} << 20);
        const std::int64_t before = peakResidentBytes();
        try {
            FITSReader::decode(path);
            ADD_FAILURE() << "decoded";
        } catch (const FITSReadError& e) {
            EXPECT_EQ(e.kind(), FITSReadError::Kind::unsupported);
            EXPECT_STREQ(e.what(), "Unsupported FITS sparse.fits: its 1024 \u00D7 1024 pixels need more memory than "
                                   "is available");
        }
        // Less than the 4 MiB of the samples alone, so not even they were allocated before the
        // refusal.
        EXPECT_LT(peakResidentBytes() - before, std::int64_t{4} << 20);
    }
    // The braces above end the small budget before this one begins. The same file now decodes, so
    // the budget was the reason for the refusal.
    const PictureBudget::Scoped budget(std::int64_t{64} << 20);
    EXPECT_EQ(FITSReader::decode(path).width, 1024);
}

// Decoding under an address-space limit from too small for the picture to
// just enough: a decode either gives the picture or runs out of memory, which
// is `std::bad_alloc` (the memory's fault), never an error of the file: the
// picture's own samples and a worker's buffer for a slice alike.
TEST(FITSReader, RunningOutOfMemoryIsNeverTheFilesFault) {
    if (test::addressSanitizer) GTEST_SKIP() << "no address-space limit under the address sanitizer";
    TempDir dir;
    const auto path = dir / "sparse.fits";
    constexpr std::int64_t side = 2048;
    test::writeSparseFits(path, side, side);
    const std::string text = test::readFile(path);
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(text.data()), text.size());
    // A budget of 1 TiB keeps the budget check from refusing the frame, so that running out of
    // memory is left to the allocations themselves.
    const PictureBudget::Scoped budget(std::int64_t{1} << 40);
    // Each worker's buffer for a slice is mapped on its own, as the picture
    // is, so that a limit can fall on either.
    ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 128 << 10), 1);
    // The workers and their heaps exist before any limit is set.
    EXPECT_EQ(FITSReader::decode(path).width, side);
    EXPECT_EQ(FITSReader::decode(bytes, path).width, side);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    constexpr std::int64_t KiB = 1024;
    // Four bytes for each of 2048 * 2048 samples, 16 MiB.
    const std::int64_t picture = side * side * 4;
    const std::function<void()> decodes[] = {[&] { FITSReader::decode(path); },
                                             [&] { FITSReader::decode(bytes, path); }};
    int ranOut = 0;
    int decoded = 0;
    for (const auto& decode : decodes) {
        // The limit moves from 4 MiB below what the picture needs to 24 MiB above it, in steps of
        // 256 KiB, so that the failing allocation changes from one step to the next.
        for (std::int64_t margin = -4096 * KiB; margin <= 24 * 1024 * KiB; margin += 256 * KiB) {
            // Read again in each round, since what the process holds may change between decodes. A
            // missing reading becomes 0 and fails the next check.
            const std::int64_t held = ResourceLimits::addressSpaceHeld("/").value_or(0);
            ASSERT_GT(held, 0);
            const std::int64_t limit = held + picture + margin;
            // A soft limit cannot be set above the hard one, so margins that would need it are
            // left out.
            if (saved.rlim_max != RLIM_INFINITY && static_cast<std::int64_t>(saved.rlim_max) < limit) continue;
            rlimit lowered = saved;
            // Only the soft limit is lowered; the hard one stays, and so the old value can be put
            // back without privileges.
            lowered.rlim_cur = static_cast<rlim_t>(limit);
            std::string failure;
            ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
            try {
                decode();
                // Under the limit the outcome is merely noted. It is checked after the old limit
                // is back, because a failing expectation needs memory for its own message.
                ++decoded;
            } catch (const std::bad_alloc&) {
                ++ranOut;
            } catch (const FITSReadError& e) {
                failure = e.what();
            }
            setrlimit(RLIMIT_AS, &saved);
            EXPECT_EQ(failure, "") << "margin " << margin / KiB << " KiB";
        }
    }
    // The limits reached both outcomes.
    EXPECT_GT(ranOut, 0);
    EXPECT_GT(decoded, 0);
}

// A header is searched for its END card through at most 1000 blocks: a
// file whose first block has none, followed by a 20 GB hole, is refused
// after 2.88 MB instead of being read to its end. A header just inside the
// bound still reads.
TEST(FITSReader, HeadersWithoutEndAreSearchedOnlySoFar) {
    TempDir dir;
    const std::string noEnd = padTo2880(card("SIMPLE", "                   T") + card("BITPIX", "8"), ' ');
    writeFile(dir / "endless.fits", noEnd);
    // Growing the file leaves a hole that reads as zero bytes and takes up hardly any disk space,
    // so no END can turn up in it.
    std::filesystem::resize_file(dir / "endless.fits", std::uintmax_t{20} << 30);
    const std::string message = "Unsupported FITS endless.fits: no END card in the first 1000 header blocks";
    for (const auto& read : {+[](const std::filesystem::path& p) { FITSReader::header(p); },
                             +[](const std::filesystem::path& p) { FITSReader::decode(p); }}) {
        try {
            read(dir / "endless.fits");
            ADD_FAILURE() << "read";
        } catch (const FITSReadError& e) {
            EXPECT_EQ(e.kind(), FITSReadError::Kind::unsupported);
            EXPECT_EQ(e.what(), message);
        }
    }
    // The same in memory, one block past the bound; and END in the last block searched.
    std::string bytes = noEnd + std::string(FITSReader::maxHeaderBlocks * 2880, ' ');
    const auto span = [](const std::string& b) {
        return std::span<const std::byte>(reinterpret_cast<const std::byte*>(b.data()), b.size());
    };
    EXPECT_THROW(FITSReader::parseHeader(span(bytes), dir / "endless.fits"), FITSReadError);
    bytes.resize(FITSReader::maxHeaderBlocks * 2880);
    // Cut back to 1000 blocks, the text gets END as the first card of the last one. The data then
    // starts right behind that block, at the full length of the bytes.
    bytes.replace(bytes.size() - 2880, 80, rawCard("END"));
    EXPECT_EQ(FITSReader::parseHeader(span(bytes), dir / "long.fits").dataOffset, bytes.size());
    writeFile(dir / "long.fits", bytes);
    EXPECT_EQ(FITSReader::header(dir / "long.fits").at("BITPIX"), "8");
}

TEST(FITSReader, IsFITSLooksOnlyAtTheFirstSixBytes) {
    TempDir dir;
    writeFile(dir / "good.fits", fitsFile(imageCards(8, 1, 1), std::string(1, '\0')));
    // Six bytes are enough although no block is complete, so a positive answer does not mean that
    // the file can be decoded.
    writeFile(dir / "six.fits", "SIMPLE");
    writeFile(dir / "short.fits", "SIMPL");
    writeFile(dir / "wrong.fits", "SIMPLX  = T");
    writeFile(dir / "lower.fits", "simple  = T");
    EXPECT_TRUE(FITSReader::isFITS(dir / "good.fits"));
    EXPECT_TRUE(FITSReader::isFITS(dir / "six.fits"));
    EXPECT_FALSE(FITSReader::isFITS(dir / "short.fits"));
    EXPECT_FALSE(FITSReader::isFITS(dir / "wrong.fits"));
    EXPECT_FALSE(FITSReader::isFITS(dir / "lower.fits"));
    // A missing file and a folder give false and do not throw, so this can be asked of any path.
    EXPECT_FALSE(FITSReader::isFITS(dir / "missing.fits"));
    EXPECT_FALSE(FITSReader::isFITS(dir.path()));
}

}  // namespace
}  // namespace velnor

TEST(FITSReaderFiles, FifoOrFolderNamedLikeAFrameNeverBlocks) {
    velnor::test::TempDir dir;
    const auto fifo = dir / "light.fits";
    // The pipe has no writer, so an ordinary open for reading would wait without end. Each of the
    // three calls has to come back, either with an answer or with an exception.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(velnor::FITSReader::isFITS(fifo));
    EXPECT_THROW(velnor::FITSReader::header(fifo), velnor::FITSReadError);
    EXPECT_THROW(velnor::FITSReader::decode(fifo), std::exception);
    std::filesystem::create_directory(dir / "folder.fits");
    EXPECT_FALSE(velnor::FITSReader::isFITS(dir / "folder.fits"));
}
