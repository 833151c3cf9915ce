/*
 * Tests the geometry behind painting a sky mask with box brushes. A lattice derives an origin and
 * a cell size from a report's boxes, then maps samples to the boxes that hold them and a brush
 * width to the boxes around a centre. A separate mapping converts between view points and picture
 * coordinates, and the brush sizes are checked for their raw values, labels and storage.
 * Parameterised tables cover the edges and corners, where rounding and clipping matter.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "app/model/SampleBoxLattice.hpp"
#include "app/model/SkyMaskBrush.hpp"
#include "core/util/Settings.hpp"
#include "tests/app/model/SkyMaskTestSupport.hpp"

namespace velnor::app {
namespace {

using namespace velnor::app::testing;

std::vector<CropRect> rectsOf(const std::vector<SampleBox>& boxes) {
    std::vector<CropRect> out;
    for (const auto& b : boxes) out.push_back(b.rect);
    return out;
}

TEST(SampleBoxLatticeTest, EmptyReport) {
    const SampleBoxLattice lattice{SampleReport{}};
    EXPECT_EQ(lattice.originX(), 0);
    EXPECT_EQ(lattice.originY(), 0);
    // An empty lattice still has a cell of 1 × 1, so dividing by the cell size stays defined. With
    // no boxes to cover, the brush area falls back to the rectangle passed in.
    EXPECT_EQ(lattice.cellWidth(), 1);
    EXPECT_EQ(lattice.cellHeight(), 1);
    EXPECT_EQ(lattice.boxCount(), 0u);
    EXPECT_TRUE(lattice.rects({SkySample{0, 0, SkySample::Kind::object}, SkySample{5, 5}}).empty());
    const SampleBox passed{CropRect{10, 20, 30, 40}};
    EXPECT_TRUE(lattice.boxes(passed, 5).empty());
    EXPECT_EQ(lattice.area(passed, 3), passed.rect);
}

TEST(SampleBoxLatticeTest, OriginAndCellFromTheBoxes) {
    // A grid from (100, 50) whose last column is cut narrower by the picture's edge.
    SampleReport report = gridReport(3, 2, 200, {}, 100, 50);
    // Boxes run row by row, so indices 2 and 5 are the last column of the two rows. Their width of
    // 120 must not shrink the cell below the 200 of the other columns.
    report.boxes[2].rect.width = 120;
    report.boxes[5].rect.width = 120;
    const SampleBoxLattice lattice(report);
    EXPECT_EQ(lattice.originX(), 100);
    EXPECT_EQ(lattice.originY(), 50);
    EXPECT_EQ(lattice.cellWidth(), 200);
    EXPECT_EQ(lattice.cellHeight(), 200);
    EXPECT_EQ(lattice.boxCount(), 6u);
}

TEST(SampleBoxLatticeTest, SecondBoxOfOneCellIsLeftOut) {
    SampleReport report = gridReport(2, 1, 100);
    report.boxes.push_back(SampleBox{CropRect{10, 10, 50, 50}});  // falls into cell (0, 0) as well
    const SampleBoxLattice lattice(report);
    EXPECT_EQ(lattice.boxCount(), 2u);
    // Brushing from the left-out box still finds cell (0, 0), which answers with the box that was
    // listed first.
    EXPECT_EQ(rectsOf(lattice.boxes(report.boxes[2], 1)), std::vector<CropRect>{report.boxes[0].rect});
}

// One sample position and the box expected to hold it; no value means that no box does.
struct HoldingCase {
    const char* name;
    std::int64_t x;
    std::int64_t y;
    std::optional<CropRect> held;
};

class RectsHolding : public ::testing::TestWithParam<HoldingCase> {};

TEST_P(RectsHolding, HalfOpenBoxesFromTheOrigin) {
    // 3 × 2 boxes of 100 from (100, 100).
    const SampleBoxLattice lattice(gridReport(3, 2, 100, {}, 100, 100));
    const HoldingCase& c = GetParam();
    // Only the position decides which box holds a sample, so both kinds must give the same answer.
    for (const auto kind : {SkySample::Kind::object, SkySample::Kind::sky}) {
        const auto rects = lattice.rects({SkySample{c.x, c.y, kind}});
        if (c.held) {
            EXPECT_EQ(rects, (std::unordered_set<CropRect>{*c.held})) << c.name;
        } else {
            EXPECT_TRUE(rects.empty()) << c.name;
        }
    }
}

// Offsets are taken from the origin at 100. For x = 50 the offset is -50, and integer division by
// 100 gives 0, so a check on the cell number alone would wrongly accept it. The largest 64-bit x
// gives a cell number that does not fit in 32 bits, so it has to be rejected before any narrowing.
INSTANTIATE_TEST_SUITE_P(
    Cases, RectsHolding,
    ::testing::ValuesIn(std::vector<HoldingCase>{
        {"top-left corner", 100, 100, CropRect{100, 100, 100, 100}},
        {"inside", 150, 199, CropRect{100, 100, 100, 100}},
        {"right edge is the next box", 200, 150, CropRect{200, 100, 100, 100}},
        {"bottom edge is the next row", 150, 200, CropRect{100, 200, 100, 100}},
        {"right edge of the grid", 400, 150, std::nullopt},
        {"bottom edge of the grid", 150, 300, std::nullopt},
        {"left of the origin, truncating to cell 0", 50, 150, std::nullopt},
        {"above the origin, truncating to cell 0", 150, 50, std::nullopt},
        {"far beyond 64-bit offsets", std::numeric_limits<std::int64_t>::max(), 150, std::nullopt},
    }),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names. Names that
        // differ just in punctuation would become equal here, and test names must be unique.
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(SampleBoxLatticeTest, SamplesOfSeveralBoxes) {
    const SampleReport report = gridReport(4, 3, 100);
    const SampleBoxLattice lattice(report);
    // The first two samples share box 0 and yield one entry. The third is in column 3, row 2,
    // which is index 2 × 4 + 3 = 11, and the last lies left of the grid.
    const auto rects = lattice.rects({SkySample{50, 50}, SkySample{60, 60}, SkySample{350, 250}, SkySample{-5, 0}});
    EXPECT_EQ(rects, (std::unordered_set<CropRect>{report.boxes[0].rect, report.boxes[11].rect}));
    EXPECT_TRUE(lattice.rects({}).empty());
}

TEST(SampleBoxLatticeTest, GapsBetweenBoxesHoldNothing) {
    // Boxes of 80 on a 100 lattice: the 20 pixels between them are gaps.
    SampleReport report;
    for (int c = 0; c < 3; ++c) report.boxes.push_back(SampleBox{CropRect{c * 100, 0, 80, 80}});
    report.boxes.push_back(SampleBox{CropRect{0, 100, 100, 80}});  // sets the cell width to 100
    const SampleBoxLattice lattice(report);
    // x = 190 falls into cell 1, whose box covers 100 to 179. Finding the cell is not enough; the
    // box itself must contain the point.
    EXPECT_TRUE(lattice.rects({SkySample{190, 10}}).empty());
    EXPECT_EQ(lattice.rects({SkySample{210, 10}}), (std::unordered_set<CropRect>{CropRect{200, 0, 80, 80}}));
}

// One brush position and width on the 10 × 8 grid, with the indices of the covered boxes and the
// rectangle enclosing them after clipping at the grid's edge.
struct BrushCase {
    const char* name;
    int column;
    int row;
    int width;
    std::vector<int> indices;  // expected, row by row
    CropRect area;
};

class BrushBoxes : public ::testing::TestWithParam<BrushCase> {};

TEST_P(BrushBoxes, RowByRowAndAreaAround) {
    // 10 × 8 boxes of 10.
    const SampleReport report = gridReport(10, 8, 10);
    const SampleBoxLattice lattice(report);
    const BrushCase& c = GetParam();
    // Indices run row by row with ten to a row, so column 4, row 3 is box 34.
    const SampleBox& centre = report.boxes[static_cast<std::size_t>(c.row * 10 + c.column)];
    std::vector<CropRect> expected;
    for (int i : c.indices) expected.push_back(report.boxes[static_cast<std::size_t>(i)].rect);
    EXPECT_EQ(rectsOf(lattice.boxes(centre, c.width)), expected);
    EXPECT_EQ(lattice.area(centre, c.width), c.area);
}

// A brush of width w reaches (w - 1) / 2 cells to each side. Width 5 at column 9, row 4 would span
// columns 7 to 11 and rows 2 to 6; clipping leaves columns 7 to 9, so 15 boxes and an area 30 wide
// and 50 high starting at (70, 20).
INSTANTIATE_TEST_SUITE_P(
    Cases, BrushBoxes,
    ::testing::ValuesIn(std::vector<BrushCase>{
        {"one", 4, 3, 1, {34}, CropRect{40, 30, 10, 10}},
        {"threeInside", 4, 3, 3, {23, 24, 25, 33, 34, 35, 43, 44, 45}, CropRect{30, 20, 30, 30}},
        {"threeOnTopLeftCorner", 0, 0, 3, {0, 1, 10, 11}, CropRect{0, 0, 20, 20}},
        {"threeOnBottomRightCorner", 9, 7, 3, {68, 69, 78, 79}, CropRect{80, 60, 20, 20}},
        {"fiveOnTopLeftCorner", 0, 0, 5, {0, 1, 2, 10, 11, 12, 20, 21, 22}, CropRect{0, 0, 30, 30}},
        {"fiveOnRightEdge", 9, 4, 5, {27, 28, 29, 37, 38, 39, 47, 48, 49, 57, 58, 59, 67, 68, 69},
         CropRect{70, 20, 30, 50}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SkyBoxMappingTest, ViewToMasterAndBack) {
    // The picture is drawn at 960 / 4000 = 0.24 view points per pixel and starts at (20, 16) in
    // the view. View point (500, 400) is 480 and 384 points in, half of each side, hence 2000 and
    // 1600 pixels past the offset.
    const SkyBoxMapping mapping{QRectF(20, 16, 960, 768), QSizeF(4000, 3200), QPointF(1200, 800)};
    EXPECT_EQ(mapping.masterPoint(QPointF(20, 16)), QPointF(1200, 800));
    EXPECT_EQ(mapping.masterPoint(QPointF(500, 400)), QPointF(1200 + 2000, 800 + 1600));
    // Points outside the picture are clamped to its nearest edge on each axis, so a drag that
    // leaves the picture still gives a usable position.
    EXPECT_EQ(mapping.masterPoint(QPointF(20 - 50, 400)).x(), 1200);  // 50 points left of the picture
    EXPECT_EQ(mapping.masterPoint(QPointF(2000, 400)).x(), 1200 + 4000);  // beyond the right edge
    EXPECT_EQ(mapping.masterPoint(QPointF(500, 5000)).y(), 800 + 3200);
    EXPECT_EQ(mapping.masterPoint(QPointF(500, -3)).y(), 800);
    // The offset is subtracted before scaling: (1600 - 1200) × 0.24 = 96, and the box side of 400
    // also becomes 96.
    EXPECT_EQ(mapping.viewRect(CropRect{1600, 1200, 400, 400}), QRectF(20 + 96, 16 + 96, 96, 96));

    // A picture without width or height has no scale, so the mapping returns the offset and does
    // not divide by zero.
    for (const QRectF degenerate : {QRectF(20, 16, 0, 768), QRectF(20, 16, 960, 0), QRectF()}) {
        const SkyBoxMapping flat{degenerate, QSizeF(4000, 3200), QPointF(7, 9)};
        EXPECT_EQ(flat.masterPoint(QPointF(500, 400)), QPointF(7, 9));
    }
}

TEST(SkyMaskBrushTest, RawValuesAndLabels) {
    EXPECT_EQ(SkyMaskBrushes::fromRaw(1), SkyMaskBrush::one);
    EXPECT_EQ(SkyMaskBrushes::fromRaw(3), SkyMaskBrush::three);
    EXPECT_EQ(SkyMaskBrushes::fromRaw(5), SkyMaskBrush::five);
    for (int raw : {-1, 0, 2, 4, 6, 7}) EXPECT_EQ(SkyMaskBrushes::fromRaw(raw), std::nullopt) << raw;
    QStringList labels;
    for (const auto brush : SkyMaskBrushes::all) labels << SkyMaskBrushes::label(brush);
    EXPECT_EQ(labels.join(QStringLiteral(" | ")), QString::fromUtf8("1 Box | 3 × 3 Boxes | 5 × 5 Boxes"));
}

TEST(SkyMaskBrushTest, RemembersTheRawValueAndReadsStrayValuesAsOneBox) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    Settings settings = Settings::atPath(std::filesystem::path(folder.path().toStdString()) / "app.json");
    // Nothing is stored yet, so the default applies.
    EXPECT_EQ(SkyMaskBrushes::load(settings), SkyMaskBrush::one);
    SkyMaskBrushes::store(settings, SkyMaskBrush::five);
    EXPECT_EQ(settings.value("skyMaskBrush"), nlohmann::json(5));
    EXPECT_EQ(SkyMaskBrushes::load(settings), SkyMaskBrush::five);
    // 3.5 and "3" must not be coerced into the three-box brush; a stored value counts only if it
    // is an integer equal to a known size.
    for (const nlohmann::json& stray : {nlohmann::json(2), nlohmann::json(0), nlohmann::json(7), nlohmann::json(3.5),
                                        nlohmann::json("3"), nlohmann::json(-3), nlohmann::json(true)}) {
        settings.set("skyMaskBrush", stray);
        EXPECT_EQ(SkyMaskBrushes::load(settings), SkyMaskBrush::one) << stray.dump();
    }
}

}  // namespace
}  // namespace velnor::app
