#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>

#include "core/Error.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"

using namespace velnor;

TEST(ImageBuffer, EmptyAndIndexing) {
    ImageBuffer empty(0, 5);
    EXPECT_TRUE(empty.pixels.empty());
    EXPECT_TRUE(empty.luminance().empty());
    ImageBuffer img(4, 3);
    EXPECT_EQ(img.index(0, 0), 0);
    EXPECT_EQ(img.index(3, 2), 4 * 3 * 3 - 3);
}

TEST(ImageBuffer, IsGreyWhenEveryPixelHasEqualChannels) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> pixels;
        bool grey;
    };
    const Case cases[] = {
        {{0.1f, 0.1f, 0.1f, 0.5f, 0.5f, 0.5f}, true},
        {{0.1f, 0.1f, 0.1f, 0.5f, 0.5f, 0.5000001f}, false},
        {{0.1f, 0.2f, 0.1f, 0.5f, 0.5f, 0.5f}, false},
        // A mono picture's missing pixel is missing in all three channels.
        {{nan, nan, nan, 0.5f, 0.5f, 0.5f}, true},
        {{nan, 0.0f, 0.0f, 0.5f, 0.5f, 0.5f}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(ImageBuffer(2, 1, c.pixels).isGrey(), c.grey);
    EXPECT_TRUE(ImageBuffer(0, 0).isGrey());
}

TEST(ImageBuffer, CanCrop) {
    ImageBuffer img(10, 8);
    EXPECT_TRUE(img.canCrop(0, 0, 10, 8));
    EXPECT_FALSE(img.canCrop(0, 0, 0, 8));
    EXPECT_FALSE(img.canCrop(-1, 0, 5, 5));
    EXPECT_FALSE(img.canCrop(1, 0, 10, 8));
}

TEST(ImageBuffer, CroppedCopiesRows) {
    ImageBuffer img(4, 4);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<float>(i);
    auto c = img.cropped(1, 2, 2, 2);
    EXPECT_EQ(c.width, 2);
    EXPECT_EQ(c.pixels[0], img.pixels[img.index(1, 2)]);
    EXPECT_EQ(c.pixels[c.index(1, 1) + 2], img.pixels[img.index(2, 3) + 2]);
}

// Cutting a rectangle out of an image about to be dropped moves its rows where
// they are; the result is the copy's, wherever the rectangle lies.
TEST(ImageBuffer, CroppedInPlaceEqualsTheCopy) {
    ImageBuffer img(7, 5);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<float>(i) * 0.5f;
    struct Rect {
        std::int64_t x, y, w, h;
    };
    for (const Rect r : {Rect{0, 0, 7, 5}, Rect{0, 0, 3, 2}, Rect{2, 1, 4, 3}, Rect{6, 4, 1, 1}, Rect{1, 0, 6, 5}}) {
        const ImageBuffer copy = img.cropped(r.x, r.y, r.w, r.h);
        ImageBuffer moved = ImageBuffer(img).cropped(r.x, r.y, r.w, r.h);
        EXPECT_EQ(moved, copy) << r.x << "," << r.y << " " << r.w << "x" << r.h;
    }
    EXPECT_THROW(ImageBuffer(img).cropped(5, 0, 3, 1), PreconditionError);
}

TEST(ImageBuffer, DownsampleDropsRemainderAndAverages) {
    ImageBuffer img(10, 7);
    img.pixels[img.index(9, 0)] = 1000;  // column 9 ignored
    img.pixels[img.index(0, 6)] = 1000;  // row 6 ignored
    auto d = img.downsampled(3);
    EXPECT_EQ(d.width, 3);
    EXPECT_EQ(d.height, 2);
    for (float v : d.pixels) EXPECT_EQ(v, 0.0f);

    ImageBuffer two(2, 2);
    for (int i = 0; i < 4; ++i) two.pixels[i * 3] = static_cast<float>(i);
    EXPECT_FLOAT_EQ(two.downsampled(2).pixels[0], 1.5f);
    EXPECT_EQ(two.downsampled(1), two);
}

TEST(ImageBuffer, GreyLuminanceIsValue) {
    ImageBuffer img(1, 1, {0.4f, 0.4f, 0.4f});
    EXPECT_NEAR(img.luminance()[0], 0.4f, 1e-6);
}

// Images of 16 MiB and more are copied in slices side by side; the copy is the
// whole image, its own, and an assignment over a larger image takes its size.
TEST(ImageBuffer, LargeCopiesAreWholeAndIndependent) {
    ImageBuffer large(1501, 1003);  // 17.2 MiB, not a whole number of slices
    for (std::size_t i = 0; i < large.pixels.size(); ++i) large.pixels[i] = static_cast<float>(i % 9973) - 17.5f;
    ImageBuffer copy(large);
    EXPECT_EQ(copy, large);
    copy.pixels.back() = 1e9f;
    EXPECT_NE(copy.pixels.back(), large.pixels.back());

    ImageBuffer assigned(2000, 2000);
    assigned = large;
    EXPECT_EQ(assigned, large);
    ImageBuffer small(3, 2);
    small.pixels[4] = 2.0f;
    assigned = small;
    EXPECT_EQ(assigned, small);
    const ImageBuffer& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned, small);
}

