#include "core/stars/PackedFrame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/Error.hpp"

namespace velnor {
namespace {

using Kernels = PackedFrame::Kernels;

std::uint32_t bitsOf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

float fromBits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

// The float whose order-keeping key is `key`: keys count up through the
// negative floats, −0, +0 and the positive floats.
float fromKey(std::uint32_t key) { return fromBits((key & 0x8000'0000u) ? (key & 0x7fff'ffffu) : ~key); }

// Every row unpacked, with both kernel forms, gives back `samples` bit for bit.
void expectRoundTrip(const std::vector<float>& samples, std::int64_t width, std::int64_t height, int perPixel) {
    for (const Kernels packing : {Kernels::best, Kernels::plain}) {
        const PackedFrame frame = PackedFrame::pack(samples, width, height, perPixel, packing);
        ASSERT_EQ(frame.width(), width);
        ASSERT_EQ(frame.height(), height);
        ASSERT_EQ(frame.samplesPerPixel(), perPixel);
        for (const Kernels unpacking : {Kernels::best, Kernels::plain}) {
            std::vector<float> row(static_cast<std::size_t>(width * perPixel), -1.0f);
            for (std::int64_t y = 0; y < height; ++y) {
                frame.unpackRow(y, row.data(), unpacking);
                for (std::int64_t i = 0; i < width * perPixel; ++i) {
                    const float expected = samples[static_cast<std::size_t>(y * width * perPixel + i)];
                    ASSERT_EQ(bitsOf(row[static_cast<std::size_t>(i)]), bitsOf(expected))
                        << "row " << y << " sample " << i << " packed " << static_cast<int>(packing) << " unpacked "
                        << static_cast<int>(unpacking);
                }
            }
        }
    }
}

TEST(PackedFrame, EveryRunWidthComesBackBitForBit) {
    // One row per width 0 to 32: each run of a row spans exactly that many
    // bits (its lowest and highest keys are set), from a random key up. A
    // row is 4 runs and a short run of 7, one or three samples a pixel.
    std::mt19937 rng(17);
    for (const int perPixel : {1, 3}) {
        const std::int64_t width = 4 * PackedFrame::runLength + 7, height = 33;
        std::vector<float> samples(static_cast<std::size_t>(width * height * perPixel));
        for (std::int64_t y = 0; y < height; ++y) {
            const int bits = static_cast<int>(y);
            const std::uint64_t span = (std::uint64_t{1} << bits) - 1;
            for (int c = 0; c < perPixel; ++c)
                for (std::int64_t x0 = 0; x0 < width; x0 += PackedFrame::runLength) {
                    const std::uint32_t lowest = static_cast<std::uint32_t>(
                        std::uniform_int_distribution<std::uint64_t>(0, 0xffff'ffffull - span)(rng));
                    const std::int64_t n = std::min<std::int64_t>(PackedFrame::runLength, width - x0);
                    for (std::int64_t k = 0; k < n; ++k) {
                        std::uint64_t distance = std::uniform_int_distribution<std::uint64_t>(0, span)(rng);
                        if (k == 0) distance = 0;
                        if (k == n - 1) distance = span;
                        samples[static_cast<std::size_t>((y * width + x0 + k) * perPixel + c)] =
                            fromKey(static_cast<std::uint32_t>(lowest + distance));
                    }
                }
        }
        expectRoundTrip(samples, width, height, perPixel);
    }
}

TEST(PackedFrame, SpecialValuesAndSignsComeBackBitForBit) {
    const float specials[] = {0.0f,
                              -0.0f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              fromBits(0xffc0'1234u),  // a negative NaN with a payload
                              fromBits(0x7f80'0001u),  // a signalling NaN
                              std::numeric_limits<float>::denorm_min(),
                              -std::numeric_limits<float>::denorm_min(),
                              std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::lowest(),
                              1e-3f,
                              -1e-3f};
    std::mt19937 rng(5);
    std::normal_distribution<float> sky(1000.0f, 30.0f);
    const std::int64_t width = 97, height = 6;
    for (const int perPixel : {1, 3}) {
        std::vector<float> samples(static_cast<std::size_t>(width * height * perPixel));
        for (auto& v : samples) v = sky(rng);
        // Specials scattered among sky samples, and one whole run of each.
        for (std::size_t i = 0; i < samples.size(); i += 11) samples[i] = specials[(i / 11) % std::size(specials)];
        for (std::int64_t x = 0; x < 32 * perPixel; ++x)
            samples[static_cast<std::size_t>(2 * width * perPixel + x)] = specials[static_cast<std::size_t>(x) / perPixel % std::size(specials)];
        expectRoundTrip(samples, width, height, perPixel);
    }
}

TEST(PackedFrame, SkySamplesTakeAboutTwoThirdsOfTheirRoom) {
    // 16-bit counts of a sky with its noise, scaled and offset as a matched
    // frame is: about 21 bits a sample, plus each run's five bytes.
    std::mt19937 rng(3);
    std::normal_distribution<float> sky(1200.0f, 35.0f);
    const std::int64_t width = 640, height = 40;
    std::vector<float> samples(static_cast<std::size_t>(width * height));
    for (auto& v : samples) v = std::round(sky(rng)) * 0.9731f + 12.5f;
    const PackedFrame frame = PackedFrame::pack(samples, width, height, 1);
    const double raw = static_cast<double>(samples.size()) * 4;
    EXPECT_LT(static_cast<double>(frame.bytes()), 0.75 * raw);
    EXPECT_GT(static_cast<double>(frame.bytes()), 0.5 * raw);
    expectRoundTrip(samples, width, height, 1);

    // A constant frame keeps only its runs' headers.
    const std::vector<float> flat(static_cast<std::size_t>(width * height), 0.25f);
    EXPECT_LT(PackedFrame::pack(flat, width, height, 1).bytes(), static_cast<std::int64_t>(flat.size()));
    expectRoundTrip(flat, width, height, 1);
}

TEST(PackedFrame, RefusesSizesThatDisagreeAndRowsOutside) {
    const std::vector<float> samples(12, 1.0f);
    EXPECT_THROW(PackedFrame::pack(samples, 5, 2, 1), PreconditionError);
    EXPECT_THROW(PackedFrame::pack(samples, 2, 2, 2), PreconditionError);
    EXPECT_THROW(PackedFrame::pack(samples, 2, 3, 3), PreconditionError);
    const PackedFrame frame = PackedFrame::pack(samples, 4, 3, 1);
    std::vector<float> row(4);
    EXPECT_THROW(frame.unpackRow(3, row.data()), PreconditionError);
    EXPECT_THROW(frame.unpackRow(-1, row.data()), PreconditionError);
    // An empty frame packs and holds nothing but its row index.
    const PackedFrame empty = PackedFrame::pack({}, 0, 0, 3);
    EXPECT_EQ(empty.height(), 0);
}

}  // namespace
}  // namespace velnor
