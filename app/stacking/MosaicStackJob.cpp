/*
 * Runs a copy of one configured pipeline over each mosaic panel, then hands the panel masters to a
 * joiner and merges the panel reports into a single result. Progress from a panel is shifted by
 * the lights of the panels before it, so the caller sees one count over the whole mosaic. The
 * panels share nothing but that running count, which can be a plain integer because they run
 * strictly one after another.
 */
#include "app/stacking/MosaicStackJob.hpp"

#include <string>

#include "core/mosaic/MergedPanelReport.hpp"
#include "core/mosaic/MosaicJoiner.hpp"
#include "core/mosaic/MosaicPanel.hpp"
#include "core/mosaic/MosaicSession.hpp"
#include "core/mosaic/PanelPlacement.hpp"

namespace velnor::app {

StackingPipeline::Result MosaicStackJob::run(const MosaicLayout& layout, const StackPlan& plan,
                                             const StackingPipeline& pipeline, const StackJob::Log& log,
                                             const StackJob::Progress& progress,
                                             const CancellationToken& cancellation) {
    const std::vector<MosaicLayout::PanelLights> panels = layout.panelsAmong(plan.lights);
    // Checked in a loop of its own, so that a short last panel fails at once and not after hours
    // spent on the earlier ones.
    for (const auto& panel : panels)
        if (panel.lights.size() < 2) throw MosaicError::tooFewLights(panel.id);

    // Counted from the panels and not from the plan's lights; otherwise lights that lie in no
    // panel would keep the count from ever reaching the total.
    std::int64_t total = 0;
    for (const auto& panel : panels) total += static_cast<std::int64_t>(panel.lights.size());
    std::int64_t done = 0;

    std::vector<MosaicPanel> stacked;
    std::vector<StackingPipeline::Report> reports;
    stacked.reserve(panels.size());
    reports.reserve(panels.size());
    for (const auto& panel : panels) {
        const auto count = static_cast<std::int64_t>(panel.lights.size());
        if (log) log("Panel " + std::to_string(panel.id) + ": " + std::to_string(count) + " lights");
        StackingPipeline copy = pipeline;
        // Captured by value, since `done` moves on after the run. With panels of 10 and 15 lights,
        // the third light of the second panel is reported as 13 of 25.
        const std::int64_t before = done;
        copy.progress = [&progress, before, total](const StackingPipeline::Progress& p) {
            if (!progress) return;
            switch (p.kind) {
                case StackingPipeline::Progress::Kind::detecting:
                    progress(StackJob::Event::ofPipeline(
                        StackingPipeline::Progress::detecting(before + p.completed, total)));
                    break;
                case StackingPipeline::Progress::Kind::aligning:
                    progress(StackJob::Event::ofPipeline(
                        StackingPipeline::Progress::aligning(before + p.completed, total)));
                    break;
                // The remaining kinds pass unshifted, so a stacking event still tells the frame
                // count of its own panel.
                default: progress(StackJob::Event::ofPipeline(p)); break;
            }
        };
        StackingPipeline::Result result = copy.run(panel.lights, cancellation);
        reports.push_back(result.report);
        stacked.emplace_back(panel.id, std::move(result.master), reports.back());
        done += count;
    }

    if (progress) progress(StackJob::Event::joining());
    const MosaicJoiner joiner(MosaicPlacement(Aligner(2.0, 20, Aligner::ScaleRange{0.9, 1.1}, 100.0),
                                              StarDetector(8.0, 300, 2, 400, true)));
    MosaicJoiner::Log joinLog;
    if (log) joinLog = [&log](std::string_view line) { log(line); };
    MosaicJoiner::Result joined = joiner.join(stacked, layout.scaleX, layout.scaleY, joinLog, cancellation);
    return StackingPipeline::Result{std::move(joined.master), MergedPanelReport::merged(reports)};
}

}  // namespace velnor::app
