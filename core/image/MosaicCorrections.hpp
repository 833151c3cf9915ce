#pragma once
#include <cstddef>
#include <span>

#include "core/image/FITSReader.hpp"
#include "core/image/Parallel.hpp"

namespace velnor {

/// The calibration a FITS frame's raw sensor plane gets before anything else,
/// borrowed from the code that owns it: any object with
/// `apply(RawMosaic&, const CancellationToken&) const` (the calibration masters),
/// or none. The object must outlive the view.
class MosaicCalibration {
public:
    MosaicCalibration(std::nullptr_t = nullptr) {}
    template <class Masters>
        requires requires(const Masters& masters, RawMosaic& mosaic, const CancellationToken& cancellation) {
            masters.apply(mosaic, cancellation);
        }
    MosaicCalibration(const Masters* masters) : masters_(masters) {
        if (masters)
            apply_ = [](const void* m, RawMosaic& mosaic, const CancellationToken& cancellation) {
                static_cast<const Masters*>(m)->apply(mosaic, cancellation);
            };
    }

    /// Whether there is a calibration to apply.
    explicit operator bool() const { return apply_ != nullptr; }
    /// Calibrates the plane in place; only when there is a calibration.
    void apply(RawMosaic& mosaic, const CancellationToken& cancellation) const { apply_(masters_, mosaic, cancellation); }

private:
    const void* masters_ = nullptr;
    void (*apply_)(const void*, RawMosaic&, const CancellationToken&) = nullptr;
};

/// The hot pixels taken off a Bayer frame's calibrated plane, borrowed from the
/// code that owns them: any object with `subtract(std::span<float>) const` (the
/// night's hot-pixel map), or none. The object must outlive the view.
class HotPixelCorrection {
public:
    HotPixelCorrection(std::nullptr_t = nullptr) {}
    template <class Map>
        requires requires(const Map& map, std::span<float> plane) { map.subtract(plane); }
    HotPixelCorrection(const Map* map) : map_(map) {
        if (map) subtract_ = [](const void* m, std::span<float> plane) { static_cast<const Map*>(m)->subtract(plane); };
    }

    /// Whether there is a map to subtract.
    explicit operator bool() const { return subtract_ != nullptr; }
    /// Subtracts the map from the plane in place; only when there is a map.
    void subtract(std::span<float> plane) const { subtract_(map_, plane); }

private:
    const void* map_ = nullptr;
    void (*subtract_)(const void*, std::span<float>) = nullptr;
};

}  // namespace velnor
