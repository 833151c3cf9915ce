// Stages 13 to 15 of a stacking run: relative light and the dim test,
// stacking, auto-crop and the report.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/stacking/DriftTrim.hpp"
#include "core/stacking/StackingPipelineRun.hpp"
#include "core/util/NumberFormat.hpp"

namespace velnor {

namespace {

/// A double as the platform's default text: the shortest round trip, with
/// ".0" added to whole numbers ("3.0", "2.5").
std::string defaultDecimal(double value) {
    std::string text = NumberFormat::shortest(value);
    // The letters cover exponents, "nan" and "inf", which must not get a suffix: "1e-07" stays as
    // it is.
    if (text.find_first_of(".eEna") == std::string::npos) text += ".0";
    return text;
}

/// Smallest and largest of every third value starting at index 1 (the green
/// channel), each transformed; `fallback` for both when there is none.
template <class Transform>
std::pair<double, double> greenRange(const std::vector<double>& values, double fallback, Transform transform) {
    // Starting from the infinities lets the first value set both ends. The range is taken after
    // the transform, so a reciprocal, which turns the order round, still gives low before high:
    // stored 0.8 and 1.25 become 1.25 and 0.8, and the pair is (0.8, 1.25).
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (std::size_t k = 1; k < values.size(); k += 3) {
        const double v = transform(values[k]);
        low = std::min(low, v);
        high = std::max(high, v);
        any = true;
    }
    // Without this the untouched infinities would reach the log line. The fallback goes out
    // untransformed, so the caller gives it in the final unit.
    if (!any) return {fallback, fallback};
    return {low, high};
}

}  // namespace

// Each stored frame's light is its green scale divided by the clearest one, and the frames below
// the floor go out together or not at all. `storedOrder[j]` is the input index of store slot j,
// and `greenScales` runs in slot order too. The two kinds of index must not be mixed: `quality`
// takes the input index, `exclude` the slot.
void StackingPipeline::Run::judgeLight() {
    if (store->count() < 2)
        throw PipelineError::noFrameAligned(quality[static_cast<std::size_t>(reference)].starCount);

    // When there is no clearest light the divisor is 1 and the scales stand as they are. A scale
    // of 0.45 against a clearest of 0.9 gives a light of 0.5.
    const double clearest = QualityGate::clearestLight(greenScales, pipeline.qualityThresholds).value_or(1.0);
    for (std::size_t j = 0; j < storedOrder.size(); ++j)
        quality[static_cast<std::size_t>(storedOrder[j])].light = greenScales[j] / clearest;

    // The light values are written by now, so they are recorded even when no frame may be
    // excluded.
    if (!pipeline.autoExcludeByQuality) return;
    std::vector<std::size_t> candidates;
    for (std::size_t j = 0; j < storedOrder.size(); ++j) {
        const std::int64_t i = storedOrder[j];
        // An exempt frame keeps its light value but is neither excluded nor flagged as dim here.
        if (pipeline.qualityExempt.contains(path(i))) continue;
        const double light = quality[static_cast<std::size_t>(i)].light.value_or(1.0);
        if (light < pipeline.qualityThresholds.dimFloor) candidates.push_back(j);
    }
    // Fixed before anything is excluded, so the whole group gets one verdict: of 5 stored frames,
    // 3 candidates leave 2 and all 3 go, while 4 would leave 1 and all 4 stay, flagged.
    const std::int64_t remaining = store->count() - static_cast<std::int64_t>(candidates.size());
    if (!candidates.empty() && remaining < 2) say("Dim frames would leave fewer than 2; keeping all");
    for (std::size_t j : candidates) {
        const std::int64_t i = storedOrder[j];
        const std::string p = path(i);
        if (remaining < 2) {
            flaggedKept[p].push_back(QualityFlag::dim);
        } else {
            store->exclude(static_cast<std::int64_t>(j));
            autoExcluded[p].push_back(QualityFlag::dim);
            say(fmt::format("  excluded {}: dim ({:.2f} of the clearest)", name(i),
                            quality[static_cast<std::size_t>(i)].light.value_or(1.0)));
        }
    }
}

std::string StackingPipeline::gainsLine(double low, double high, std::int64_t withoutStructure, bool mono) {
    return fmt::format("Exposure gains matched before rejection ({}{:.3f} to {:.3f} of the set's median; {} {} "
                       "without structure left at 1)",
                       mono ? "" : "green: ", low, high, withoutStructure, withoutStructure == 1 ? "frame" : "frames");
}

// Units are powers of 1024 and change at 1073741824 bytes: 536870912 reads "512 MB", 1610612736
// reads "1.5 GB".
std::string StackingPipeline::heldText(std::int64_t bytes) {
    constexpr double mebibyte = 1048576.0;
    constexpr double gibibyte = 1073741824.0;
    const auto value = static_cast<double>(bytes);
    if (value < gibibyte) return fmt::format("{:.0f} MB", value / mebibyte);
    return fmt::format("{:.1f} GB", value / gibibyte);
}

StackingPipeline::Result StackingPipeline::Run::stackAndReport() {
    // Stage 14: how the frames were normalised, then the stack.
    const auto [offsetLow, offsetHigh] = greenRange(store->skyOffsets(), 0.0, [](double v) { return v; });
    // The printed gain is the reciprocal of the value the store holds.
    const auto [gainLow, gainHigh] = greenRange(store->skyGains(), 1.0, [](double v) { return 1.0 / v; });
    const auto [weightLow, weightHigh] = greenRange(store->skyWeights(), 1.0, [](double v) { return v; });
    // A mono night's values are of its one channel, which is no colour.
    const char* channel = monoSky ? "" : "green: ";
    // The low end is negated because the text already says "below": offsets from -0.002 to 0.003
    // read as 0.00200 below to 0.00300 above.
    say(fmt::format("Sky levels matched before rejection ({}{:.5f} below to {:.5f} above the set's median)", channel,
                    -offsetLow, offsetHigh));
    say(gainsLine(gainLow, gainHigh, noStructure, monoSky));
    say(fmt::format("Frames weighed by their noise after the gain ({}{:.2f} to {:.2f} of the typical frame)", channel,
                    weightLow, weightHigh));
    if (!store->cacheDirectory()) say("Aligned frames: " + heldText(store->memoryBytes()) + " in memory");
    // Read while the store still exists; the auto-crop and the report need the number after the
    // store is gone.
    const std::int64_t included = store->includedCount();
    say("Stacking " + std::to_string(included) + " frames (kappa=" + defaultDecimal(pipeline.stacker.kappa) +
        ")\u2026");
    send(Progress::stacking(included));
    Stacker::Stacked stacked = pipeline.stacker.stackWithCoverage(*store, cancellation);
    blocksForStack.reset();
    // Nothing reads the frames again: they go now, and the heap they lay in
    // with them, so that cropping and writing the master add nothing to the
    // run's peak.
    store.reset();
    giveBackFreedHeap();
    ImageBuffer master = std::move(stacked.master);

    // Stage 15: auto-crop and the report.
    std::int64_t originX = canvas.originX;
    std::int64_t originY = canvas.originY;
    if (pipeline.autoCropCoverage) {
        const DriftTrim trim(*pipeline.autoCropCoverage);
        const std::int64_t needed = trim.framesNeeded(included);
        const DriftTrim::Area r = trim.keptArea(stacked.coverage, included, master.width, master.height);
        // An area as large as the master leaves nothing to cut, so pixels and origin stay
        // untouched and no line is logged.
        if (r.width < master.width || r.height < master.height) {
            master = std::move(master).cropped(r.x, r.y, r.width, r.height);
            // The crop offset counts from the canvas corner, so it is added to the canvas origin:
            // an origin of -12 and a crop at x = 20 give 8.
            originX += r.x;
            originY += r.y;
            say("Auto-crop: " + std::to_string(r.width) + "x" + std::to_string(r.height) + " at (" +
                std::to_string(r.x) + "," + std::to_string(r.y) + ") \u2014 region covered by \u2265" +
                std::to_string(needed) + "/" + std::to_string(included) + " frames");
        }
    }
    stacked.coverage = {};

    Result result;
    result.master = std::move(master);
    Report& report = result.report;
    report.aligned = included;
    report.skipped = skipped;
    report.referenceStars = quality[static_cast<std::size_t>(reference)].starCount;
    report.inliers = inliers;
    report.quality = qualityByPath();
    report.qualityMedians = medians;
    report.autoExcluded = autoExcluded;
    report.flaggedKept = flaggedKept;
    report.syntheticFlat = flatSummary;
    report.geometry = MasterGeometry(path(reference), originX, originY);
    // This is the size of the canvas before any crop; the master carries its own, possibly
    // smaller, size.
    report.frameWidth = canvas.width;
    report.frameHeight = canvas.height;
    return result;
}

}  // namespace velnor
