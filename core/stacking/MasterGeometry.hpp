#pragma once
#include <cstdint>
#include <string>
#include <utility>

namespace velnor {

/// Where a master lies in its reference light: the run reports it and the
/// stack record keeps it (`StackRecord::MasterGeometry`).
struct MasterGeometry {
    /// Path of the light to which every light was aligned.
    std::string reference;
    /// Origin of the master in the reference light's pixel grid.
    std::int64_t originX = 0;
    std::int64_t originY = 0;

    MasterGeometry() = default;
    MasterGeometry(std::string reference, std::int64_t originX, std::int64_t originY)
        : reference(std::move(reference)), originX(originX), originY(originY) {}
    bool operator==(const MasterGeometry&) const = default;
};

}  // namespace velnor
