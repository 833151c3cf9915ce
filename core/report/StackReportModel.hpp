#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/develop/ClosedRange.hpp"
#include "core/stars/FrameQuality.hpp"
#include "core/stars/QualityFlag.hpp"
#include "core/util/IsoDate.hpp"

namespace velnor {

/// The value types of the night report: frames with their outcome, runs of
/// frames, numbered events and timeline rows, and the report's thresholds.
/// `StackReport` derives from this, so the types read `StackReport::Frame`,
/// `StackReport::Event::Kind` and so on. Every type compares by all its fields.
struct StackReportModel {
    /// The outcome of a frame in this stack.
    class Status {
    public:
        enum class Kind {
            /// Went into the master.
            stacked,
            /// Not stacked, and its capture setup differs from the main setup.
            testShot,
            /// The quality gate left it out, for `flag()`.
            leftOut,
            /// Failed to align.
            skipped,
            /// Not judged in this stack (as a rule: the user excluded it).
            unchecked,
        };

        Status() = default;
        static Status stacked() { return Status(Kind::stacked); }
        static Status testShot() { return Status(Kind::testShot); }
        static Status leftOut(QualityFlag flag) { return Status(Kind::leftOut, flag); }
        static Status skipped() { return Status(Kind::skipped); }
        static Status unchecked() { return Status(Kind::unchecked); }

        Kind kind() const { return kind_; }
        /// The reason of `leftOut`; nothing for every other case.
        std::optional<QualityFlag> flag() const { return flag_; }
        bool is(Kind kind) const { return kind_ == kind; }

        bool operator==(const Status&) const = default;

    private:
        explicit Status(Kind kind, std::optional<QualityFlag> flag = std::nullopt) : kind_(kind), flag_(flag) {}
        Kind kind_ = Kind::stacked;
        std::optional<QualityFlag> flag_;
    };

    /// The mark of a frame on the timeline.
    class Mark {
    public:
        enum class Kind { stacked, problem, leftOutByYou, noStars, none };

        Mark() = default;
        static Mark stacked() { return Mark(Kind::stacked); }
        static Mark problem(QualityFlag flag) { return Mark(Kind::problem, flag); }
        static Mark leftOutByYou() { return Mark(Kind::leftOutByYou); }
        static Mark noStars() { return Mark(Kind::noStars); }
        static Mark none() { return Mark(Kind::none); }

        Kind kind() const { return kind_; }
        /// The flag of `problem`; nothing for every other mark.
        std::optional<QualityFlag> flag() const { return flag_; }

        bool operator==(const Mark&) const = default;

    private:
        explicit Mark(Kind kind, std::optional<QualityFlag> flag = std::nullopt) : kind_(kind), flag_(flag) {}
        Kind kind_ = Kind::none;
        std::optional<QualityFlag> flag_;
    };

    /// Why an earlier version of the project left the frame out.
    struct EarlierVerdict {
        QualityFlag flag = QualityFlag::soft;
        /// Number of the project version whose verdict it is.
        std::int64_t version = 0;
        /// The trail length that version measured, in pixels.
        std::optional<double> trailLength;

        EarlierVerdict() = default;
        EarlierVerdict(QualityFlag flag, std::int64_t version, std::optional<double> trailLength)
            : flag(flag), version(version), trailLength(trailLength) {}
        bool operator==(const EarlierVerdict&) const = default;
    };

    /// A capture setup.
    struct Setup {
        std::optional<double> exposureSeconds;
        std::optional<double> focalLengthMM;

        Setup() = default;
        Setup(std::optional<double> exposureSeconds, std::optional<double> focalLengthMM)
            : exposureSeconds(exposureSeconds), focalLengthMM(focalLengthMM) {}
        bool operator==(const Setup&) const = default;
    };

