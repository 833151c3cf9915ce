/*
 * Checks how the stacking reports of several mosaic panels are combined into one. The helpers
 * build reports whose values reveal their panel, and the tests merge two, one and none of them.
 * Aligned counts are added and lists joined, maps are united with the earlier panel winning a
 * shared key, and single values come from the first report.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/mosaic/MergedPanelReport.hpp"
#include "core/project/StackRecord.hpp"

namespace velnor {
namespace {

// The star count serves as a label that shows which report an entry was taken from.
FrameQuality quality(std::int64_t stars) {
    FrameQuality q;
    q.starCount = stars;
    return q;
}

/// A panel report whose every field tells which panel it came from.
StackingPipeline::Report panelReport(int panel, std::int64_t aligned) {
    StackingPipeline::Report r;
    r.aligned = aligned;
    r.skipped = {"/p" + std::to_string(panel) + "/skipped.fits"};
    r.referenceStars = 100 * panel;
    // Both panels list /shared.fits with different values, so the merge has to choose; a.fits has
    // its own path in each panel and has to survive from both.
    r.inliers = {{"/shared.fits", panel}, {"/p" + std::to_string(panel) + "/a.fits", 10 * panel}};
    r.quality = {{"/shared.fits", quality(panel)}, {"/p" + std::to_string(panel) + "/a.fits", quality(10 * panel)}};
    r.qualityMedians = QualityGate::SetMedians{static_cast<double>(panel), 0.1, 50, 0.2, 0.01, std::nullopt};
    // The flag differs by panel, so the merged entry shows whether the first was kept, replaced or
    // joined with the second.
    r.autoExcluded = {{"/shared.fits", {panel == 1 ? QualityFlag::soft : QualityFlag::dim}}};
    r.flaggedKept = {{"/p" + std::to_string(panel) + "/k.fits", {QualityFlag::trailed}}};
    r.syntheticFlat = SyntheticFlat::Summary({0.9, 0.9, static_cast<double>(panel)}, aligned);
    r.geometry = StackRecord::MasterGeometry("/p" + std::to_string(panel) + "/a.fits", panel, panel);
    r.frameWidth = 1000 + panel;
    r.frameHeight = 500 + panel;
    return r;
}

TEST(MergedPanelReport, MergesPanelsEarliestFirst) {
    const auto first = panelReport(1, 30), second = panelReport(2, 25);
    const auto merged = MergedPanelReport::merged({first, second});
    // 30 + 25 frames: a sum, unlike the reference stars below, which remain the first panel's 100
    // instead of becoming 300.
    EXPECT_EQ(merged.aligned, 55);
    EXPECT_EQ(merged.skipped, (std::vector<std::string>{"/p1/skipped.fits", "/p2/skipped.fits"}));
    EXPECT_EQ(merged.referenceStars, 100);
    EXPECT_EQ(merged.inliers, (std::map<std::string, std::int64_t>{{"/shared.fits", 1}, {"/p1/a.fits", 10}, {"/p2/a.fits", 20}}));
    // Two entries from each panel make three, because /shared.fits counts once.
    EXPECT_EQ(merged.quality.size(), 3u);
    EXPECT_EQ(merged.quality.at("/shared.fits"), quality(1));
    EXPECT_EQ(merged.quality.at("/p2/a.fits"), quality(20));
    EXPECT_EQ(merged.qualityMedians, first.qualityMedians);
    EXPECT_EQ(merged.autoExcluded.at("/shared.fits"), std::vector<QualityFlag>{QualityFlag::soft});
    EXPECT_EQ(merged.flaggedKept.size(), 2u);
    EXPECT_EQ(merged.syntheticFlat, first.syntheticFlat);
    // Each input had a geometry, but each describes its own panel's master, so the merged report
    // carries none.
    EXPECT_FALSE(merged.geometry);
    EXPECT_EQ(merged.frameWidth, 1001);
    EXPECT_EQ(merged.frameHeight, 501);
}

TEST(MergedPanelReport, SingleReportLosesOnlyItsGeometry) {
    auto expected = panelReport(3, 12);
    const auto merged = MergedPanelReport::merged({expected});
    // The reset comes after the merge, so the report passed in still had a geometry to lose.
    expected.geometry.reset();
    EXPECT_EQ(merged.aligned, expected.aligned);
    EXPECT_EQ(merged.skipped, expected.skipped);
    EXPECT_EQ(merged.referenceStars, expected.referenceStars);
    EXPECT_EQ(merged.inliers, expected.inliers);
    EXPECT_EQ(merged.judgement(), expected.judgement());
    EXPECT_EQ(merged.syntheticFlat, expected.syntheticFlat);
    EXPECT_FALSE(merged.geometry);
    EXPECT_EQ(merged.frameWidth, expected.frameWidth);
    EXPECT_EQ(merged.frameHeight, expected.frameHeight);
}

TEST(MergedPanelReport, NoReportsGiveTheEmptyReport) {
    // An empty list is valid input and gives zero counts, empty collections and unset optionals
    // rather than an error.
    const auto merged = MergedPanelReport::merged({});
    EXPECT_EQ(merged.aligned, 0);
    EXPECT_EQ(merged.referenceStars, 0);
    EXPECT_EQ(merged.frameWidth, 0);
    EXPECT_EQ(merged.frameHeight, 0);
    EXPECT_TRUE(merged.skipped.empty() && merged.inliers.empty() && merged.quality.empty() &&
                merged.autoExcluded.empty() && merged.flaggedKept.empty());
    EXPECT_FALSE(merged.qualityMedians || merged.syntheticFlat || merged.geometry);
}

}  // namespace
}  // namespace velnor
