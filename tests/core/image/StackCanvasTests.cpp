/*
 * Checks quarter turns and the stacking canvas against hand-worked numbers and against laws that
 * must hold between functions. The turn tests go from raw angles to sizes and rectangles and then
 * to pixels, so that turned, rect and followed are shown to describe the same turn. The canvas
 * tests first fix how a set of transforms moves the origin, then compare warp and inCrop with the
 * plain transform applied to shifted points. Random transforms come from a generator with a fixed
 * seed, so a failing trial can be repeated.
 */
#include "core/image/StackCanvas.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace velnor {
namespace {

using QuarterTurns::followed;

TEST(QuarterTurn, RawValues) {
    for (QuarterTurn t : QuarterTurns::all) EXPECT_EQ(QuarterTurns::fromRawValue(QuarterTurns::rawValue(t)), t);
    EXPECT_EQ(QuarterTurns::fromRawValue(270), QuarterTurn::counterclockwise);
    // Raw values are not reduced modulo 360: 360 is refused rather than read as upright, and -90
    // rather than read as 270.
    for (long long bad : {45LL, -90LL, 360LL, 1LL}) EXPECT_FALSE(QuarterTurns::fromRawValue(bad).has_value()) << bad;
    // The position within all is pinned as well as the set of values, so reordering the list fails
    // here.
    EXPECT_EQ(QuarterTurns::all[1], QuarterTurn::clockwise);
}

TEST(QuarterTurn, JsonIsTheBareInteger) {
    for (QuarterTurn t : QuarterTurns::all) {
        const nlohmann::json j = t;
        EXPECT_EQ(j, nlohmann::json(QuarterTurns::rawValue(t)));
        EXPECT_EQ(j.get<QuarterTurn>(), t);
    }
    // A bad angle or a string throws when read from JSON, whereas fromRawValue reports a bad angle
    // with an empty optional.
    EXPECT_THROW(nlohmann::json(45).get<QuarterTurn>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json("90").get<QuarterTurn>(), nlohmann::json::exception);
}

TEST(QuarterTurn, FollowedAddsTheAngles) {
    struct Case {
        QuarterTurn first, then, result;
    };
    // Angles add modulo 360. For example, counterclockwise then half is 270 + 180 = 450, less 360
    // leaves 90, which is clockwise.
    for (const Case& c : std::vector<Case>{
             {QuarterTurn::clockwise, QuarterTurn::counterclockwise, QuarterTurn::upright},
             {QuarterTurn::half, QuarterTurn::half, QuarterTurn::upright},
             {QuarterTurn::counterclockwise, QuarterTurn::half, QuarterTurn::clockwise},
             {QuarterTurn::clockwise, QuarterTurn::clockwise, QuarterTurn::half},
             {QuarterTurn::upright, QuarterTurn::counterclockwise, QuarterTurn::counterclockwise},
         }) {
        EXPECT_EQ(followed(c.first, c.then), c.result);
    }
}

TEST(QuarterTurn, SizesAndRectangles) {
    EXPECT_EQ(QuarterTurns::size(QuarterTurn::clockwise, 6000, 4000), (PixelSize{4000, 6000}));
    EXPECT_EQ(QuarterTurns::size(QuarterTurn::half, 6000, 4000), (PixelSize{6000, 4000}));
    const CropRect r{100, 50, 200, 80};
    EXPECT_EQ(QuarterTurns::rect(QuarterTurn::upright, r, 1000, 600), r);
    // Clockwise, the new x is the distance from the rectangle's lower edge to the picture's
    // bottom, 600 - 50 - 80 = 470, the new y is the old x, and the sides swap. Half gives 1000 -
    // 100 - 200 = 700 and again 470. Counterclockwise, x is the old y and y is 700.
    EXPECT_EQ(QuarterTurns::rect(QuarterTurn::clockwise, r, 1000, 600), (CropRect{470, 100, 80, 200}));
    EXPECT_EQ(QuarterTurns::rect(QuarterTurn::half, r, 1000, 600), (CropRect{700, 470, 200, 80}));
    EXPECT_EQ(QuarterTurns::rect(QuarterTurn::counterclockwise, r, 1000, 600), (CropRect{50, 700, 80, 200}));

    // Four clockwise turns of a rectangle give it back.
    CropRect turning = r;
    std::int64_t w = 1000, h = 600;
    // Each turn needs the size of the picture it starts from, so the sides are swapped after every
    // step; with a fixed 1000 by 600 the second turn would already land wrong.
    for (int k = 0; k < 4; ++k) {
        turning = QuarterTurns::rect(QuarterTurn::clockwise, turning, w, h);
        std::swap(w, h);
    }
    EXPECT_EQ(turning, r);
}

// Gives every sample its own value, counting through the channels too, so a comparison notices a
// misplaced pixel as well as swapped channels.
ImageBuffer numbered(std::int64_t w, std::int64_t h) {
    ImageBuffer image(w, h);
    for (std::size_t k = 0; k < image.pixels.size(); ++k) image.pixels[k] = static_cast<float>(k);
    return image;
}

TEST(ImageTurn, ClockwiseSendsTopLeftToTopRight) {
    const ImageBuffer image = numbered(3, 2);
    const ImageBuffer t = turned(image, QuarterTurn::clockwise);
    ASSERT_EQ(t.width, 2);
    ASSERT_EQ(t.height, 3);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(t.pixels[static_cast<std::size_t>(t.index(1, 0) + c)], image.pixels[static_cast<std::size_t>(c)]);
        // Source bottom-left (0, 1) goes to the top-left corner.
        EXPECT_EQ(t.pixels[static_cast<std::size_t>(t.index(0, 0) + c)],
                  image.pixels[static_cast<std::size_t>(image.index(0, 1) + c)]);
    }
    // The source's top-left pixel goes to the bottom-left, (0, 2), of the 2 by 3 result when
    // turned counterclockwise, and to the bottom-right, (2, 1), of the 3 by 2 result when turned
    // by half.
    const ImageBuffer ccw = turned(image, QuarterTurn::counterclockwise);
    EXPECT_EQ(ccw.pixels[static_cast<std::size_t>(ccw.index(0, 2))], image.pixels[0]);
    const ImageBuffer half = turned(image, QuarterTurn::half);
    EXPECT_EQ(half.pixels[static_cast<std::size_t>(half.index(2, 1))], image.pixels[0]);
}

