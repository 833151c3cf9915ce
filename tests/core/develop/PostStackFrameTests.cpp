/*
 * Checks the geometry of the development pipeline without running an outside program. A picture
 * goes through prepare, which turns it, then toolInput, which cuts out the crop plus a margin, and
 * finally crop, which trims the finished layers to the crop itself. Crops are given in the
 * coordinates of the turned picture, and a region records where the layers lie in it. Synthetic
 * pictures encode position in their samples, so a wrong offset shows up as a wrong number.
 */
#include "core/develop/PostStackPipeline.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace velnor {
namespace {

ToolSelection noTools() {
    return ToolSelection(StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator, std::nullopt, std::nullopt,
                         std::nullopt);
}

struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The callback captures this object, so declare the log before the pipeline that uses it. The
    // lock allows lines to come from other threads.
    PostStackPipeline::Log sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
    }
};

// Each sample tells its pixel and channel: (x, y, c) → x + 1000 y + 0.25 c (+ shift).
ImageBuffer coded(std::int64_t w, std::int64_t h, float shift = 0) {
    ImageBuffer image(w, h);
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) image.pixels[image.index(x, y) + c] = x + 1000.0f * y + 0.25f * c + shift;
    return image;
}

// Returns the message of the expected error. A body that does not throw is recorded as a failure,
// and an exception of another type passes through to the test.
std::string invalidCropMessage(const std::function<void()>& body) {
    try {
        body();
    } catch (const PostStackError& e) {
        EXPECT_EQ(e.kind(), PostStackError::Kind::invalidCrop);
        return e.what();
    }
    ADD_FAILURE() << "no invalidCrop";
    return {};
}

TEST(PostStackFrame, ToolRegions) {
    constexpr auto big = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::optional<CropRect> crop;
        std::optional<CropRect> region;  // none: fails with invalidCrop
        bool whole;
    };
    // The crop grows by 64 pixels on each side and is then cut to the picture. For 100,50,200,100
    // the left edge is 36, the top stops at 0, the right edge is 364 and the bottom 214, giving
    // 36,0,328,214. The rows with huge numbers make sure that adding position and size cannot wrap
    // round into a crop that seems to fit.
    const Case cases[] = {
        {std::nullopt, CropRect{0, 0, 1000, 800}, true},
        {CropRect{100, 50, 200, 100}, CropRect{36, 0, 328, 214}, false},
        {CropRect{40, 30, 900, 750}, CropRect{0, 0, 1000, 800}, true},
        {CropRect{64, 64, 10, 10}, CropRect{0, 0, 138, 138}, false},
        {CropRect{65, 65, 10, 10}, CropRect{1, 1, 138, 138}, false},
        {CropRect{800, 790, 200, 10}, CropRect{736, 726, 264, 74}, false},  // touches the right and bottom edges
        {CropRect{801, 0, 200, 10}, std::nullopt, false},
        {CropRect{0, 791, 10, 10}, std::nullopt, false},
        {CropRect{0, 0, 0, 10}, std::nullopt, false},
        {CropRect{0, 0, 10, 0}, std::nullopt, false},
        {CropRect{-1, 0, 10, 10}, std::nullopt, false},
        {CropRect{big, big, big, big}, std::nullopt, false},
        {CropRect{10, 10, big, big}, std::nullopt, false},
        {CropRect{std::numeric_limits<std::int64_t>::min(), 0, big, 10}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        if (!c.region) {
            EXPECT_THROW(PostStackPipeline::buildRegion(c.crop, 1000, 800), PostStackError);
            EXPECT_THROW(PostStackPipeline::layersRegion(c.crop, 1000, 800), PostStackError);
            continue;
        }
        EXPECT_EQ(PostStackPipeline::buildRegion(c.crop, 1000, 800), *c.region);
        const auto layers = PostStackPipeline::layersRegion(c.crop, 1000, 800);
        // When the grown crop fills the whole picture, no region is reported even though a crop
        // was asked for, as in the 40,30,900,750 row.
        EXPECT_EQ(layers.has_value(), !c.whole);
        if (layers) {
            EXPECT_EQ(*layers, *c.region);
        }
    }
    EXPECT_EQ(invalidCropMessage([] { PostStackPipeline::buildRegion(CropRect{0, 0, 0, 10}, 1000, 800); }),
              "--crop 0,0,0,10 does not fit image 1000x800");
    EXPECT_EQ(invalidCropMessage([] { PostStackPipeline::buildRegion(CropRect{-5, 3, 20, 7}, 40, 30); }),
              "--crop -5,3,20,7 does not fit image 40x30");
}