// New samples are zeros whatever the size (arrays of 16 MiB and more are
// mapped afresh, smaller ones come from the heap), also where freed memory
// is handed out again and where an array grows past its capacity.
TEST(ImageBuffer, NewSamplesAreZerosAtEverySize) {
    const auto zeros = [](const Samples& s) { return std::all_of(s.begin(), s.end(), [](float v) { return v == 0.0f; }); };
    for (const std::size_t n : {std::size_t{0}, std::size_t{7}, std::size_t{1} << 20, std::size_t{5} << 20}) {
        for (int round = 0; round < 2; ++round) {
            Samples s(n);
            ASSERT_EQ(s.size(), n);
            EXPECT_TRUE(zeros(s)) << n << " samples, round " << round;
            std::fill(s.begin(), s.end(), 3.5f);  // freed written, for the next round to get back
        }
    }
    Samples grown(100, 2.0f);
    grown.resize(std::size_t{5} << 20);
    EXPECT_TRUE(std::all_of(grown.begin(), grown.begin() + 100, [](float v) { return v == 2.0f; }));
    EXPECT_TRUE(std::all_of(grown.begin() + 100, grown.end(), [](float v) { return v == 0.0f; }));
    const ImageBuffer large(1501, 1003);
    EXPECT_TRUE(zeros(large.pixels));
    EXPECT_EQ(zeroedFloats(std::size_t{5} << 20), Samples(std::size_t{5} << 20));
}

// A frame lane with more frames to come gets the large blocks it freed back
// for its next frame, cleared again; on its last frame it keeps none.
TEST(ImageBuffer, ALaneGetsItsFreedBlocksBackAsZeros) {
    std::thread lane([] {
        for (const std::size_t n : {std::size_t{3} << 20, std::size_t{6} << 20}) {
            SCOPED_TRACE(n);
            const float* first = nullptr;
            {
                const ParallelRows::LaneAtWork atWork(true);
                Samples s(n);
                first = s.data();
                std::fill(s.begin(), s.end(), 3.5f);
            }
            {
                const ParallelRows::LaneAtWork atWork(false);
                Samples again(n);
                EXPECT_EQ(again.data(), first) << "the lane's freed block was not handed back";
                EXPECT_TRUE(std::all_of(again.begin(), again.end(), [](float v) { return v == 0.0f; }));
                std::fill(again.begin(), again.end(), 3.5f);
            }
            {
                const ParallelRows::LaneAtWork atWork(true);
                Samples fresh(n);
                EXPECT_TRUE(std::all_of(fresh.begin(), fresh.end(), [](float v) { return v == 0.0f; }));
            }
            releaseKeptBlocks();
        }
    });
    lane.join();
}

namespace {

/// Whether the page at `p` is still mapped in this process.
bool isMapped(const void* p) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) / page * page);
    return ::msync(start, page, MS_ASYNC) == 0;
}

}  // namespace

// Near the end of a pass the lanes take turns: one waits while another starts
// the next frame. The blocks one lane freed go to the next, cleared again,
// and once no lane has more to come they go back to the system.
TEST(ImageBuffer, LanesTakingTurnsGetEachOthersFreedBlocks) {
    const std::size_t n = std::size_t{6} << 20;
    const float* freed = nullptr;
    std::thread([&] {
        const ParallelRows::LaneAtWork atWork(true);
        Samples s(n);
        freed = s.data();
        std::fill(s.begin(), s.end(), 2.5f);
    }).join();
    EXPECT_TRUE(isMapped(freed)) << "the block went back to the system with its lane";
    std::thread([&] {
        const ParallelRows::LaneAtWork atWork(true);
        Samples again(n);
        EXPECT_EQ(again.data(), freed) << "the other lane's freed block was not handed on";
        EXPECT_TRUE(std::all_of(again.begin(), again.end(), [](float v) { return v == 0.0f; }));
    }).join();
    releaseKeptBlocks();
    EXPECT_FALSE(isMapped(freed)) << "a block was kept with no lane at work";
}

