#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/develop/ClosedRange.hpp"
#include "core/report/StackReportModel.hpp"
#include "core/util/IsoDate.hpp"

namespace velnor {

/// One per-frame measurement over the night: smoothed with a rolling median and
/// cut into segments at pauses, with the value range of its chart axis.
struct NightSeries {
    struct Sample {
        /// Capture time of the frame.
        Date time{};
        /// The smoothed value at that frame.
        double value = 0;
        /// The run of frames between pauses: 0 for the first, then 1, 2, …
        std::int64_t segment = 0;

        bool operator==(const Sample&) const = default;
    };

    struct Rules {
        /// Fewer usable frames give no series.
        static constexpr std::int64_t minimumSamples = 3;
        /// Window of the rolling median, in frames.
        static constexpr std::int64_t smoothingFrames = 5;
        /// A gap longer than this many cadences starts a new segment.
        static constexpr double gapCadences = 8;
        /// Quantiles of the values that set a computed domain's ends.
        static constexpr double lowQuantile = 0.02;
        static constexpr double highQuantile = 0.98;
        /// Margin on each side, as a share of the spread between the two quantiles.
        static constexpr double padding = 0.15;
        /// Least margin, as a share of the magnitude of the high quantile.
        static constexpr double flatPadding = 0.05;
    };

    /// Reads the value to follow from a frame.
    using Selector = std::function<std::optional<double>(const StackReportModel::Frame&)>;

    /// The smoothed points, in ascending time order, segment by segment.
    std::vector<Sample> samples;
    /// The value range of the chart's vertical axis.
    ClosedRange domain;

    bool operator==(const NightSeries&) const = default;

    /// The series of the frames that have a capture time and a finite selected
    /// value (others are skipped), sorted by time (stably). Nothing for fewer than
    /// three such frames. A given domain is kept as it is; otherwise it spans the
    /// 0.02 to 0.98 quantiles of the smoothed values with a margin.
    static std::optional<NightSeries> of(std::span<const StackReportModel::Frame> frames, const Selector& value,
                                         std::optional<ClosedRange> domain);

private:
    /// Each value replaced by the upper median of the values within window / 2
    /// places of it (cut short at the ends).
    static std::vector<double> rollingMedian(std::span<const double> values, std::int64_t window);
};

}  // namespace velnor
