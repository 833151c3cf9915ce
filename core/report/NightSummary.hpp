#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/report/DateRange.hpp"
#include "core/report/PeriodicTrails.hpp"
#include "core/report/StackReportModel.hpp"
#include "core/stars/QualityFlag.hpp"

namespace velnor {

/// The facts behind the few sentences that open the night's review: how the
/// mount behaved, when clouds passed and why frames were left out.
struct NightSummary {
    /// The verdict on tracking.
    struct Mount {
        /// Trailed frames recur with the fit's period; `lostFrames` frames are trailed.
        struct Periodic {
            double periodSeconds = 0;
            std::int64_t lostFrames = 0;
            bool operator==(const Periodic&) const = default;
        };
        /// Frames trailed without a convincing period.
        struct Trailed {
            std::int64_t frames = 0;
            bool operator==(const Trailed&) const = default;
        };
        /// The first field-jumps event of the timeline.
        struct Jumps {
            std::int64_t count = 0;
            double largestPixels = 0;
            bool operator==(const Jumps&) const = default;
        };
        /// Nothing to report.
        struct Steady {
            bool operator==(const Steady&) const = default;
        };

        std::variant<Periodic, Trailed, Jumps, Steady> value = Steady{};

        bool operator==(const Mount&) const = default;
    };

    /// One reason frames were left out.
    struct Reason {
        QualityFlag flag = QualityFlag::soft;
        /// Frames the quality gate left out for this flag.
        std::int64_t gate = 0;
        /// Frames the user left out whose earlier verdict carries this flag.
        std::int64_t unchecked = 0;

        bool operator==(const Reason&) const = default;

        std::int64_t count() const { return gate + unchecked; }
    };

    struct Rules {
        /// A cloud span starting at most this many seconds after the previous one's end joins it.
        static constexpr double cloudJoinSeconds = 600;
    };

    Mount mount;
    /// Capture times of the frames whose verdict is dim, joined into spans, ascending.
    std::vector<DateRange> cloudSpans;
    /// One per flag that occurred, most frequent first (ties by raw-value text).
    std::vector<Reason> reasons;
    std::int64_t skippedCount = 0;
    std::int64_t uncheckedCount = 0;
    /// Unchecked frames without an earlier verdict.
    std::int64_t uncheckedByEyeCount = 0;
    /// Lights whose files could not be read: left out, but not by anyone's choice.
    std::int64_t unreadableCount = 0;
    /// Lights left out because their size differs from the night's.
    std::int64_t otherSizeCount = 0;

    NightSummary() = default;
    /// The summary of the report's frames, rows and periodic fit. Never fails.
    NightSummary(std::span<const StackReportModel::Frame> frames, std::span<const StackReportModel::Row> rows,
                 const std::optional<PeriodicTrails::Fit>& periodic);

    bool operator==(const NightSummary&) const = default;

    /// Frames left out, skipped or unchecked: every reason's count, plus the
    /// skipped, the unchecked-by-eye, the unreadable and the other-size frames.
    std::int64_t leftOutCount() const;
    /// The count of the `dim` reason; 0 without one.
    std::int64_t cloudCount() const;

private:
    /// Spans in ascending order, each joined to the previous result when it starts
    /// at most `within` seconds after that one's end.
    static std::vector<DateRange> joined(std::span<const DateRange> spans, double within);
};

}  // namespace velnor