TEST(ImageTurn, TurnsComposeLikeTheirAngles) {
    const ImageBuffer image = numbered(5, 3);
    EXPECT_EQ(turned(image, QuarterTurn::upright), image);
    // Ties the pixel turn to followed for each pair of turns. The 5 by 3 picture has unequal
    // sides, so a mix-up of width and height cannot pass unnoticed.
    for (QuarterTurn first : QuarterTurns::all)
        for (QuarterTurn then : QuarterTurns::all)
            EXPECT_EQ(turned(turned(image, first), then), turned(image, followed(first, then)));
    ImageBuffer four = image;
    for (int k = 0; k < 4; ++k) four = turned(std::move(four), QuarterTurn::clockwise);
    EXPECT_EQ(four, image);
}

TEST(ImageTurn, RectangleFollowsThePixels) {
    const std::int64_t w = 7, h = 4;
    const CropRect r{2, 1, 3, 2};
    ImageBuffer image(w, h);
    // Marks only the first channel of the pixels inside r, and the check below reads that same
    // channel. The other samples must start at zero for the outside of the rectangle to compare
    // equal to 0.
    for (std::int64_t y = r.y; y < r.y + r.height; ++y)
        for (std::int64_t x = r.x; x < r.x + r.width; ++x) image.pixels[static_cast<std::size_t>(image.index(x, y))] = 1;
    for (QuarterTurn t : QuarterTurns::all) {
        const ImageBuffer out = turned(image, t);
        const CropRect tr = QuarterTurns::rect(t, r, w, h);
        for (std::int64_t y = 0; y < out.height; ++y)
            for (std::int64_t x = 0; x < out.width; ++x) {
                // The right and lower edges are exclusive, as in the loops that marked the pixels.
                const bool inside = x >= tr.x && x < tr.x + tr.width && y >= tr.y && y < tr.y + tr.height;
                EXPECT_EQ(out.pixels[static_cast<std::size_t>(out.index(x, y))], inside ? 1.0f : 0.0f);
            }
    }
}

