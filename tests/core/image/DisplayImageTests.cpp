/*
 * Pins the conversion of stretched float pixels into 8-bit BGRA screen pictures and 16-bit RGB
 * file pictures, and the clipping marks and histogram bins read from such pixels. The encoders are
 * driven with values at rounding boundaries, outside 0 to 1, and NaN. The 8-bit picture test uses
 * quantize8 as its own reference, so it relies on the level table tested before it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/image/DisplayImage.hpp"
#include "core/image/TIFFWriter.hpp"
#include "core/stretch/PreviewReadout.hpp"

using namespace velnor;

namespace {
const float notANumber = std::numeric_limits<float>::quiet_NaN();
// The smallest input that reaches level 1, since half8 * 255 is 0.5 and halves round up. The next
// float below it must still give 0.
const float half8 = static_cast<float>(0.5 / 255.0);
}  // namespace

TEST(DisplayImage, EightBitEncoding) {
    // Halves go up, so 0.5 * 255 = 127.5 becomes 128, while 0.997 * 255 = 254.2 becomes 254.
    // Values outside the range are clamped and NaN counts as black.
    const std::vector<std::pair<float, int>> cases = {
        {half8, 1},   {std::nextafter(half8, 0.0f), 0}, {0.0f, 0},   {-0.3f, 0},    {notANumber, 0},
        {1.0f, 255},  {7.5f, 255},                       {0.5f, 128}, {0.999f, 255}, {0.997f, 254},
    };
    for (const auto& [value, level] : cases) EXPECT_EQ(DisplayImage::quantize8(value), level) << value;
}

TEST(DisplayImage, ScreenPictureIsBGRAWithItsOwnRowLength) {
    // 3 × 70 pixels: more than one chunk of 64 rows, and a row length that needs padding.
    const std::int64_t W = 3, H = 70;
    std::vector<float> stretched(W * H * 3);
    // Neighbouring samples differ by one level, or by 255 where the count wraps, so exchanged
    // channels or shifted rows cannot pass unnoticed.
    for (std::size_t i = 0; i < stretched.size(); ++i) stretched[i] = static_cast<float>(i % 256) / 255.0f;
    const auto picture = DisplayImage::displayImage(stretched, W, H, DisplayColorSpace::sRGB, Parallelism::full);
    EXPECT_EQ(picture.width, W);
    EXPECT_EQ(picture.height, H);
    EXPECT_EQ(picture.colorSpace, DisplayColorSpace::sRGB);
    // A row may be longer than its 12 bytes of pixels, so the loop below finds each pixel through
    // offset() and not by multiplying with W * 4.
    ASSERT_GE(picture.bytesPerRow, W * 4);
    ASSERT_EQ(picture.bytes.size(), static_cast<std::size_t>(picture.bytesPerRow * H));
    for (std::int64_t y = 0; y < H; ++y) {
        for (std::int64_t x = 0; x < W; ++x) {
            const std::uint8_t* px = picture.bytes.data() + picture.offset(x, y);
            const float* v = stretched.data() + (y * W + x) * 3;
            ASSERT_EQ(px[0], DisplayImage::quantize8(v[2]));
            ASSERT_EQ(px[1], DisplayImage::quantize8(v[1]));
            ASSERT_EQ(px[2], DisplayImage::quantize8(v[0]));
            ASSERT_EQ(px[3], 255);
        }
    }
    // The colour space is a label here: the same samples tagged linearSRGB must give the same
    // bytes, and so must one thread instead of many. The comparison covers the padding bytes too.
    const auto serial = DisplayImage::displayImage(stretched, W, H, DisplayColorSpace::linearSRGB, Parallelism::single);
    EXPECT_EQ(serial.bytes, picture.bytes);
    EXPECT_EQ(serial.colorSpace, DisplayColorSpace::linearSRGB);
}

TEST(DisplayImage, FilePictureIsSixteenBitRGB) {
    // Sixteen-bit levels follow the same rounding: 0.5 / 65535 is the first value to reach 1, and
    // 0.5 * 65535 = 32767.5 becomes 32768.
    const std::vector<float> stretched = {1.0f, static_cast<float>(0.5 / 65535.0), -0.5f, notANumber, 2.0f, 0.5f};
    const auto picture = DisplayImage::cgImage(stretched, 2, 1, DisplayColorSpace::sRGB);
    // Two pixels of three 2-byte channels make 12 bytes, with no padding in this format.
    EXPECT_EQ(picture.bytesPerRow, 12);
    EXPECT_EQ(std::vector<std::uint16_t>(picture.samples.begin(), picture.samples.end()),
              (std::vector<std::uint16_t>{65535, 1, 0, 0, 65535, 32768}));
}

TEST(DisplayImage, PicturesThatCannotBeBuiltFail) {
    const std::vector<float> three(3, 0.5f);
    // Three floats hold one pixel, so 2 × 1 asks for more than there is. The pair -1 and -3 has a
    // positive product, so the sign of the product alone would not reveal it.
    for (const auto& [w, h] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {1, 0}, {2, 1}, {-1, -3}}) {
        try {
            DisplayImage::cgImage(three, w, h, DisplayColorSpace::sRGB);
            ADD_FAILURE() << w << "x" << h;
        } catch (const TIFFWriteError& error) {
            EXPECT_EQ(error.kind(), TIFFWriteError::Kind::cgImageFailed);
            EXPECT_STREQ(error.what(), "Failed to build CGImage");
        }
        EXPECT_THROW(DisplayImage::displayImage(three, w, h, DisplayColorSpace::sRGB, Parallelism::single),
                     TIFFWriteError);
    }
}

TEST(PreviewReadout, Constants) {
    EXPECT_EQ(PreviewReadout::histogramBins, 128);
    // Both limits lie half a 16-bit step from their end of the range, where the file encoding
    // starts to leave level 0 or to reach 65535.
    EXPECT_EQ(PreviewReadout::blackLimit, static_cast<float>(0.5 / 65535));
    EXPECT_EQ(PreviewReadout::whiteLimit, static_cast<float>(1 - 0.5 / 65535));
    EXPECT_NEAR(PreviewReadout::blackLimit, 7.6295109e-6f, 1e-12f);
    EXPECT_NEAR(PreviewReadout::whiteLimit, 0.99999237f, 1e-7f);
    EXPECT_EQ(PreviewReadout::blackClippingPaint, (std::array<float, 3>{0, 0, 1}));
}

TEST(PreviewReadout, ClippingAndPainting) {
    EXPECT_TRUE(PreviewReadout::isBlackClipped(0, 0, 7e-6f));
    EXPECT_FALSE(PreviewReadout::isBlackClipped(0, 0, 7.7e-6f));
    // White needs one channel at the limit, whereas black needs all three at their end. As a
    // float, 0.9999924 is the same number as whiteLimit, so this also fixes that the limit itself
    // counts as clipped.
    EXPECT_TRUE(PreviewReadout::isWhiteClipped(0.9999924f, 0, 0));
    EXPECT_FALSE(PreviewReadout::isWhiteClipped(0.99999f, 0, 0));

    // Four pixels: the first and the negative third are painted {0, 0, 1}. The second stays
    // because 7.7e-6 is above the black limit, the fourth because its first channel is bright.
    std::vector<float> pixels = {0, 0, 7e-6f, 0, 0, 7.7e-6f, -1, -1, -1, 0.5f, 0, 0};
    PreviewReadout::paintBlackClipping(pixels);
    EXPECT_EQ(pixels, (std::vector<float>{0, 0, 1, 0, 0, 7.7e-6f, 0, 0, 1, 0.5f, 0, 0}));

    // Painting goes by whole pixels, so the fourth float, which starts an incomplete pixel, is
    // left as it is, and two floats hold nothing to paint.
    std::vector<float> four = {0, 0, 0, 0};
    PreviewReadout::paintBlackClipping(four);
    EXPECT_EQ(four, (std::vector<float>{0, 0, 1, 0}));
    std::vector<float> two = {0, 0};
    PreviewReadout::paintBlackClipping(two);
    EXPECT_EQ(two, (std::vector<float>{0, 0}));
}

TEST(PreviewReadout, HistogramBins) {
    // A bin is value * 128 cut to a whole number: 0.99 gives 126.72 and so bin 126. At 1.0 the
    // product is 128, one past the end, and goes into the last bin, 127.
    const std::vector<std::pair<float, int>> cases = {{0.0f, 0},    {-2.0f, 0},        {notANumber, 0},   {1.0f / 128, 1},
                                                      {0.5f, 64},   {0.99f, 126},      {1.0f, 127}, {3.0f, 127},
                                                      {std::nextafter(1.0f / 128, 0.0f), 0}};
    for (const auto& [value, bin] : cases) EXPECT_EQ(PreviewReadout::histogramBin(value), bin) << value;
}
