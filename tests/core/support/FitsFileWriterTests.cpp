/*
 * Pins down the FITS files that the test helper produces, from the single header card to the
 * decoded image. The first test compares cards with exact text and checks which keywords and
 * values are refused. The second writes a 3 by 2 frame, looks at its raw bytes, then decodes it
 * with FITSReader, so writer and reader must agree on offset, byte order and scale.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/Error.hpp"
#include "core/image/FITSReader.hpp"
#include "tests/support/FitsFileWriter.hpp"
#include "tests/support/TempDir.hpp"

using namespace velnor;
using velnor::test::FitsHeader;
namespace FitsFileWriter = velnor::test::FitsFileWriter;

namespace {

TEST(FitsFileWriter, LaysOutFixedFormatCards) {
    FitsHeader h;
    h.addString("OBJECT", "M 42", "target")
        .addString("OBSERVER", "O'Neil")
        .addInteger("GAIN", -5)
        .addReal("EXPTIME", 120.0, "[s]")
        .addReal("EGAIN", 1e-7)
        .addLogical("FLIPPED", false)
        .addComment("made by a test");
    const auto& cards = h.cards();
    ASSERT_EQ(cards.size(), 7u);
    for (const auto& card : cards) EXPECT_EQ(card.size(), 80u);
    // Text is padded with blanks to eight characters inside the quotes.
    EXPECT_EQ(cards[0].substr(0, 31), "OBJECT  = 'M 42    ' / target  ");
    // The padding counts the doubled quote: O'Neil has six characters, seven once escaped, so one
    // blank follows.
    EXPECT_EQ(cards[1].substr(0, 22), "OBSERVER= 'O''Neil '  ");
    EXPECT_EQ(cards[2].substr(0, 31), "GAIN    =                   -5 ");
    EXPECT_EQ(cards[3].substr(0, 36), "EXPTIME =                120.0 / [s]");
    EXPECT_EQ(cards[4].substr(0, 30), "EGAIN   =                1E-07");
    EXPECT_EQ(cards[5].substr(0, 30), "FLIPPED =                    F");
    EXPECT_EQ(cards[6].substr(0, 22), "COMMENT made by a test");

    EXPECT_THROW(h.addInteger("lower", 1), PreconditionError);
    EXPECT_THROW(h.addInteger("TOOLONGKEY", 1), PreconditionError);
    EXPECT_THROW(h.addReal("NAN", std::nan("")), PreconditionError);
    EXPECT_THROW(h.addString("TEXT", "tab\there"), PreconditionError);
    // Ten characters go to the keyword and "= ", two to the quotes, which leaves 68 of 80 for
    // text; 75 cannot fit.
    EXPECT_THROW(h.addString("TEXT", std::string(75, 'x')), PreconditionError);
}

TEST(FitsFileWriter, WritesSixteenBitDataThatReadsBack) {
    test::TempDir dir;
    const std::vector<std::uint16_t> samples{0, 1, 32767, 32768, 65534, 65535};
    FitsHeader extra;
    extra.addString("BAYERPAT", "RGGB");
    const auto path = dir / "frame.fits";
    FitsFileWriter::writeUInt16(path, 3, 2, samples, extra);
    const std::string bytes = test::readFile(path);
    // One block of 2880 bytes holds the header, and the 12 data bytes are padded to a second.
    ASSERT_EQ(bytes.size(), 2u * 2880u);
    EXPECT_EQ(bytes.substr(0, 30), "SIMPLE  =                    T");
    // Stored values are the samples less 32768, big-endian.
    EXPECT_EQ(static_cast<unsigned char>(bytes[2880]), 0x80);
    EXPECT_EQ(static_cast<unsigned char>(bytes[2881]), 0x00);
    // The sixth sample starts at byte 10: 65535 - 32768 = 32767, or 0x7fff.
    EXPECT_EQ(static_cast<unsigned char>(bytes[2880 + 10]), 0x7f);
    EXPECT_EQ(static_cast<unsigned char>(bytes[2880 + 11]), 0xff);
    EXPECT_EQ(bytes.find_first_not_of('\0', 2880 + 12), std::string::npos);

    const auto mosaic = FITSReader::decode(path);
    ASSERT_EQ(mosaic.pixels.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(mosaic.pixels[i], static_cast<float>(samples[i] / 65535.0));
    EXPECT_EQ(mosaic.cards.at("BAYERPAT"), "RGGB");
    // A 4 by 2 frame needs eight samples and gets six.
    EXPECT_THROW(FitsFileWriter::encodeUInt16(4, 2, samples, extra), PreconditionError);
}

}  // namespace
