#pragma once
#include "app/stacking/StackJob.hpp"
#include "core/project/MosaicLayout.hpp"

namespace velnor::app {

/// The mosaic branch of the stack job: every panel of the layout stacked on
/// its own with the same pipeline, one after the other, then the panel masters
/// joined and the panel reports merged.
namespace MosaicStackJob {

/// Stacks and joins the panels. A panel with fewer than two of the plan's
/// lights ends the run with `MosaicError::tooFewLights` before anything is
/// stacked. Star-finding and alignment counts are sent against the whole
/// mosaic. Lights of the plan in no panel are not stacked. Synchronous, on the
/// calling thread; errors and cancellation propagate unchanged.
StackingPipeline::Result run(const MosaicLayout& layout, const StackPlan& plan, const StackingPipeline& pipeline,
                             const StackJob::Log& log, const StackJob::Progress& progress,
                             const CancellationToken& cancellation);

}  // namespace MosaicStackJob
}  // namespace velnor::app
