#pragma once
#include <vector>

#include "core/stacking/StackingPipeline.hpp"

namespace velnor {

/// One stacking report for a whole mosaic, made from its panels' reports.
namespace MergedPanelReport {

/// Merges the panels' reports (in panel order): `aligned` summed; `skipped`
/// joined in report order; `inliers`, `quality`, `autoExcluded` and
/// `flaggedKept` united, the earliest report winning on a repeated path;
/// `referenceStars`, `qualityMedians`, `syntheticFlat`, `frameWidth` and
/// `frameHeight` from the first report; `geometry` always none. An empty list
/// gives the empty report. Never fails.
StackingPipeline::Report merged(const std::vector<StackingPipeline::Report>& reports);

}  // namespace MergedPanelReport
}  // namespace velnor
