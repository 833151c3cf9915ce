// Before the first pass: lights whose headers give another size than most
// lights' are refused without being decoded.
#include <vector>

#include "core/image/FrameSizeProbe.hpp"
#include "core/stacking/LightSizeGate.hpp"
#include "core/stacking/StackingPipelineRun.hpp"

namespace velnor {

void StackingPipeline::Run::gateSizes() {
    refusedBySize.clear();
    commonLightSize.reset();
    // Headers only: each probe is small, and they run side by side.
    std::vector<std::optional<PixelSize>> sizes(static_cast<std::size_t>(count));
    const bool completed = ParallelRows::chunkedPerform(
        count, 1, cancellation, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t k = begin; k < end; ++k)
                sizes[static_cast<std::size_t>(k)] = FrameSizeProbe::size(inputs[static_cast<std::size_t>(k)]);
        });
    if (!completed) throw CancellationError();
    // The size most lights share is the night's (the reference light, the one
    // with the most stars, is found among them).
    commonLightSize = LightSizeGate::commonSize(sizes);
    if (!commonLightSize) return;
    // A light whose size the header does not tell is loaded; the load says what is wrong with it.
    for (std::int64_t i = 0; i < count; ++i)
        if (const auto& size = sizes[static_cast<std::size_t>(i)]; size && *size != *commonLightSize)
            refusedBySize.emplace(i, *size);
}

std::string StackingPipeline::Run::sizeRefusal(std::int64_t index) const {
    const PixelSize& size = refusedBySize.at(index);
    return "  skip " + name(index) + ": " + LightSizeGate::refusal(size, *commonLightSize);
}

}  // namespace velnor
