#pragma once
#include <cstdint>
#include <vector>

#include "core/stars/Star.hpp"

namespace velnor::test {

/// Forty stars, brightest first, spread from a fixed `seed` over a 6000 × 4000
/// frame at least 200 px from its edges, and moved by (dx, dy): the same seed
/// gives the same field, so shifted copies stand for a drifting night.
inline std::vector<Star> starField(std::uint32_t seed, double dx = 0, double dy = 0) {
    std::vector<Star> stars;
    std::uint32_t state = seed;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / static_cast<double>(1u << 24);
    };
    for (int i = 0; i < 40; ++i) {
        const double x = 200 + next() * 5600;
        const double y = 200 + next() * 3600;
        stars.push_back(Star{x + dx, y + dy, 1000.0 - i});
    }
    return stars;
}

}  // namespace velnor::test
