/*
 * Writes small pictures through PSDWriter::writeLayered into a temporary directory, then checks
 * the byte layout, the sample conversion, the refusals and what ImageMagick reads back. The three
 * buffers hold interleaved RGB floats, 3 × width × height values each, while the file stores whole
 * colour planes. The byte checks load the file into a string and pick out big-endian fields by
 * offset, counted from the start or, for the merged samples, back from the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "core/image/ColorProfiles.hpp"
#include "core/image/PSDWriter.hpp"
#include "tests/support/TempDir.hpp"

using namespace velnor;

namespace {

// Each char passes through uint8_t first: where char is signed, a byte such as 0xFF would
// otherwise widen to 0xFFFFFFFF and swamp the other bytes. The caller keeps at + 3 inside the
// string.
std::uint32_t be32(const std::string& b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}
std::uint16_t be16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>((std::uint8_t(b[at]) << 8) | std::uint8_t(b[at + 1]));
}

}  // namespace

TEST(PSDWriter, LayoutOfEvenAndOddCanvases) {
    test::TempDir dir;
    const std::size_t L = ColorProfiles::sRGB().size();
    // The profile takes up an even number of bytes in the file, while the length field at 42 keeps
    // the unpadded L.
    const std::size_t P = L + L % 2;
    struct Case { std::int64_t w, h; std::uint32_t A; std::size_t Z; };
    for (auto c : {Case{2, 2, 308, 0}, Case{3, 1, 292, 2}}) {
        const std::int64_t n = c.w * c.h;
        std::vector<float> combined(3 * n, 0.25f), starless(3 * n, 0.5f), stars(3 * n, 1.0f);
        const auto path = dir / "x.psd";
        PSDWriter().writeLayered(combined, starless, stars, c.w, c.h, path);
        const std::string b = test::readFile(path);
        // The 72 fixed bytes are 46 before the profile, 24 between it and the layer data, and 2
        // for the compression word. Three 16-bit planes add 6 bytes per pixel: 24 for 2 x 2, 18
        // for 3 x 1.
        ASSERT_EQ(b.size(), 72 + P + c.A + 6 * n) << c.w;
        EXPECT_EQ(b.substr(0, 4), "8BPS");
        EXPECT_EQ(be32(b, 14), c.h);
        EXPECT_EQ(be32(b, 18), c.w);
        EXPECT_EQ(be16(b, 22), 16);
        EXPECT_EQ(be32(b, 30), P + 12);
        EXPECT_EQ(be16(b, 38), 1039);
        EXPECT_EQ(be32(b, 42), L);
        const std::size_t M = 46 + P;
        EXPECT_EQ(be32(b, M), c.A + 20);
        EXPECT_EQ(b.substr(M + 16, 4), "Lr16");
        EXPECT_EQ(be32(b, M + 20), c.A);
        EXPECT_EQ(be16(b, M + 24), 3);
        // third layer record (after 72 + 72 bytes) blends in Linear Dodge and is named Stars
        const std::size_t third = M + 26 + 144;
        EXPECT_EQ(b.substr(third + 40, 4), "lddg");
        EXPECT_EQ(b.substr(third + 61, 5), "Stars");
        // merged image: compression 0 then red plane of the combined picture (0.25 → 16384)
        const std::size_t merged = M + 24 + c.A;
        EXPECT_EQ(be16(b, merged), 0);
        EXPECT_EQ(be16(b, merged + 2), 16384);
    }
}

TEST(PSDWriter, SampleConversion) {
    test::TempDir dir;
    // Pixel 0 is (-0.1, 0, 0.5) and pixel 1 is (1, 2, NaN), so the red plane holds -0.1 and 1,
    // green 0 and 2, blue 0.5 and NaN.
    std::vector<float> combined = {-0.1f, 0.0f, 0.5f, 1.0f, 2.0f, std::nanf("")};
    PSDWriter().writeLayered(combined, combined, combined, 2, 1, dir / "s.psd");
    const std::string b = test::readFile(dir / "s.psd");
    const std::size_t n = 2;
    const std::size_t merged = b.size() - 6 * n;
    // planes: red (pixels 0, 1), green, blue
    EXPECT_EQ(be16(b, merged + 0), 0);      // -0.1
    EXPECT_EQ(be16(b, merged + 2), 65535);  // 1.0
    EXPECT_EQ(be16(b, merged + 4), 0);      // 0
    EXPECT_EQ(be16(b, merged + 6), 65535);  // 2
    // 0.5 × 65535 = 32767.5, which rounds up.
    EXPECT_EQ(be16(b, merged + 8), 32768);  // 0.5
    EXPECT_EQ(be16(b, merged + 10), 0);     // NaN
}

TEST(PSDWriter, ChecksComeBeforeAnyFile) {
    test::TempDir dir;
    std::vector<float> ok(12, 0.1f), shortOne(11, 0.1f);
    try {
        PSDWriter().writeLayered(ok, ok, shortOne, 2, 2, dir / "m.psd");
        FAIL();
    } catch (const PSDWriteError& e) {
        EXPECT_STREQ(e.what(),
                     "PSD layer buffers do not match the canvas size: expected 12 values, got 12 (combined), 12 (starless), "
                     "11 (stars)");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "m.psd"));
    try {
        // Twelve values do not fit this canvas either, so the message expected below shows that
        // the canvas limit is checked before the buffer lengths.
        PSDWriter().writeLayered(ok, ok, ok, 30001, 1, dir / "m.psd");
        FAIL();
    } catch (const PSDWriteError& e) {
        EXPECT_STREQ(e.what(), "The image (30001 x 1) is too large for a PSD file");
    }
    EXPECT_THROW(PSDWriter().writeLayered(ok, ok, ok, 2, 2, dir / "missing" / "m.psd"), PSDWriteError);
    // Also shows that the failed write did not create the absent folder.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(PSDWriter, ImageMagickReadsMergedImageAndLayers) {
    if (std::system("test -x /usr/bin/identify") != 0) GTEST_SKIP() << "ImageMagick is not installed";
    test::TempDir dir;
    std::vector<float> a(3 * 12, 0.2f), b(3 * 12, 0.4f), c(3 * 12, 0.6f);
    PSDWriter().writeLayered(a, b, c, 4, 3, dir / "l.psd");
    const std::string command = "/usr/bin/identify -format '%w %h %z\\n' '" + (dir / "l.psd").string() + "' > '" +
                                (dir / "out.txt").string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // One line for the merged picture and one for each of the three layers.
    EXPECT_EQ(test::readFile(dir / "out.txt"), "4 3 16\n4 3 16\n4 3 16\n4 3 16\n");
}
