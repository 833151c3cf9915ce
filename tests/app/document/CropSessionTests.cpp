/*
 * Checks how a crop draft is kept usable while its aspect, orientation and frame change, and what
 * finally reaches the recipe. Each test creates a session from a draft and a frame, calls choose,
 * flipAspect or rotate, and reads the result through draft, finishedCrop or applied. Signal spies
 * are attached after the setup steps, so they count only the changes under test.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <cmath>
#include <limits>

#include "app/document/CropSession.hpp"

namespace velnor::app {
namespace {

// A 3:2 frame, large enough that the minimum crop side of 64 matters only where a case aims at it.
const QSizeF kFrame(6000, 4000);

std::unique_ptr<CropSession> session(const CropRect& draft, QSizeF frame = kFrame) {
    auto s = CropSession::create(draft, frame);
    // create returns null for a frame it refuses. This expectation records that but does not stop
    // the test, so pass only usable frames.
    EXPECT_NE(s, nullptr);
    return s;
}

// Both sides must be finite and at least one pixel long: 0.5 is refused and 1 × 1 is accepted. NaN
// needs its own case because every ordered comparison with it is false.
TEST(CropSessionTest, RefusesFramesWithoutUsableSides) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const QSizeF frame : {QSizeF(0, 100), QSizeF(100, -5), QSizeF(nan, 100), QSizeF(100, inf), QSizeF(0.5, 10)})
        EXPECT_EQ(CropSession::create(CropRect{0, 0, 10, 10}, frame), nullptr) << frame.width() << "x" << frame.height();
    EXPECT_NE(CropSession::create(CropRect{0, 0, 10, 10}, QSizeF(1, 1)), nullptr);
}

// A crop equal to the whole frame is reported as none. Sides shorter than 64 grow to 64 and the
// rectangle is then moved inside: at x = 5990 it goes back to 6000 − 64 = 5936. In a 50 × 40 frame
// the minimum cannot fit, so the crop becomes the whole frame and hence none.
TEST(CropSessionTest, FinishedCropTable) {
    struct Case {
        CropRect draft;
        QSizeF frame;
        std::optional<CropRect> expected;
    };
    const std::vector<Case> cases = {
        {{0, 0, 6000, 4000}, kFrame, std::nullopt},
        {{0, 0, 5999, 4000}, kFrame, CropRect{0, 0, 5999, 4000}},
        {{5990, 10, 10, 10}, kFrame, CropRect{5936, 10, 64, 64}},
        {{3, 4, 10, 10}, QSizeF(50, 40), std::nullopt},
        // A draft partly or wholly outside the frame (an old recipe) is brought inside it.
        {{-300, -200, 1000, 800}, kFrame, CropRect{0, 0, 1000, 800}},
        {{5500, 3900, 1000, 800}, kFrame, CropRect{5000, 3200, 1000, 800}},
        {{9000, 9000, 9000, 9000}, kFrame, std::nullopt},
        {{100, 100, -40, 0}, kFrame, CropRect{100, 100, 64, 64}},
    };
    for (const auto& c : cases) {
        auto s = session(c.draft, c.frame);
        EXPECT_EQ(s->finishedCrop(), c.expected) << c.draft.x << "," << c.draft.y;
        if (const auto crop = s->finishedCrop()) {
            EXPECT_TRUE(crop->fits(static_cast<std::int64_t>(c.frame.width()), static_cast<std::int64_t>(c.frame.height())));
        }
    }
}

TEST(CropSessionTest, ChooseRefitsAndSignalsOnlyOnChange) {
    auto s = session(fullFrameCrop(kFrame));
    QSignalSpy drafts(s.get(), &CropSession::draftChanged);
    QSignalSpy aspects(s.get(), &CropSession::aspectChanged);
    s->choose(CropAspect::square);
    // The largest square in the frame has a side of 4000 and is centred at (6000 − 4000) / 2 =
    // 1000.
    EXPECT_EQ(s->draft(), (CropRect{1000, 0, 4000, 4000}));
    EXPECT_EQ(drafts.count(), 1);
    EXPECT_EQ(aspects.count(), 1);
    s->choose(CropAspect::square);
    s->choose(CropAspect::free);
    EXPECT_EQ(s->draft(), (CropRect{1000, 0, 4000, 4000}));
    EXPECT_EQ(drafts.count(), 1);
    // Choosing square again signals nothing. Going to free changes the aspect but leaves the draft
    // alone, so only this count rises.
    EXPECT_EQ(aspects.count(), 2);
    EXPECT_EQ(s->aspect(), CropAspect::free);
}

TEST(CropSessionTest, FlipAspectTurnsTheDraftAboutItsCentre) {
    auto s = session(CropRect{1000, 500, 4000, 3000});
    s->choose(CropAspect::fourThree);
    ASSERT_EQ(s->draft(), (CropRect{1000, 500, 4000, 3000}));
    QSignalSpy flips(s.get(), &CropSession::aspectFlippedChanged);
    s->flipAspect();
    EXPECT_TRUE(s->aspectFlipped());
    // The centre (3000, 2000) stays and the sides swap to 3000 × 4000, which gives the corner
    // (1500, 0).
    EXPECT_EQ(s->draft(), (CropRect{1500, 0, 3000, 4000}));
    EXPECT_EQ(flips.count(), 1);

    auto square = session(CropRect{0, 0, 100, 200});
    square->choose(CropAspect::free);
    square->flipAspect();
    square->choose(CropAspect::square);
    const CropRect before = square->draft();
    square->flipAspect();
    // A square has no other orientation, so flipping it leaves both the draft and the flag as they
    // were.
    EXPECT_FALSE(square->aspectFlipped());
    EXPECT_EQ(square->draft(), before);

    auto frame = session(fullFrameCrop(kFrame));
    frame->choose(CropAspect::frame);
    frame->flipAspect();
    EXPECT_TRUE(frame->aspectFlipped());
    // The frame's 3:2 turned is 2:3. At the full height of 4000 the width is 2666.7, rounded to
    // 2667, and the left edge (6000 − 2667) / 2 = 1666.5 is rounded to 1667.
    EXPECT_EQ(frame->draft(), (CropRect{1667, 0, 2667, 4000}));
}

TEST(CropSessionTest, RotateTurnsDraftFrameAndFlag) {
    auto s = session(CropRect{100, 200, 400, 300});
    s->choose(CropAspect::fourThree);
    ASSERT_EQ(s->draft(), (CropRect{100, 200, 400, 300}));
    QSignalSpy turns(s.get(), &CropSession::turnChanged);
    EXPECT_TRUE(s->rotate(QuarterTurn::clockwise));
    // After a clockwise turn the new x is the old distance from the bottom edge, 4000 − 200 − 300
    // = 3500, the new y is the old x, and the sides swap.
    EXPECT_EQ(s->draft(), (CropRect{3500, 100, 300, 400}));
    EXPECT_EQ(s->frameSize(), QSizeF(4000, 6000));
    EXPECT_EQ(s->turn(), QuarterTurn::clockwise);
    // The 4:3 draft is now upright in shape, so the flag turns with it; otherwise the next refit
    // would turn the draft back.
    EXPECT_TRUE(s->aspectFlipped());
    EXPECT_TRUE(s->rotate(QuarterTurn::counterclockwise));
    EXPECT_EQ(s->draft(), (CropRect{100, 200, 400, 300}));
    EXPECT_EQ(s->turn(), QuarterTurn::upright);
    EXPECT_FALSE(s->aspectFlipped());
    EXPECT_EQ(turns.count(), 2);

    // Only quarter turns are accepted.
    EXPECT_FALSE(s->rotate(QuarterTurn::half));
    EXPECT_FALSE(s->rotate(QuarterTurn::upright));
    EXPECT_EQ(s->turn(), QuarterTurn::upright);
    // A refused turn leaves the state alone and emits no signal.
    EXPECT_EQ(turns.count(), 2);

    // Four turns the same way restore everything.
    for (int i = 0; i < 4; ++i) s->rotate(QuarterTurn::clockwise);
    EXPECT_EQ(s->draft(), (CropRect{100, 200, 400, 300}));
    EXPECT_EQ(s->turn(), QuarterTurn::upright);
    EXPECT_FALSE(s->aspectFlipped());
}

TEST(CropSessionTest, AppliedTurnsTheRecipeAndSetsTheCrop) {
    Recipe recipe;
    recipe.crop = CropRect{10, 20, 100, 50};
    auto whole = session(fullFrameCrop(kFrame));
    const Recipe plain = whole->applied(recipe);
    EXPECT_EQ(plain.rotation, QuarterTurn::upright);
    // The recipe came in with a crop of its own. A draft of the whole frame removes it rather than
    // leaving it in place.
    EXPECT_FALSE(plain.crop.has_value());

    auto s = session(CropRect{100, 200, 400, 300});
    s->rotate(QuarterTurn::clockwise);
    const Recipe turnedRecipe = s->applied(recipe);
    EXPECT_EQ(turnedRecipe.rotation, QuarterTurn::clockwise);
    // The crop is stored in the coordinates of the turned frame, so it belongs together with the
    // rotation set beside it.
    EXPECT_EQ(turnedRecipe.crop, (CropRect{3500, 100, 300, 400}));

    // A draft partly outside the frame never reaches the recipe outside it.
    auto outside = session(CropRect{5800, -100, 1000, 1000});
    // The right edge would be at 6800, so x moves back to 6000 − 1000 = 5000, and y rises from
    // −100 to 0. The size is kept.
    EXPECT_EQ(outside->applied(recipe).crop, (CropRect{5000, 0, 1000, 1000}));
}

}  // namespace
}  // namespace velnor::app
