#include <gtest/gtest.h>

#include "core/gradient/GradientRemover.hpp"
#include "core/gradient/ObjectBoxPicker.hpp"

using namespace velnor;
using GR = GradientRemover;

namespace {

// A full grid of columns × rows boxes with a flat grey sky of luminance 0.1;
// `raise` lifts chosen boxes (by cell) in every channel.
struct Grid {
    std::vector<GR::GridCell> cells;
    std::vector<double> us, vs;
    GR::Channels medians{3};
    GR::IndexOfCell index;

    Grid(int columns, int rows) {
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                index[GR::GridCell{c, r}] = static_cast<int>(cells.size());
                cells.push_back({c, r});
                us.push_back(2.0 * (c + 0.5) / columns - 1);
                vs.push_back(2.0 * (r + 0.5) / rows - 1);
                for (auto& m : medians) m.push_back(0.1);
            }
    }
    int at(int c, int r) const { return index.at(GR::GridCell{c, r}); }
    void raise(int c, int r, double by) {
        for (auto& m : medians) m[static_cast<std::size_t>(at(c, r))] += by;
    }
    GR::StructureMask search(int minimum = 12, double scale = 1.0) const {
        return GR::structureBoxes(cells, us, vs, medians, minimum, scale);
    }
    std::set<int> plus(int c, int r) const {
        return {at(c, r), at(c - 1, r), at(c + 1, r), at(c, r - 1), at(c, r + 1)};
    }
};

// The noise-free threshold: 0.0005 × L with L = 0.1.
constexpr double kT = 0.0005 * 0.1;

}  // namespace

TEST(StructureBoxes, StrongLoneBoxIsMaskedWithItsFourNeighbours) {
    Grid g(12, 10);
    g.raise(5, 5, 20 * kT);
    const auto mask = g.search();
    EXPECT_FALSE(mask.coversFrame);
    EXPECT_EQ(mask.boxes, g.plus(5, 5));
}

TEST(StructureBoxes, WeakBoxesNeedACompanion) {
    Grid lone(12, 10);
    lone.raise(5, 5, 4.5 * kT);
    EXPECT_TRUE(lone.search().boxes.empty());

    Grid pair(12, 10);
    pair.raise(5, 5, 4.5 * kT);
    pair.raise(6, 5, 4.5 * kT);
    auto expected = pair.plus(5, 5);
    const auto other = pair.plus(6, 5);
    expected.insert(other.begin(), other.end());
    EXPECT_EQ(pair.search().boxes, expected);
}

TEST(StructureBoxes, GrowsThroughRaisedNeighboursButNotIntoTheOuterRing) {
    // A bright box at (3, 5) whose left neighbours (2, 5) and (1, 5) are raised too: (2, 5) is grown,
    // (1, 5) has edge distance 1 and joins only through the final one-box widening.
    Grid g(12, 10);
    g.raise(3, 5, 20 * kT);
    g.raise(2, 5, 5 * kT);
    g.raise(1, 5, 5 * kT);
    const auto mask = g.search();
    EXPECT_TRUE(mask.boxes.count(g.at(2, 5)));
    EXPECT_TRUE(mask.boxes.count(g.at(1, 5)));
    EXPECT_FALSE(mask.boxes.count(g.at(0, 5)));
    EXPECT_TRUE(mask.boxes.count(g.at(2, 4)));   // widening around the grown box
    EXPECT_FALSE(mask.boxes.count(g.at(1, 4)));  // (1, 5) itself was never grown

    // A bright box in the outer two rings never seeds.
    Grid edge(12, 10);
    edge.raise(1, 5, 20 * kT);
    EXPECT_TRUE(edge.search().boxes.empty());
}

TEST(StructureBoxes, TooFewBoxesOrTooMuchStructure) {
    Grid small(4, 2);  // 8 boxes
    EXPECT_EQ(small.search(), (GR::StructureMask{{}, false}));

    Grid exact(12, 10);
    exact.raise(5, 5, 20 * kT);
    EXPECT_EQ(exact.search(120), (GR::StructureMask{{}, true}));

    Grid bright(12, 10);
    for (int r = 2; r < 8; ++r)
        for (int c = 2; c < 10; ++c) bright.raise(c, r, 0.05 * (1 + 0.1 * ((c * 7 + r * 3) % 5)));
    const auto mask = bright.search(100);
    EXPECT_TRUE(mask.coversFrame);
    EXPECT_TRUE(mask.boxes.empty());
}

TEST(StructureBoxes, LimitScaleAndPickerSensitivity) {
    Grid g(12, 10);
    g.raise(5, 5, 4.5 * kT);
    g.raise(6, 5, 4.5 * kT);
    const ObjectBoxPicker picker{g.cells, g.us, g.vs, g.medians, 12};
    EXPECT_EQ(picker.objectBoxes(ObjectBoxPicker::defaultSensitivity), g.search().boxes);
    EXPECT_TRUE(picker.objectBoxes(-1).empty());  // thresholds doubled: 4.5t is below 3·2t
    EXPECT_EQ(picker.objectBoxes(-1), g.search(12, 2.0).boxes);
    EXPECT_EQ(ObjectBoxPicker::sensitivityRange.lowerBound, -5.0);
    EXPECT_EQ(ObjectBoxPicker::sensitivityRange.upperBound, 1.0);
}

TEST(StructureHelpers, ScatterExcessComponentsAndNeighbours) {
    // Rows of two boxes have no horizontal triple: scatter 0.
    Grid narrow(2, 8);
    std::vector<double> values(narrow.cells.size(), 0.0);
    values[3] = 5;
    EXPECT_EQ(GR::neighborScatter(values, narrow.cells, narrow.index), 0.0);

    // Alternating row values: every second difference is 2 in magnitude.
    Grid row(5, 1);
    const std::vector<double> zigzag{0, 1, 0, 1, 0};
    EXPECT_DOUBLE_EQ(GR::neighborScatter(zigzag, row.cells, row.index), 2.0 / 0.385 / 2.449489742783178);

    // Excess against ring medians; a low box has none, a box with sparse rings has none.
    Grid g(13, 13);
    std::vector<double> x(g.cells.size(), 1.0);
    x[static_cast<std::size_t>(g.at(6, 6))] = 4.0;
    x[static_cast<std::size_t>(g.at(6, 7))] = -3.0;
    EXPECT_DOUBLE_EQ(GR::localExcess(g.at(6, 6), x, g.cells, g.index), 3.0);
    EXPECT_EQ(GR::localExcess(g.at(6, 7), x, g.cells, g.index), 0.0);
    Grid tiny(3, 3);
    std::vector<double> t(9, 0.0);
    t[4] = 9;
    EXPECT_EQ(GR::localExcess(4, t, tiny.cells, tiny.index), 0.0);

    const std::set<int> set{g.at(1, 1), g.at(2, 1), g.at(5, 5), g.at(5, 6), g.at(9, 9)};
    const auto parts = GR::components(set, g.cells, g.index);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(std::set<int>(parts[0].begin(), parts[0].end()), (std::set<int>{g.at(1, 1), g.at(2, 1)}));
    EXPECT_EQ(parts[2], std::vector<int>{g.at(9, 9)});
    const std::set<int> corner{g.at(0, 0)};
    EXPECT_EQ(GR::neighbors(corner, g.cells, g.index), (std::set<int>{g.at(1, 0), g.at(0, 1)}));
}
