// Before the first pass: lights whose headers give another size than the
// first light's are refused without being decoded.
#include <vector>

#include "core/image/FrameSizeProbe.hpp"
#include "core/stacking/StackingPipelineRun.hpp"

namespace velnor {

void StackingPipeline::Run::gateSizes() {
    refusedBySize.clear();
    firstLightSize = FrameSizeProbe::size(inputs.front());
    if (!firstLightSize) return;
    // Headers only: each probe is small, and they run side by side.
    std::vector<std::optional<PixelSize>> sizes(static_cast<std::size_t>(count));
    const bool completed = ParallelRows::chunkedPerform(
        count - 1, 1, cancellation, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t k = begin; k < end; ++k)
                sizes[static_cast<std::size_t>(k + 1)] = FrameSizeProbe::size(inputs[static_cast<std::size_t>(k + 1)]);
        });
    if (!completed) throw CancellationError();
    // A light whose size the header does not tell is loaded; the load says what is wrong with it.
    for (std::int64_t i = 1; i < count; ++i)
        if (const auto& size = sizes[static_cast<std::size_t>(i)]; size && *size != *firstLightSize)
            refusedBySize.emplace(i, *size);
}

std::string StackingPipeline::Run::sizeRefusal(std::int64_t index) const {
    const PixelSize& size = refusedBySize.at(index);
    return "  skip " + name(index) + ": " + std::to_string(size.width) + "x" + std::to_string(size.height) +
           " pixels, unlike the first light's " + std::to_string(firstLightSize->width) + "x" +
           std::to_string(firstLightSize->height);
}

}  // namespace velnor