TEST(PostStackFrame, RegionCovers) {
    const CropRect r{36, 0, 328, 214};
    struct Case {
        std::optional<CropRect> region, crop;
        bool covers;
    };
    // The region ends at 36 + 328 = 364 across and 214 down. A crop from 100 may be 264 wide but
    // not 265, and one from 50 may be 164 high but not 165. No region stands for the whole picture
    // and covers whatever is asked, while a region never covers a missing crop, which means the
    // whole picture.
    const Case cases[] = {
        {std::nullopt, std::nullopt, true},
        {std::nullopt, CropRect{5, 5, 0, 0}, true},
        {r, std::nullopt, false},
        {r, r, true},
        {r, CropRect{100, 50, 200, 100}, true},
        {r, CropRect{35, 50, 10, 10}, false},
        {r, CropRect{100, 50, 265, 10}, false},
        {r, CropRect{100, 50, 264, 164}, true},
        {r, CropRect{100, 50, 264, 165}, false},
        {r, CropRect{100, 50, 0, 10}, false},
        {r, CropRect{100, 50, 10, -1}, false},
        {r, CropRect{std::numeric_limits<std::int64_t>::max(), 50, std::numeric_limits<std::int64_t>::max(), 10}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PostStackPipeline::region(c.region, c.crop), c.covers);
        // One-pixel images suffice, as the answer must come from the region and not from the pixel
        // sizes.
        const PostStackPipeline::Layers layers(ImageBuffer(1, 1), std::nullopt, ImageBuffer(1, 1), c.region);
        EXPECT_EQ(layers.covers(c.crop), c.covers);
    }
}

TEST(PostStackFrame, PrepareTurnsThePixels) {
    const PostStackPipeline pipeline(std::nullopt, noTools(), {});
    // Unequal sides, so a turn that forgets to swap width and height is caught.
    const std::int64_t W = 5, H = 3;
    const ImageBuffer master = coded(W, H);
    for (QuarterTurn turn : QuarterTurns::all) {
        Recipe recipe;
        recipe.rotation = turn;
        const ImageBuffer out = pipeline.prepare(master, recipe);
        const bool swaps = QuarterTurns::swapsSides(turn);
        ASSERT_EQ(out.width, swaps ? H : W);
        ASSERT_EQ(out.height, swaps ? W : H);
        for (std::int64_t y = 0; y < H; ++y)
            for (std::int64_t x = 0; x < W; ++x) {
                std::int64_t nx = x, ny = y;
                // Clockwise, the top left pixel (0,0) lands at (2,0), the top right of a picture 3
                // wide and 5 high.
                if (turn == QuarterTurn::clockwise) nx = H - 1 - y, ny = x;
                if (turn == QuarterTurn::half) nx = W - 1 - x, ny = H - 1 - y;
                if (turn == QuarterTurn::counterclockwise) nx = y, ny = W - 1 - x;
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(out.pixels[out.index(nx, ny) + c], master.pixels[master.index(x, y) + c]);
            }
    }
    Recipe cw, ccw;
    cw.rotation = QuarterTurn::clockwise;
    ccw.rotation = QuarterTurn::counterclockwise;
    // The two quarter turns undo each other without changing a sample.
    EXPECT_EQ(pipeline.prepare(pipeline.prepare(master, cw), ccw), master);
}

TEST(PostStackFrame, UprightAndWholePicturesKeepTheirPixels) {
    const PostStackPipeline pipeline(std::nullopt, noTools(), {});
    ImageBuffer master = coded(50, 40);
    // Remembers the buffer's address: a moved picture that needs no turn and no cut must come back
    // in the same memory, not as a copy.
    const float* storage = master.pixels.data();
    ImageBuffer prepared = pipeline.prepare(std::move(master), Recipe());
    EXPECT_EQ(prepared.pixels.data(), storage);

    Recipe recipe;
    recipe.crop = CropRect{10, 10, 20, 20};  // grown by the margin it reaches every edge
    auto [input, region] = pipeline.toolInput(std::move(prepared), recipe);
    EXPECT_FALSE(region);
    EXPECT_EQ(input.pixels.data(), storage);
}

TEST(PostStackFrame, CropThatFitsOnlyBeforeTurning) {
    const PostStackPipeline pipeline(std::nullopt, noTools(), {});
    Recipe recipe;
    recipe.crop = CropRect{0, 0, 8, 2};
    EXPECT_NO_THROW(pipeline.prepare(coded(10, 4), recipe));
    // Once turned, the picture is 4 wide and 10 high, so a crop 8 wide no longer fits. The crop is
    // therefore checked after the turn.
    recipe.rotation = QuarterTurn::clockwise;
    EXPECT_EQ(invalidCropMessage([&] { pipeline.prepare(coded(10, 4), recipe); }),
              "--crop 0,0,8,2 does not fit image 4x10");
    EXPECT_EQ(invalidCropMessage([&] { pipeline.toolInput(coded(4, 10), recipe); }),
              "--crop 0,0,8,2 does not fit image 4x10");
}

