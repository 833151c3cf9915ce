/*
 * Drives KeptAreaOutline through its asynchronous update and checks the outline it shows for one
 * previewed frame. Synthetic star fields with known shifts are registered first, a Request names
 * the previewed frame and the rows, and run() blocks until the update reports its end. The results
 * are compared with the known shifts and with a DriftTrim plan computed in the test. Later cases
 * change inclusion, the previewed frame or the timing to see which alignments and which outline
 * survive.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <cmath>

#include "app/stacking/KeptAreaOutline.hpp"
#include "core/stacking/DriftTrim.hpp"
#include "tests/support/StarField.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;
using Request = KeptAreaOutline::Request;

constexpr std::int64_t kWidth = 6000;
constexpr std::int64_t kHeight = 4000;

using test::starField;

// Offset of each light in pixels. Row 0 is unshifted, so a transform measured against it must show
// these values as tx and ty.
const std::vector<std::pair<double, double>> kShifts = {{0, 0}, {10, 5}, {20, 10}, {-15, 0}, {5, -20}};

struct Night {
    std::vector<StackFrame> frames;
    explicit Night(KeptAreaOutline& outline) {
        for (std::size_t i = 0; i < kShifts.size(); ++i) {
            StackFrame row;
            row.url = fs::path("/night") / ("L" + std::to_string(i) + ".fits");
            row.quality = FrameQuality{};
            // Row 0 gets 60 stars and the others 49, 48, 47 and 46, which makes row 0 the
            // reference and row 1 the next in line once row 0 is excluded.
            row.quality->starCount = i == 0 ? 60 : 50 - static_cast<std::int64_t>(i);
            outline.setStars(row.url, starField(7, kShifts[i].first, kShifts[i].second));
            frames.push_back(row);
        }
    }
    // Dereferences the result of showing() unchecked, so the arguments must be ones that yield a
    // request, and `shown` must index an existing row.
    Request request(std::size_t shown, double coverage = 0.7) const {
        return *Request::showing(true, false, false, true, frames[shown].url, kWidth, kHeight, frames, std::nullopt,
                                 coverage);
    }
};

// The spy is connected before update() so that a finish signalled during that call is counted;
// waiting for it afterwards would run into the timeout. A failed ASSERT returns from this helper
// only, and the calling test carries on.
void run(KeptAreaOutline& outline, const std::optional<Request>& request) {
    QSignalSpy finished(&outline, &KeptAreaOutline::updateFinished);
    outline.update(request);
    if (finished.count() == 0) {
        ASSERT_TRUE(finished.wait(20000));
    }
}

TEST(KeptAreaOutlineTest, CornersFollowTheDriftTrimOfTheAlignedLights) {
    KeptAreaOutline outline;
    Night night(outline);
    QSignalSpy changed(&outline, &KeptAreaOutline::shownChanged);
    run(outline, night.request(1));
    ASSERT_TRUE(outline.shown());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(outline.transformsReference(), night.frames[0].url);
    // Five lights give four entries, because the reference has none of its own.
    ASSERT_EQ(outline.transforms().size(), 4u);
    // The plan needs all five lights, so the identity takes the reference's place at the front.
    std::vector<SimilarityTransform> lights = {SimilarityTransform::identity};
    for (std::size_t i = 1; i < kShifts.size(); ++i) {
        const auto& t = outline.transforms().at(night.frames[i].url);
        ASSERT_TRUE(t);
        EXPECT_NEAR(t->tx, kShifts[i].first, 0.01);
        EXPECT_NEAR(t->ty, kShifts[i].second, 0.01);
        lights.push_back(*t);
    }
    const auto plan = DriftTrim(0.7).plan(lights, kWidth, kHeight, std::nullopt);
    const auto onCanvas = plan.canvas.warp(*outline.transforms().at(night.frames[1].url));
    const auto& area = plan.keptArea;
    // Pixel centres lie on whole numbers here, so the area's edges lie half a pixel beyond its
    // outer centres: x = 0 with width 100 spans -0.5 to 99.5. The outline counts from the pixel
    // edge, hence the 0.5 added in the comparison, which gives 0 to 100.
    const std::array<PixelPoint, 4> points = {
        PixelPoint{area.x - 0.5, area.y - 0.5}, PixelPoint{area.x + area.width - 0.5, area.y - 0.5},
        PixelPoint{area.x + area.width - 0.5, area.y + area.height - 0.5},
        PixelPoint{area.x - 0.5, area.y + area.height - 0.5}};
    // Makes sure the shifts really trim something, since otherwise an untrimmed outline would pass
    // too.
    EXPECT_LT(area.width, kWidth);
    for (std::size_t i = 0; i < 4; ++i) {
        const PixelPoint p = onCanvas.apply(points[i]);
        EXPECT_NEAR(outline.shown()->corners[i].x(), p.x + 0.5, 1e-9) << i;
        EXPECT_NEAR(outline.shown()->corners[i].y(), p.y + 0.5, 1e-9) << i;
    }
    EXPECT_NEAR(outline.shown()->corners[1].x() - outline.shown()->corners[0].x(), area.width, 1e-6);

    // The same request again aligns nothing new and changes nothing.
    run(outline, night.request(1));
    EXPECT_EQ(changed.count(), 1);

    // Previewing the reference itself uses the identity.
    run(outline, night.request(0));
    ASSERT_TRUE(outline.shown());
    EXPECT_EQ(outline.shown()->url, night.frames[0].url);
}

TEST(KeptAreaOutlineTest, NoOutlineWithoutTwoLightsOrARequest) {
    KeptAreaOutline outline;
    Night night(outline);
    run(outline, night.request(1));
    ASSERT_TRUE(outline.shown());
    run(outline, std::nullopt);
    EXPECT_FALSE(outline.shown());

    // Only row 0 stays included, and a single light has nothing to be aligned with.
    for (std::size_t i = 1; i < night.frames.size(); ++i) night.frames[i].included = false;
    run(outline, night.request(0));
    EXPECT_FALSE(outline.shown());

    const auto& f = night.frames;
    const fs::path shown = f[0].url;
    // Each refused call departs in one argument from the combination that Night::request uses. The
    // cropped call below succeeds although only one light is included, so showing() does not
    // itself enforce the two-light rule.
    EXPECT_FALSE(Request::showing(true, true, false, true, shown, kWidth, kHeight, f, std::nullopt, 0.7));
    EXPECT_FALSE(Request::showing(true, false, true, true, shown, kWidth, kHeight, f, std::nullopt, 0.7));
    EXPECT_FALSE(Request::showing(false, false, false, true, shown, kWidth, kHeight, f, std::nullopt, 0.7));
    EXPECT_FALSE(Request::showing(true, false, false, false, shown, kWidth, kHeight, f, std::nullopt, 0.7));
    EXPECT_FALSE(Request::showing(true, false, false, true, std::nullopt, kWidth, kHeight, f, std::nullopt, 0.7));
    const auto cropped = Request::showing(true, false, false, true, shown, kWidth, kHeight, f, CropRect{1, 2, 30, 40}, 0.7);
    ASSERT_TRUE(cropped);
    EXPECT_EQ(cropped->crop, (CropRect{1, 2, 30, 40}));
}

TEST(KeptAreaOutlineTest, NewReferenceEmptiesTheCache) {
    KeptAreaOutline outline;
    Night night(outline);
    run(outline, night.request(2));
    ASSERT_EQ(outline.transforms().size(), 4u);
    night.frames[0].included = false;
    run(outline, night.request(2));
    EXPECT_EQ(outline.transformsReference(), night.frames[1].url);
    ASSERT_EQ(outline.transforms().size(), 3u);
    EXPECT_FALSE(outline.transforms().contains(night.frames[0].url));
    const auto& t = outline.transforms().at(night.frames[2].url);
    ASSERT_TRUE(t);
    // Row 2 measured against row 1: 20 - 10 = 10 across and 10 - 5 = 5 down.
    EXPECT_NEAR(t->tx, 10, 0.01);
    EXPECT_NEAR(t->ty, 5, 0.01);
    ASSERT_TRUE(outline.shown());
}

TEST(KeptAreaOutlineTest, ExcludedPreviewIsAlignedUnmatchedPreviewShowsNothing) {
    KeptAreaOutline outline;
    Night night(outline);
    night.frames[4].included = false;
    run(outline, night.request(4));
    ASSERT_TRUE(outline.shown());
    // An excluded row still needs a transform while it is previewed, because the corners are
    // placed in its own pixels.
    EXPECT_TRUE(outline.transforms().contains(night.frames[4].url));

    StackFrame stray;
    stray.url = "/night/stray.fits";
    outline.setStars(stray.url, starField(99));
    night.frames.push_back(stray);
    run(outline, night.request(5));
    ASSERT_TRUE(outline.transforms().contains(stray.url));
    // The key is present with an empty value, so a failed alignment can be told from a frame that
    // was not tried.
    EXPECT_FALSE(outline.transforms().at(stray.url));
    EXPECT_FALSE(outline.shown());

    outline.removeAll();
    EXPECT_TRUE(outline.stars().empty());
    EXPECT_TRUE(outline.transforms().empty());
    EXPECT_FALSE(outline.transformsReference());
}

TEST(KeptAreaOutlineTest, CancelledUpdateKeepsAlignmentsButNotTheOutline) {
    KeptAreaOutline outline;
    Night night(outline);
    run(outline, night.request(1));
    ASSERT_TRUE(outline.shown());
    const auto before = *outline.shown();

    StackFrame late;
    late.url = "/night/L9.fits";
    outline.setStars(late.url, starField(7, 30, 30));
    night.frames.push_back(late);
    // Cancels once the new alignment is stored but before the outline is replaced. The update must
    // still report its end, or run() would time out.
    QObject::connect(&outline, &KeptAreaOutline::transformsMerged, &outline, [&outline] { outline.cancel(); });
    // Previewed frame and coverage both differ from the first request, so an outline made by this
    // update could not equal `before`.
    run(outline, night.request(5, 0.9));
    EXPECT_TRUE(outline.transforms().contains(late.url));
    ASSERT_TRUE(outline.shown());
    EXPECT_EQ(*outline.shown(), before);
}

TEST(KeptAreaOutlineTest, NewerUpdateSupersedesTheRunningOne) {
    KeptAreaOutline outline;
    Night night(outline);
    QSignalSpy finished(&outline, &KeptAreaOutline::updateFinished);
    outline.update(night.request(1));
    // Both updates report an end, the superseded one included, so the loop waits for two signals
    // before looking at the outline.
    outline.update(night.request(3));
    while (finished.count() < 2) ASSERT_TRUE(finished.wait(20000));
    ASSERT_TRUE(outline.shown());
    EXPECT_EQ(outline.shown()->url, night.frames[3].url);
}

}  // namespace
}  // namespace velnor::app
