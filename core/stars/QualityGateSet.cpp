/*
 * Judges a set in two passes: the first flags each measured light against the set's own medians
 * and counts those that could go, the second marks them as left out. The count must be complete
 * before the first mark, because either all of them go or none.
 */
#include "core/stars/QualityGateSet.hpp"

#include <algorithm>

namespace velnor::QualityGate {

std::size_t SetVerdicts::leftOutCount() const {
    return static_cast<std::size_t>(std::count(leftOut.begin(), leftOut.end(), true));
}

SetVerdicts judgeSet(std::span<const Candidate> lights, const Thresholds& thresholds) {
    SetVerdicts verdicts;
    verdicts.flags.resize(lights.size());
    verdicts.leftOut.assign(lights.size(), false);
    std::vector<FrameQuality> measured;
    measured.reserve(lights.size());
    for (const Candidate& light : lights)
        if (light.quality) measured.push_back(*light.quality);
    verdicts.medians = medians(measured);
    if (!verdicts.medians) return verdicts;

    std::size_t droppable = 0;
    for (std::size_t i = 0; i < lights.size(); ++i) {
        if (!lights[i].quality) continue;
        verdicts.flags[i] = flags(*lights[i].quality, *verdicts.medians, thresholds);
        if (!verdicts.flags[i].empty() && !lights[i].exempt) ++droppable;
    }
    // Of 3 lights with 2 droppable only 1 would stay, so the flags are kept but no light is left
    // out.
    if (lights.size() - droppable < 2) {
        verdicts.tooSmallToDrop = true;
        return verdicts;
    }
    for (std::size_t i = 0; i < lights.size(); ++i)
        verdicts.leftOut[i] = !verdicts.flags[i].empty() && !lights[i].exempt;
    return verdicts;
}

}  // namespace velnor::QualityGate