TEST(StackCanvas, TypicalPointingTakesTheUpperMedian) {
    const StackCanvas canvas{400, 300, 0, 0, 0, 0};
    std::vector<SimilarityTransform> transforms;
    for (double dx : {3.4, 10.0, -2.0, 5.6}) transforms.push_back({1, 0, dx, -2.5});
    const StackCanvas moved = canvas.onTypicalPointing(transforms);
    // Sorted, the shifts are -2, 3.4, 5.6 and 10. With an even count the upper of the two middle
    // values counts, so 5.6 rounds to 6 and the origin moves by the opposite, -6.
    EXPECT_EQ(moved.originX, -6);
    EXPECT_EQ(moved.originY, 3);  // -2.5 rounds away from zero to -3
    EXPECT_EQ(moved.width, 400);
    EXPECT_EQ(canvas.onTypicalPointing({}), canvas);

    // The pointing is taken at the canvas centre, turn and distortion included.
    SimilarityTransform turnedFrame{0, 1, 0, 0};  // quarter turn about the origin
    QuadraticDistortion d;
    d.x[0] = 0.7;
    turnedFrame.distortion = d;
    const StackCanvas c2 = StackCanvas{400, 300, 0, 0, 5, 5}.onTypicalPointing(std::vector{turnedFrame});
    // Centre (200, 150) maps to (-150 + 0.7, 200): offset (-349.3, 50).
    EXPECT_EQ(c2.originX, 349);
    // The shift is negated on both axes: -349.3 rounds to -349 and gives 349, and 200 - 150 = 50
    // gives -50. The crop offset stays at 5.
    EXPECT_EQ(c2.originY, -50);
    EXPECT_EQ(c2.cropX, 5);

    // Non-finite pointings are left out.
    transforms.push_back({1, 0, std::nan(""), 0});
    // The NaN has to be dropped before the median is taken, because it has no place in a sorted
    // order.
    EXPECT_EQ(canvas.onTypicalPointing(transforms).originX, -6);
}

TEST(StackCanvas, WarpOfIdentity) {
    const StackCanvas canvas{100, 100, -6, 2, 100, 50};
    // The origin is added before the transform and the crop after it, so under identity (0, 0)
    // becomes (-6 + 100, 2 + 50).
    EXPECT_EQ(canvas.warp(SimilarityTransform::identity).apply({0, 0}), (PixelPoint{94, 52}));
}

// Builds a transform close to identity, with shifts of up to 30 pixels. Values in a braced list
// are evaluated left to right, so the random draws reach the fields in a fixed order.
SimilarityTransform randomTransform(std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1, 1);
    SimilarityTransform t{1 + 0.02 * u(rng), 0.02 * u(rng), 30 * u(rng), 30 * u(rng)};
    QuadraticDistortion d;
    for (std::size_t k = 0; k < 6; ++k) {
        d.x[k] = u(rng);
        d.y[k] = u(rng);
    }
    t.distortion = d;
    return t;
}

TEST(StackCanvas, WarpAndCropShiftTheWholeMapping) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> px(0, 4000);
    for (int trial = 0; trial < 20; ++trial) {
        SimilarityTransform t = randomTransform(rng);
        // Odd trials run without distortion, so both forms of the transform are covered and
        // neither call may add a distortion that was not there.
        if (trial % 2) t.distortion.reset();
        const StackCanvas canvas{3000, 2000, -37 + trial, 21 - trial, 100 + trial, 50};
        const SimilarityTransform onCanvas = canvas.warp(t);
        const SimilarityTransform cropped = t.inCrop(250 - trial, 130);
        EXPECT_EQ(onCanvas.distortion.has_value(), t.distortion.has_value());
        EXPECT_EQ(onCanvas.a, t.a);
        EXPECT_EQ(cropped.b, t.b);
        if (t.distortion) {
            // Shifting the argument of a polynomial only feeds terms of equal or lower degree, so
            // coefficients past the six that were filled have to remain zero.
            EXPECT_EQ(onCanvas.distortion->x[6], 0);
            EXPECT_EQ(cropped.distortion->y[7], 0);
        }
        for (int k = 0; k < 10; ++k) {
            const PixelPoint p{px(rng), px(rng)};
            const PixelPoint direct = t.apply({p.x + static_cast<double>(canvas.originX),
                                               p.y + static_cast<double>(canvas.originY)});
            // warp(t) at p must equal t at p + origin, with the crop offset then added to the
            // result.
            const PixelPoint viaCanvas = onCanvas.apply(p);
            EXPECT_NEAR(viaCanvas.x, direct.x + static_cast<double>(canvas.cropX), 1e-9);
            EXPECT_NEAR(viaCanvas.y, direct.y + static_cast<double>(canvas.cropY), 1e-9);

            const double cx = 250 - trial, cy = 130;
            const PixelPoint shifted = t.apply({p.x + cx, p.y + cy});
            // inCrop moves both sides into the crop's coordinates: the corner is added to the
            // point before t and subtracted from the result.
            const PixelPoint viaCrop = cropped.apply(p);
            EXPECT_NEAR(viaCrop.x, shifted.x - cx, 1e-9);
            EXPECT_NEAR(viaCrop.y, shifted.y - cy, 1e-9);
        }
    }
}

}  // namespace
}  // namespace velnor