// A buffer its owner keeps for reuse itself (the sky match's spare lists)
// goes back to the system once freed, even on a lane with more to come:
// kept for the lanes as well, it would be held twice.
TEST(ImageBuffer, AnOwnScratchBlockIsNotKeptForTheLanes) {
    const std::size_t n = std::size_t{6} << 20;
    const void* freed = nullptr;
    std::thread([&] {
        const ParallelRows::LaneAtWork atWork(true);
        std::vector<double, UnwrittenAllocator<double, OwnScratchMemory>> lists(n / sizeof(double));
        std::fill(lists.begin(), lists.end(), 2.5);
        freed = lists.data();
    }).join();
    EXPECT_FALSE(isMapped(freed)) << "the block was kept for the lanes";
    releaseKeptBlocks();
}

// A lane held back for room leaves one block of each length for each lane
// the window lets work: of two alike, the one freed last stays.
TEST(ImageBuffer, BlocksKeptForTheWorkingLanesAreOneOfEachLength) {
    const std::size_t n = std::size_t{6} << 20;
    const float* older = nullptr;
    const float* newer = nullptr;
    std::thread([&] {
        const ParallelRows::LaneAtWork atWork(true);
        Samples a(n), b(n);
        older = a.data();
        newer = b.data();
        a = Samples();
        b = Samples();
    }).join();
    releaseKeptBlocksBeyond(1);
    EXPECT_TRUE(isMapped(newer));
    EXPECT_FALSE(isMapped(older)) << "a second block of the same length was kept";
    releaseKeptBlocks();
    EXPECT_FALSE(isMapped(newer));
}

// Between two passes the blocks the first pass's lanes freed stay kept, and
// work on any thread (the steps between the passes, the next pass's first
// frames) takes them, cleared again; once the hold ends with no lane at
// work they go back to the system.
TEST(ImageBuffer, BlocksFreedInOnePassServeTheNextOnAnyThread) {
    const std::size_t n = std::size_t{6} << 20;
    const float* freed = nullptr;
    {
        BlocksKeptBetweenPasses held(2);
        std::thread([&] {
            const ParallelRows::LaneAtWork atWork(false);
            Samples s(n);
            freed = s.data();
            std::fill(s.begin(), s.end(), 2.5f);
        }).join();
        EXPECT_TRUE(isMapped(freed)) << "the block went back to the system with the pass's last lane";
        const float* again = nullptr;
        {
            Samples s(n);
            again = s.data();
            EXPECT_EQ(again, freed) << "work between the passes did not get the kept block";
            EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](float v) { return v == 0.0f; }));
        }
        EXPECT_TRUE(isMapped(again)) << "a block freed off the lanes was not kept";
        held.end();
        EXPECT_FALSE(isMapped(again)) << "the hold ended but its blocks stayed";
    }
    Samples after(n);
    std::fill(after.begin(), after.end(), 1.0f);
    const float* last = after.data();
    after = Samples();
    EXPECT_FALSE(isMapped(last)) << "a block was kept with no lane at work and no hold";
}

// A hold narrowed to fewer lanes gives back the blocks beyond them, those
// freed first, and keeps the rest until it ends.
TEST(ImageBuffer, ANarrowedHoldKeepsBlocksForItsLanesOnly) {
    const std::size_t n = std::size_t{6} << 20;
    BlocksKeptBetweenPasses held(2);
    const float* older = nullptr;
    const float* newer = nullptr;
    {
        Samples a(n), b(n);
        std::fill(a.begin(), a.end(), 1.0f);
        std::fill(b.begin(), b.end(), 1.0f);
        older = a.data();
        newer = b.data();
        a = Samples();
        b = Samples();
    }
    EXPECT_TRUE(isMapped(older) && isMapped(newer)) << "a hold of two lanes did not keep two blocks";
    held.narrow(1);
    EXPECT_TRUE(isMapped(newer));
    EXPECT_FALSE(isMapped(older)) << "a block beyond the narrowed hold was kept";
    held.narrow(3);
    held.end();
    EXPECT_FALSE(isMapped(newer)) << "the hold ended but its block stayed";
}