TEST(PostStackFrame, RegionToLayersToCrop) {
    LogLines log;
    const PostStackPipeline pipeline(std::nullopt, noTools(), log.sink());
    Recipe recipe;
    recipe.crop = CropRect{100, 50, 200, 100};
    const ImageBuffer master = pipeline.prepare(coded(1000, 800), recipe);
    auto [input, region] = pipeline.toolInput(master, recipe);
    ASSERT_EQ(region, (CropRect{36, 0, 328, 214}));
    ASSERT_EQ(input.width, 328);
    ASSERT_EQ(input.height, 214);
    EXPECT_EQ(input, master.cropped(36, 0, 328, 214));
    EXPECT_TRUE(log.lines.empty());

    // Three layers that differ, so a mix-up shows.
    ImageBuffer stars = input;
    // Half the channel step, so a shifted layer matches neither the others nor a neighbouring
    // channel.
    for (float& v : stars.pixels) v += 0.125f;
    ImageBuffer stats = input;
    for (float& v : stats.pixels) v -= 0.125f;
    PostStackPipeline::Layers layers(input, stars, stats, region);
    EXPECT_TRUE(layers.covers(recipe.crop));

    // The layers begin at 36,0 in the picture, so the crop at 100,50 is cut from their pixels at
    // 100 - 36 = 64 and 50 - 0 = 50.
    const PostStackPipeline::Layers cut = pipeline.crop(layers, recipe);
    // The region stays in picture coordinates after the cut, and so does the logged position. That
    // is what lets the same crop be applied again below.
    EXPECT_EQ(cut.region, recipe.crop);
    EXPECT_EQ(cut.base, master.cropped(100, 50, 200, 100));
    EXPECT_EQ(cut.base, input.cropped(64, 50, 200, 100));
    ASSERT_TRUE(cut.stars);
    EXPECT_EQ(*cut.stars, stars.cropped(64, 50, 200, 100));
    EXPECT_EQ(cut.statsSource, stats.cropped(64, 50, 200, 100));
    EXPECT_EQ(log.lines, std::vector<std::string>{"Cropped 200x100 at (100,50)"});

    // The same crop again on the cut layers is a no-op cut of the whole.
    const PostStackPipeline::Layers again = pipeline.crop(cut, recipe);
    EXPECT_EQ(again, cut);

    // A crop outside the kept layers names the layers' size.
    Recipe wider = recipe;
    // Starts at 20, left of the layers' edge at 36, although it would fit the full picture.
    wider.crop = CropRect{20, 50, 200, 100};
    EXPECT_FALSE(layers.covers(wider.crop));
    EXPECT_EQ(invalidCropMessage([&] { pipeline.crop(layers, wider); }), "--crop 20,50,200,100 does not fit image 328x214");
    // Subtracting the region's 36 from the smallest integer would overflow, so this has to be
    // refused and not wrapped.
    wider.crop = CropRect{std::numeric_limits<std::int64_t>::min(), 50, 200, 100};
    EXPECT_THROW(pipeline.crop(layers, wider), PostStackError);
    EXPECT_EQ(log.lines.size(), 2u);  // the first crop and the repeat, not the failures
}

TEST(PostStackFrame, NoCropLeavesEverythingAlone) {
    LogLines log;
    const PostStackPipeline pipeline(std::nullopt, noTools(), log.sink());
    const ImageBuffer master = coded(30, 20);
    auto [input, region] = pipeline.toolInput(master, Recipe());
    EXPECT_FALSE(region);
    EXPECT_EQ(input, master);
    const PostStackPipeline::Layers layers(master, std::nullopt, coded(30, 20, 1));
    EXPECT_EQ(pipeline.crop(layers, Recipe()), layers);
    EXPECT_TRUE(log.lines.empty());

    // Layers without a region take the crop in their own pixels.
    Recipe recipe;
    recipe.crop = CropRect{3, 4, 5, 6};
    // With no region the layers start at 0,0, so the crop's numbers are used as they are.
    const PostStackPipeline::Layers cut = pipeline.crop(layers, recipe);
    EXPECT_EQ(cut.base, master.cropped(3, 4, 5, 6));
    EXPECT_FALSE(cut.stars);
    EXPECT_EQ(cut.region, recipe.crop);
}

TEST(PostStackFrame, EveryStageStopsWhenCancelled) {
    int asked = 0;
    const PostStackPipeline pipeline(std::nullopt, noTools(), {}, [&] {
        ++asked;
        return true;
    });
    Recipe recipe;
    recipe.crop = CropRect{0, 0, 0, 0};  // would fail, but cancellation comes first
    const PostStackPipeline::Layers layers(coded(4, 4), std::nullopt, coded(4, 4));
    EXPECT_THROW(pipeline.prepare(coded(4, 4), recipe), CancellationError);
    EXPECT_THROW(pipeline.toolInput(coded(4, 4), recipe), CancellationError);
    EXPECT_THROW(pipeline.crop(layers, recipe), CancellationError);
    // One question for each of the three stages. The count is read before the token below is
    // consulted.
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(pipeline.cancellationToken().isCancelled());
    // A pipeline given no cancel callback counts as not cancelled.
    EXPECT_FALSE(PostStackPipeline(std::nullopt, noTools(), {}).cancellationToken().isCancelled());
}

}  // namespace
}  // namespace velnor