    /// One light frame of the night.
    struct Frame {
        /// The light's path as the record lists it; also the frame's identity.
        std::string path;
        std::optional<Date> time;
        std::optional<double> exposureSeconds;
        std::optional<double> focalLengthMM;
        /// Typical star trail: length in pixels, angle in degrees.
        std::optional<FrameQuality::Trail> trail;
        /// Shift against the reference frame.
        std::optional<FrameQuality::FieldMove> fieldMove;
        /// Id of the mosaic panel the frame belongs to.
        std::optional<std::int64_t> panel;
        /// Measured light level.
        std::optional<double> light;
        Status status;
        /// Why an earlier version left the frame out; only with status `unchecked`.
        std::optional<EarlierVerdict> earlier;
        /// Its sky was measured (the record holds its quality, from the star
        /// survey or the run), whether or not a light value came of it.
        bool skyMeasured = false;

        Frame() = default;
        Frame(std::string path, std::optional<Date> time, std::optional<double> exposureSeconds,
              std::optional<double> focalLengthMM, std::optional<FrameQuality::Trail> trail,
              std::optional<FrameQuality::FieldMove> fieldMove, std::optional<std::int64_t> panel,
              std::optional<double> light, Status status, std::optional<EarlierVerdict> earlier)
            : path(std::move(path)), time(time), exposureSeconds(exposureSeconds), focalLengthMM(focalLengthMM),
              trail(trail), fieldMove(fieldMove), panel(panel), light(light), status(status), earlier(earlier) {}

        bool operator==(const Frame&) const = default;

        /// The `path`.
        const std::string& id() const { return path; }
        /// The last component of `path` (the file name with its extension).
        std::string name() const;
        /// stacked → stacked; leftOut(flag) → problem(flag); skipped → noStars;
        /// testShot → none; unchecked → problem(earlier flag), or leftOutByYou
        /// without an earlier verdict.
        Mark mark() const;
        /// Whether the mark is problem(trailed).
        bool isTrailed() const;
        /// The trail length to chart: the own trail's length, else the earlier
        /// verdict's trail length, else nothing.
        std::optional<double> chartTrail() const;
        /// A chart trail exists and the frame is not a test shot.
        bool isDrawn() const;
    };

    /// A run of consecutive frames with the same status.
    struct Group {
        Status status;
        std::vector<Frame> frames;

        bool operator==(const Group&) const = default;

        /// Capture time of the first frame (nothing when empty or without a time).
        std::optional<Date> start() const;
        /// Capture time of the last frame.
        std::optional<Date> end() const;
    };

    /// How trailing develops over a run of trailed frames.
    enum class TrailPattern { steady, growing, changing };

    /// One numbered event of the night.
    struct Event {
        /// Stacking in the main setup begins after a run of test shots.
        struct SessionStart {
            Setup setup;
            bool operator==(const SessionStart&) const = default;
        };
        /// A run of frames left out for trailed stars; the pattern when it can be told.
        struct Trailed {
            std::optional<TrailPattern> pattern;
            bool operator==(const Trailed&) const = default;
        };
        /// A run of frames left out for another reason.
        struct LeftOut {
            QualityFlag flag = QualityFlag::soft;
            bool operator==(const LeftOut&) const = default;
        };
        /// Trailed frames recur with a period.
        struct PeriodicTrails {
            double periodSeconds = 0;
            double concentration = 0;
            bool operator==(const PeriodicTrails&) const = default;
        };
        /// The field jumped `count` times between stacked frames.
        struct FieldJumps {
            std::int64_t count = 0;
            double largestPixels = 0;
            bool operator==(const FieldJumps&) const = default;
        };
        /// Field rotation of the stacked frames.
        struct PolarAlignment {
            /// Drift at the frame corner during one exposure, in pixels.
            double cornerPixelsPerExposure = 0;
            /// Rotation rate in arc minutes per hour.
            double arcminPerHour = 0;
            bool operator==(const PolarAlignment&) const = default;
        };
        /// A run of test shots.
        struct TestShots {
            bool operator==(const TestShots&) const = default;
        };
        /// A run of frames that failed to align.
        struct Skipped {
            bool operator==(const Skipped&) const = default;
        };

