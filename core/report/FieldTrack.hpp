#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/report/StackReportModel.hpp"
#include "core/stars/FrameQuality.hpp"
#include "core/util/IsoDate.hpp"

namespace velnor {

/// The field drift of a night's stacked frames as one time series: cut into
/// segments at re-framings, panel changes and pauses; the slow drift of each
/// segment removed by a quadratic in time; the rest projected onto the night's
/// principal axis. Nothing here fails.
struct FieldTrack {
    /// One point of the track.
    struct Sample {
        Date time{};
        /// Residual field move along the principal axis (cos θ, sin θ), in pixels; may be negative.
        double pixels = 0;
        /// Segment number, counted over all segments of the night in time order,
        /// short segments included (so numbers can skip).
        std::int64_t segment = 0;

        bool operator==(const Sample&) const = default;
    };

    struct Rules {
        /// A field jump larger than this between consecutive frames starts a new segment (pixels).
        static constexpr double reframingPixels = 100;
        /// Segments with fewer frames yield no samples.
        static constexpr std::int64_t minimumSegmentFrames = 6;
        /// A pause longer than this many cadences starts a new segment.
        static constexpr double gapCadences = 8;
    };

    /// A stacked frame's place on the track.
    struct TrackPoint {
        Date time{};
        FrameQuality::FieldMove move;
        std::optional<std::int64_t> panel;

        bool operator==(const TrackPoint&) const = default;
    };

    /// The track of the report's stacked frames that have a capture time and a
    /// field move, in time order (ties keep report order). Empty when no segment
    /// has six frames.
    static std::vector<Sample> samples(std::span<const StackReportModel::Frame> frames);

    /// Segments of points in time order: a point joins the last segment when it
    /// has that segment's last point's panel, moved at most 100 pixels from it and
    /// follows it by at most `maximumGap` seconds.
    static std::vector<std::vector<TrackPoint>> split(std::span<const TrackPoint> points, double maximumGap);

    /// Least-squares (c0, c1, c2) of y ≈ c0 + c1 t + c2 t², pairs taken up to the
    /// shorter list; nothing for fewer than three values or singular equations.
    static std::optional<std::array<double, 3>> quadraticFit(std::span<const double> y, std::span<const double> t);

    /// Unit direction (cos θ, sin θ) of the principal axis of the points about the
    /// origin; (1, 0) when all points are at the origin or there are none.
    static std::pair<double, double> principalAxis(std::span<const std::pair<double, double>> points);
};

}  // namespace velnor
