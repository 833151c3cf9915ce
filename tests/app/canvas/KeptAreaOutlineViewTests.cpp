/*
 * Follows the outline of the kept area from a request to the dashed line on screen. A view holds a
 * new request back for a pause and then has the KeptAreaOutline compute the corners;
 * updateFinished tells the tests when that is done. The view turns those corners into a path with
 * the image size and the fit. KeptAreaDraftOutline takes the same way, but puts the draft of a
 * crop session into the request. Tests that wait for an update show the window, because a view off
 * screen starts none.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "app/document/CropSession.hpp"
#include "app/stacking/KeptAreaOutline.hpp"
#include "app/canvas/KeptAreaOutlineView.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/support/StarField.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;
using Request = KeptAreaOutline::Request;

constexpr std::int64_t kWidth = 6000;
constexpr std::int64_t kHeight = 4000;

/// The night's field moved by (dx, dy).
std::vector<Star> field(double dx, double dy) { return test::starField(7, dx, dy); }

/// Three lights drifting by 40 and 80 pixels, their stars known to the outline.
struct Night {
    // The views keep using this outline, so a Night has to outlive the view made on it.
    KeptAreaOutline outline;
    std::vector<StackFrame> frames;
    Night() {
        for (int i = 0; i < 3; ++i) {
            StackFrame row;
            row.url = fs::path("/night") / ("L" + std::to_string(i) + ".fits");
            row.quality = FrameQuality{};
            // Star counts fall from 60 to 58, so the three lights differ in quality and the first
            // has the most stars.
            row.quality->starCount = 60 - i;
            // The stars are filed under the same url as the frame row, which ties the frames of a
            // request to them.
            outline.setStars(row.url, field(40.0 * i, 25.0 * i));
            frames.push_back(row);
        }
    }
    // `shown` indexes the three frames and must be below 3. Request::showing gives an optional
    // that is dereferenced unchecked, so these arguments must be ones that yield a request.
    Request request(std::size_t shown, double coverage = 0.7) const {
        return *Request::showing(true, false, false, true, frames[shown].url, kWidth, kHeight, frames, std::nullopt,
                                 coverage);
    }
};

/// A view over the night's outline, 640 × 440 with the frame fitted at (20, 20, 600, 400).
struct ViewHost {
    // Declared before the window, so destroyed after it: the window deletes the view while the
    // outline that the view was given still exists.
    Night night;
    QWidget window;
    // A child of the window, which deletes it.
    KeptAreaOutlineView* view;
    ViewHost() : view(new KeptAreaOutlineView(night.outline, &window)) {
        window.resize(640, 440);
        view->setGeometry(window.rect());
        view->setImageSize(QSizeF(kWidth, kHeight));
        view->setFit(QRectF(20, 20, 600, 400));
    }
};

KeptAreaOutline::Shown shownAt(const fs::path& url, std::array<QPointF, 4> corners) { return {url, corners}; }

// The fit shows 6000 master pixels on 600 points, a scale of 0.1, and starts at (16, 16). The
// corner (1500, 1000) therefore lands at (150 + 16, 100 + 16) = (166, 116).
TEST(KeptAreaOutlineView, PathMapsTheCornersOfTheShownFrameIntoTheFit) {
    Night night;
    const Request request = night.request(1);
    const std::array<QPointF, 4> whole = {QPointF(0, 0), QPointF(6000, 0), QPointF(6000, 4000), QPointF(0, 4000)};
    const QRectF fit(16, 16, 600, 400);
    struct Case {
        const char* name;
        std::optional<KeptAreaOutline::Shown> shown;
        std::optional<Request> request;
        QSizeF imageSize;
        std::optional<QRectF> expected;  // bounding rectangle; none for an empty path
    };
    // Apart from the two that map, each case takes away one thing the path needs: corners that
    // belong to the requested frame, a request, an outline, or an image size that can be divided
    // by.
    const std::vector<Case> cases = {
        {"whole frame", shownAt(night.frames[1].url, whole), request, QSizeF(6000, 4000), fit},
        {"inner rectangle",
         shownAt(night.frames[1].url, {QPointF(1500, 1000), QPointF(4500, 1000), QPointF(4500, 3000),
                                       QPointF(1500, 3000)}),
         request, QSizeF(6000, 4000), QRectF(166, 116, 300, 200)},
        {"corners of another frame", shownAt(night.frames[0].url, whole), request, QSizeF(6000, 4000), std::nullopt},
        {"no request", shownAt(night.frames[1].url, whole), std::nullopt, QSizeF(6000, 4000), std::nullopt},
        {"no outline", std::nullopt, request, QSizeF(6000, 4000), std::nullopt},
        {"empty image size", shownAt(night.frames[1].url, whole), request, QSizeF(0, 0), std::nullopt},
        {"zero width", shownAt(night.frames[1].url, whole), request, QSizeF(0, 4000), std::nullopt},
    };
    for (const auto& c : cases) {
        const QPainterPath path = KeptAreaOutlineView::path(c.shown, c.request, c.imageSize, fit);
        if (!c.expected) {
            EXPECT_TRUE(path.isEmpty()) << c.name;
            continue;
        }
        ASSERT_FALSE(path.isEmpty()) << c.name;
        EXPECT_EQ(path.boundingRect(), *c.expected) << c.name;
        // Four corners in order, closed.
        ASSERT_EQ(path.elementCount(), 5) << c.name;
        EXPECT_EQ(QPointF(path.elementAt(0)), QPointF(path.elementAt(4))) << c.name;
    }
}

// Three requests within one pause must restart or share it, so that a dragged coverage value costs
// a single computation, made for the value it ends on.
TEST(KeptAreaOutlineView, QuickRequestChangesMakeOneUpdateForTheLastRequest) {
    ViewHost host;
    host.window.show();
    QApplication::processEvents();
    QSignalSpy updates(&host.night.outline, &KeptAreaOutline::updateFinished);

    host.view->setRequest(host.night.request(1, 0.5));
    host.view->setRequest(host.night.request(1, 0.6));
    host.view->setRequest(host.night.request(1, 0.9));
    EXPECT_TRUE(host.view->updatePending());
    EXPECT_EQ(updates.count(), 0);
    ASSERT_TRUE(updates.wait(20000));
    // Two more pauses give a second, unwanted update time to show up before the count is checked.
    QTest::qWait(KeptAreaOutlineView::updatePauseMs * 2);
    EXPECT_EQ(updates.count(), 1);
    ASSERT_TRUE(host.night.outline.shown());

    // The same corners as an update made at once with the last request.
    Night fresh;
    QSignalSpy freshDone(&fresh.outline, &KeptAreaOutline::updateFinished);
    fresh.outline.update(fresh.request(1, 0.9));
    // The update may have finished inside the call. Waiting then would time out, since the spy's
    // wait looks for a further signal.
    if (freshDone.count() == 0) {
        ASSERT_TRUE(freshDone.wait(20000));
    }
    ASSERT_TRUE(fresh.outline.shown());
    EXPECT_EQ(host.night.outline.shown()->corners, fresh.outline.shown()->corners);
    EXPECT_FALSE(host.view->path().isEmpty());

    // An equal request changes nothing and starts no update.
    host.view->setRequest(host.night.request(1, 0.9));
    EXPECT_FALSE(host.view->updatePending());
}

// Drawing and model part for a moment here: the path empties with the request, while the outline
// is cleared by an update that waits for the pause like any other.
TEST(KeptAreaOutlineView, NoRequestDrawsNothingAndClearsTheOutlineAfterThePause) {
    ViewHost host;
    host.window.show();
    QSignalSpy updates(&host.night.outline, &KeptAreaOutline::updateFinished);
    host.view->setRequest(host.night.request(2));
    ASSERT_TRUE(updates.wait(20000));
    ASSERT_TRUE(host.night.outline.shown());

    host.view->setRequest(std::nullopt);
    EXPECT_TRUE(host.view->path().isEmpty()) << "nothing is drawn at once";
    EXPECT_TRUE(host.night.outline.shown()) << "the model keeps its outline until the pause ends";
    ASSERT_TRUE(updates.wait(5000));
    EXPECT_FALSE(host.night.outline.shown());
}

// The request is kept while the view is hidden, so showing the window is enough to start the pause
// without a second setRequest.
TEST(KeptAreaOutlineView, AViewOffScreenStartsNoUpdateAndLeavingCancelsThePause) {
    ViewHost host;
    QSignalSpy updates(&host.night.outline, &KeptAreaOutline::updateFinished);
    host.view->setRequest(host.night.request(1));
    EXPECT_FALSE(host.view->updatePending());
    QTest::qWait(KeptAreaOutlineView::updatePauseMs * 2);
    EXPECT_EQ(updates.count(), 0);

    host.window.show();
    EXPECT_TRUE(host.view->updatePending()) << "coming on screen starts the pause";
    // No events are processed between show and hide, so the pause cannot run out before it is
    // cancelled.
    host.window.hide();
    EXPECT_FALSE(host.view->updatePending());
    QTest::qWait(KeptAreaOutlineView::updatePauseMs * 2);
    EXPECT_EQ(updates.count(), 0);
}

TEST(KeptAreaOutlineView, TheDashedLineStaysInsideThePicture) {
    ViewHost host;
    host.window.show();
    QSignalSpy updates(&host.night.outline, &KeptAreaOutline::updateFinished);
    host.view->setRequest(host.night.request(0));
    ASSERT_TRUE(updates.wait(20000));
    ASSERT_TRUE(host.night.outline.shown());
    // Pretend the frame is half as large: the kept area then reaches far beyond
    // the right and bottom edges of the picture.
    host.view->setImageSize(QSizeF(kWidth / 2.0, kHeight / 2.0));
    // With 3000 pixels on 600 points the scale doubles from 0.1 to 0.2, while the corners stay in
    // master pixels. The path itself is not cut to the fit; only the drawing is.
    const QRectF fit = host.view->fit();
    ASSERT_GT(host.view->path().boundingRect().right(), fit.right() + 100);

    QImage image(host.view->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, so every pixel that is not transparent
    // was painted by the view.
    host.view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    int inside = 0, outside = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) == 0) continue;
            // The pixel's centre is tested, so pixels along the edge of the fit are counted on the
            // side where they lie.
            if (fit.contains(QPointF(x + 0.5, y + 0.5))) ++inside;
            else ++outside;
        }
    }
    EXPECT_GT(inside, 100) << "the left and top edges are drawn";
    EXPECT_EQ(outside, 0);
    // Dashed: along the top edge some pixels are left out.
    const int top = static_cast<int>(host.view->path().boundingRect().top());
    int gaps = 0;
    // Two rows are checked because the line can straddle them, and 40 points are skipped at either
    // end to keep the corners out of the count.
    for (int x = static_cast<int>(fit.left()) + 40; x < static_cast<int>(fit.right()) - 40; ++x)
        if (qAlpha(image.pixel(x, top)) == 0 && qAlpha(image.pixel(x, top + 1)) == 0) ++gaps;
    EXPECT_GT(gaps, 50);
}

// Without a base request there is nothing to put the draft into, so draftRequest gives none
// whatever the crop is.
TEST(KeptAreaDraftOutline, TheDraftTakesThePlaceOfTheCropAsItChanges) {
    EXPECT_FALSE(KeptAreaDraftOutline::draftRequest(std::nullopt, CropRect{0, 0, 10, 10}));

    Night night;
    auto session = CropSession::create(CropRect{0, 0, kWidth, kHeight}, QSizeF(kWidth, kHeight));
    ASSERT_TRUE(session);
    // Declared after the session and the night, so it goes first and takes the draft view with it
    // before the objects that view was given.
    QWidget window;
    window.resize(640, 440);
    auto* draft = new KeptAreaDraftOutline(*session, night.outline, &window);
    draft->setGeometry(window.rect());
    EXPECT_FALSE(draft->request()) << "no request of the stacking model yet";
    EXPECT_EQ(draft->imageSize(), QSizeF(kWidth, kHeight));

    // The stack crop was off: the request holds none, the draft still counts.
    Request base = night.request(1);
    ASSERT_FALSE(base.crop);
    draft->setBaseRequest(base);
    ASSERT_TRUE(draft->request());
    EXPECT_EQ(draft->request()->crop, std::optional(CropRect{0, 0, kWidth, kHeight}));
    const CropRect edited{600, 400, 4000, 3000};
    // Changing the draft is enough: the view's request follows the session without a new
    // setBaseRequest, and the other parts of the base stay as they were.
    session->setDraft(edited);
    EXPECT_EQ(draft->request()->crop, std::optional(edited));
    EXPECT_EQ(draft->request()->shown, base.shown);
    EXPECT_EQ(draft->request()->coverage, base.coverage);

    // Shown, it updates the outline for the draft after the pause.
    window.show();
    QSignalSpy updates(&night.outline, &KeptAreaOutline::updateFinished);
    ASSERT_TRUE(updates.wait(20000));
    ASSERT_TRUE(night.outline.shown());
    draft->setFit(QRectF(20, 20, 600, 400));
    // At 0.1 points per pixel from (20, 20) the edited crop becomes (80, 60, 400, 300). The kept
    // area may be smaller than the crop but must not leave it; one point is allowed for rounding.
    const QRectF crop(20 + 60, 20 + 40, 400, 300);
    EXPECT_TRUE(crop.adjusted(-1, -1, 1, 1).contains(draft->path().boundingRect()));
}

}  // namespace
}  // namespace velnor::app