        using Kind = std::variant<SessionStart, Trailed, LeftOut, PeriodicTrails, FieldJumps, PolarAlignment,
                                  TestShots, Skipped>;

        /// 1-based position in the report's event list; also the event's identity.
        std::int64_t number = 0;
        Kind kind;
        std::optional<Date> start;
        std::optional<Date> end;
        /// The frames the event concerns; empty for session start and polar alignment.
        std::vector<Frame> frames;

        bool operator==(const Event&) const = default;

        std::int64_t id() const { return number; }
    };

    /// One row of the timeline.
    struct Row {
        /// In the order they were added.
        std::vector<Event> events;

        bool operator==(const Row&) const = default;

        /// The number of the first event; nothing for a row without events.
        std::optional<std::int64_t> id() const;
        /// The frames of all events, concatenated in event order.
        std::vector<Frame> frames() const;
        /// The start of the first event (not the earliest start).
        std::optional<Date> start() const;
        /// The latest end among the events that have one.
        std::optional<Date> end() const;
        /// The kind of the first event.
        std::optional<Event::Kind> kind() const;
    };

    /// The fixed thresholds of the report.
    struct Rules {
        /// A frame's exposure matches a setup's within this fraction of the setup's exposure.
        static constexpr double exposureTolerance = 0.1;
        /// A run of frames of one status becomes an event only with at least this many frames.
        static constexpr std::int64_t minimumRowFrames = 3;
        static constexpr double steadyLengthSpread = 0.1;
        static constexpr double steadyAngleSpreadDegrees = 5;
        static constexpr double growingRise = 0.3;
        static constexpr double changingLengthSpread = 0.3;
        static constexpr double changingAngleSpreadDegrees = 20;
        /// A field move between consecutive stacked frames larger than this is a jump (pixels).
        static constexpr double fieldJumpPixels = 10;
        static constexpr std::int64_t minimumFieldJumps = 2;
        /// Corner drift per exposure (pixels) above which the polar-alignment event is raised.
        static constexpr double polarCornerPixels = 1;
        static constexpr double chartBulkQuantile = 0.98;
        static constexpr double minimumTrailTop = 1;
        static constexpr double minimumFieldTop = 1;
        /// Value domain of the sky-light series.
        static constexpr ClosedRange lightDomain{0, 1.05};
    };
};

}  // namespace velnor

template <>
struct std::hash<velnor::StackReportModel::Status> {
    std::size_t operator()(const velnor::StackReportModel::Status& status) const noexcept {
        return static_cast<std::size_t>(status.kind()) * 16 + (status.flag() ? static_cast<std::size_t>(*status.flag()) + 1 : 0);
    }
};

template <>
struct std::hash<velnor::StackReportModel::Mark> {
    std::size_t operator()(const velnor::StackReportModel::Mark& mark) const noexcept {
        return static_cast<std::size_t>(mark.kind()) * 16 + (mark.flag() ? static_cast<std::size_t>(*mark.flag()) + 1 : 0);
    }
};

template <>
struct std::hash<velnor::StackReportModel::Setup> {
    std::size_t operator()(const velnor::StackReportModel::Setup& setup) const noexcept {
        const auto part = [](const std::optional<double>& v) { return v ? std::hash<double>{}(*v) : 0x51ed27u; };
        const std::size_t h = part(setup.exposureSeconds);
        return h ^ (part(setup.focalLengthMM) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

template <>
struct std::hash<velnor::StackReportModel::EarlierVerdict> {
    std::size_t operator()(const velnor::StackReportModel::EarlierVerdict& verdict) const noexcept {
        std::size_t h = static_cast<std::size_t>(verdict.flag) * 1000003u ^ std::hash<std::int64_t>{}(verdict.version);
        if (verdict.trailLength) h ^= std::hash<double>{}(*verdict.trailLength) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};
