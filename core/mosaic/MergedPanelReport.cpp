/*
 * Folds the panels' stacking reports into one: single-valued fields are copied from the front
 * report, then a loop over all reports, the front one included, adds the counts and collects the
 * per-path entries.
 */
#include "core/mosaic/MergedPanelReport.hpp"

namespace velnor::MergedPanelReport {

StackingPipeline::Report merged(const std::vector<StackingPipeline::Report>& reports) {
    // Starts from the defaults, which is also how `geometry` stays unset: no line below assigns
    // it.
    StackingPipeline::Report result;
    if (reports.empty()) return result;
    const StackingPipeline::Report& first = reports.front();
    result.referenceStars = first.referenceStars;
    result.qualityMedians = first.qualityMedians;
    result.syntheticFlat = first.syntheticFlat;
    result.frameWidth = first.frameWidth;
    result.frameHeight = first.frameHeight;
    for (const StackingPipeline::Report& report : reports) {
        result.aligned += report.aligned;
        result.skipped.insert(result.skipped.end(), report.skipped.begin(), report.skipped.end());
        // `insert` keeps an existing key, so the earliest report's value wins.
        result.inliers.insert(report.inliers.begin(), report.inliers.end());
        // Same rule as for `inliers`: report order decides, so the loop must keep running front to
        // back.
        result.quality.insert(report.quality.begin(), report.quality.end());
        result.autoExcluded.insert(report.autoExcluded.begin(), report.autoExcluded.end());
        result.flaggedKept.insert(report.flaggedKept.begin(), report.flaggedKept.end());
    }
    return result;
}

}  // namespace velnor::MergedPanelReport
