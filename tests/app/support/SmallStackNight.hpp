#pragma once

#include <filesystem>
#include <utility>
#include <vector>

#include "tests/support/SampleNight.hpp"

namespace velnor::app::testing {

/// The stack runs' night: eight 256 × 256 FITS lights of 30 s with small shifts, and three biases; the
/// lights carry the given defects.
inline velnor::test::SampleNight::Written writeSmallStackNight(
    const std::filesystem::path& folder, std::vector<velnor::test::SampleNight::PlannedDefect> defects = {}) {
    velnor::test::SampleNight::Parameters p;
    p.width = 256;
    p.height = 256;
    p.lights = 8;
    p.darks = 0;
    p.flats = 0;
    p.biases = 3;
    p.exposureSeconds = 30;
    p.driftPerFrame = 0.4;
    p.ditherPixels = 1.5;
    p.starCount = 40;
    p.nebula = false;
    p.defects = std::move(defects);
    return velnor::test::SampleNight(p).write(folder);
}

}  // namespace velnor::app::testing
