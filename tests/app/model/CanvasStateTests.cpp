/*
 * Checks that CanvasState keeps a scroll origin and zoom per master in a settings file, that its
 * published values signal only when they change, and that TileMath turns a scrolled view into
 * whole pixels. The viewport tests place or persist an entry under the master's key, then compare
 * the two saved optionals or the stored text. A second Settings object opened on the same path
 * shows what the first one left there.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/model/CanvasState.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

// The store test spells out the key for this path literally, so the path and that literal have to
// change together.
const std::filesystem::path kMaster = "/data/night/M31 master.tif";

struct RestoreCase {
    const char* stored;
    std::optional<QPointF> origin;
    std::optional<double> zoom;
};

TEST(CanvasStateTest, RestoreReadsWhatConvertsAndNothingElse) {
    // Empty fields are dropped, so ",1,2," reads as 1 and 2, but a field that fails to convert is
    // not skipped: "a,7,2" gives no origin instead of (7, 2). A bad third field costs only the
    // zoom, and a fourth is ignored.
    const RestoreCase cases[] = {
        {"12.5,7", QPointF(12.5, 7.0), std::nullopt},
        {"12.5", std::nullopt, std::nullopt},
        {"a,7,2", std::nullopt, std::nullopt},
        {"1,2,x", QPointF(1, 2), std::nullopt},
        {"1,,2", QPointF(1, 2), std::nullopt},
        {",1,2,", QPointF(1, 2), std::nullopt},
        {"1,2,3,4", QPointF(1, 2), 3.0},
        {"512.5,0.0,1.0", QPointF(512.5, 0), 1.0},
        {"-3e2,+4,0.25", QPointF(-300, 4), 0.25},
        // Not finite, hex or padded: never restored.
        {"inf,2,1", std::nullopt, std::nullopt},
        {"1,nan,1", std::nullopt, std::nullopt},
        {"0x10,2", std::nullopt, std::nullopt},
        {" 1,2", std::nullopt, std::nullopt},
        {"1,2 ", std::nullopt, std::nullopt},
        {"1,2,inf", QPointF(1, 2), std::nullopt},
        {"1e999,2", std::nullopt, std::nullopt},
    };
    test::TempDir dir;
    const auto settings = Settings::atPath(dir / "app.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        auto writer = Settings::atPath(dir / "app.json");
        writer.set(CanvasState::viewportKey(kMaster), std::string(c.stored));
        CanvasState state(settings);
        // Neither value occurs in the table, so a restore that leaves old state behind fails even
        // in the rows that expect nothing.
        state.savedScrollOrigin = QPointF(99, 99);
        state.savedZoom = 9;
        state.restoreViewport(kMaster);
        EXPECT_EQ(state.savedScrollOrigin, c.origin);
        EXPECT_EQ(state.savedZoom, c.zoom);
    }
}

TEST(CanvasStateTest, RestoreWithoutEntryClearsThePreviousMaster) {
    test::TempDir dir;
    CanvasState state(Settings::atPath(dir / "app.json"));
    state.savedScrollOrigin = QPointF(5, 6);
    state.savedZoom = 2;
    state.restoreViewport("/elsewhere/other.tif");
    EXPECT_FALSE(state.savedScrollOrigin);
    EXPECT_FALSE(state.savedZoom);
}

TEST(CanvasStateTest, StoreWritesShortestTextAndReadsBack) {
    struct Case {
        std::optional<QPointF> origin;
        std::optional<double> zoom;
        std::optional<std::string> text;
    };
    // Whole coordinates keep a ".0", and 2/3 is written with just enough digits to read back as
    // the same double. The last row has a zoom but no origin, which stores nothing.
    const Case cases[] = {
        {QPointF(600.5, 80), 0.25, "600.5,80.0,0.25"},
        {QPointF(512.5, 0), 1.0, "512.5,0.0,1.0"},
        {QPointF(512, -37.25), std::nullopt, "512.0,-37.25"},
        {QPointF(0, 0), 2.0 / 3.0, "0.0,0.0,0.6666666666666666"},
        {std::nullopt, 0.5, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new folder for each row: in a shared file the last row would find the entry of the row
        // before it.
        test::TempDir dir;
        const auto file = dir / "app.json";
        CanvasState state(Settings::atPath(file));
        state.savedScrollOrigin = c.origin;
        state.savedZoom = c.zoom;
        state.persistViewport(kMaster);
        const auto stored = Settings::atPath(file).string("scrollOrigin:/data/night/M31 master.tif");
        EXPECT_EQ(stored, c.text);
        if (!c.text) continue;
        CanvasState reread(Settings::atPath(file));
        reread.restoreViewport(kMaster);
        EXPECT_EQ(reread.savedScrollOrigin, c.origin);
        EXPECT_EQ(reread.savedZoom, c.zoom);
    }
}

TEST(CanvasStateTest, StoreWithoutOriginKeepsTheEarlierEntry) {
    test::TempDir dir;
    const auto file = dir / "app.json";
    CanvasState state(Settings::atPath(file));
    state.savedScrollOrigin = QPointF(1, 2);
    state.persistViewport(kMaster);
    state.savedScrollOrigin.reset();
    // The new zoom is lost on purpose: without an origin the whole entry stays as it was.
    state.savedZoom = 3;
    state.persistViewport(kMaster);
    EXPECT_EQ(Settings::atPath(file).string(CanvasState::viewportKey(kMaster)), std::string("1.0,2.0"));
}

TEST(CanvasStateTest, PublishedValuesSignalOnlyOnChange) {
    test::TempDir dir;
    CanvasState state(Settings::atPath(dir / "app.json"));
    QSignalSpy zoom(&state, &CanvasState::zoomLevelChanged);
    QSignalSpy fit(&state, &CanvasState::fitLevelChanged);
    QSignalSpy atFit(&state, &CanvasState::isAtFitChanged);
    QSignalSpy unit(&state, &CanvasState::visibleUnitChanged);
    QSignalSpy whole(&state, &CanvasState::wholeImageVisibleChanged);
    // The second pass repeats the same values and must stay silent. A count of 1 also needs the
    // first pass to be a change, so neither flag may start out as false.
    for (int i = 0; i < 2; ++i) {
        state.setZoomLevel(0.5);
        state.setFitLevel(0.2);
        state.setIsAtFit(false);
        state.setVisibleUnit(QRectF(0.1, 0.2, 0.5, 0.5));
        state.setWholeImageVisible(false);
    }
    state.setZoomLevel(0.5);
    EXPECT_EQ(zoom.count(), 1);
    EXPECT_EQ(fit.count(), 1);
    EXPECT_EQ(atFit.count(), 1);
    EXPECT_EQ(unit.count(), 1);
    EXPECT_EQ(whole.count(), 1);
    EXPECT_DOUBLE_EQ(state.zoomLevel(), 0.5);
    state.setVisibleUnit(std::nullopt);
    EXPECT_EQ(unit.count(), 2);
}

TEST(CanvasStateTest, ZoomTargetsCompareByKindAndLevel) {
    using T = CanvasState::ZoomTarget;
    EXPECT_EQ(T::level(0.5), T::level(0.5));
    EXPECT_NE(T::level(0.5), T::level(0.25));
    EXPECT_EQ(T::fit(), T::fit());
    EXPECT_NE(T::fit(), T::actual());
    EXPECT_NE(T::zoomIn(), T::zoomOut());
    EXPECT_NE(T::level(0), T::fit());
}

TEST(TileMathTest, VisibleRectCoversEveryPartlyVisiblePixel) {
    struct Case {
        QPointF offset;
        QSizeF size;
        std::optional<PixelRect> expected;
    };
    // The start is rounded down and the end up, then both are clamped to 4000×3000. In the first
    // row x runs from 10.7 to 110.8, so pixels 10 up to 111, a width of 101. A view that starts
    // exactly at the image's edge covers nothing.
    const Case cases[] = {
        {{10.7, 3.2}, {100.1, 50.5}, PixelRect{10, 3, 101, 51}},
        {{-200, -150}, {4400, 3300}, PixelRect{0, 0, 4000, 3000}},
        {{3990.5, 2990.5}, {100, 100}, PixelRect{3990, 2990, 10, 10}},
        {{4000, 0}, {100, 100}, std::nullopt},
        {{0, 3000}, {100, 100}, std::nullopt},
        {{10, 10}, {0, 100}, std::nullopt},
        {{10, 10}, {100, 0}, std::nullopt},
        {{-100, -100}, {50, 50}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.offset.x() << "," << c.offset.y());
        EXPECT_EQ(TileMath::visibleRect(c.offset, c.size, 4000, 3000), c.expected);
    }
}

}  // namespace
}  // namespace velnor::app
