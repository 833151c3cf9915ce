#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/image/ObservingSite.hpp"
#include "core/project/StackRecord.hpp"
#include "core/report/DateRange.hpp"
#include "core/report/FieldTrack.hpp"
#include "core/report/NightSeries.hpp"
#include "core/report/NightSummary.hpp"
#include "core/report/PeriodicTrails.hpp"
#include "core/report/StackReportModel.hpp"
#include "core/util/IsoDate.hpp"
#include "core/util/TimeZone.hpp"

namespace velnor {

struct ProjectVersion;

/// The night report of one finished stack: every light's outcome, the runs of
/// frames sharing one, the numbered events and timeline rows, the field-drift
/// and sky-light series, the periodic trailing, the chart scales and the
/// summary. A pure value, built once from a stack record and the project's
/// other versions; building it never fails.
struct StackReport : StackReportModel {
    /// An event before it is numbered.
    struct EventCandidate {
        Event::Kind kind;
        std::vector<Frame> frames;
        std::optional<Date> start;
        std::optional<Date> end;

        bool operator==(const EventCandidate&) const = default;
    };

    /// The periodic-trail fit of the night with the event it raises.
    struct PeriodicCandidate {
        PeriodicTrails::Fit fit;
        EventCandidate event;

        bool operator==(const PeriodicCandidate&) const = default;
    };

    /// A point of field rotation: hours since 1970-01-01 00:00 UTC, turn in arc minutes.
    struct RotationPoint {
        double hours = 0;
        double arcmin = 0;
    };

    /// Every light of the record (the stack run's lights, then the user's
    /// exclusions), in time order when the report has a timeline.
    std::vector<Frame> frames;
    /// Consecutive runs of frames with the same status.
    std::vector<Group> groups;
    /// The numbered events of the night, ordered by start.
    std::vector<Event> events;
    /// Field drift of the stacked frames (in frame order when `noCaptureTimes`).
    std::vector<FieldTrack::Sample> fieldTrack;
    /// Smoothed sky light; absent when too few frames carry a light value.
    std::optional<NightSeries> light;
    NightSummary summary;
    /// The periodic trailing found, if any.
    std::optional<PeriodicTrails::Fit> periodic;
    /// Instants, one period apart, at which the periodic trailing repeats, within
    /// the span of the frames' capture times.
    std::vector<Date> periodTicks;
    /// Top of the trail-length chart, pixels, at least 1.
    double trailTop = Rules::minimumTrailTop;
    /// Top of the field-drift chart, pixels, at least 1.
    double fieldTop = Rules::minimumFieldTop;
    /// Time span of the frames drawn on the timeline.
    DateRange framesSpan;
    /// Time span of the tracking chart (field-track samples and trailed frames).
    DateRange trackingSpan;
    /// Time span of the sky-light series.
    DateRange skySpan;
    /// The events arranged into timeline rows.
    std::vector<Row> rows;
    /// Frames that went into the master (the record's aligned count).
    std::int64_t stackedCount = 0;
    /// Light files of the record: the stack run's, the user-excluded and the unreadable ones.
    std::int64_t totalCount = 0;
    /// Lights whose files could not be read, by path, with the sentence that
    /// says why; not among `frames`, since they carry no facts of the night.
    std::map<std::string, std::string> unreadableLights;
    /// Lights left out because their size differs from the night's, by path,
    /// with the sentence that says so; counted in `totalCount` but, being no
    /// frame of the night's stack, not among `frames`.
    std::map<std::string, std::string> otherSizeLights;
    /// Total exposure of the stacked lights, seconds.
    std::optional<double> integration;
    /// The main capture setup of the night.
    std::optional<Setup> setup;
    /// At least one frame, and every frame has a capture time.
    bool hasTimeline = false;
    /// At least one frame, and none has a capture time that could be read: the
    /// field track then follows the lights in the record's order, one second a
    /// frame from 1970-01-01 00:00 UTC, and tells order rather than time.
    bool noCaptureTimes = false;
    /// The zone in which the night's clock times are shown.
    TimeZone timeZone = TimeZone::local();
    /// The observing site, when the stack run's lights that carry one agree on it.
    std::optional<ObservingSite> site;

    /// The report of `record`, reading the earlier verdicts of `earlier` (the
    /// project's other versions, any order). Never fails.
    StackReport(const StackRecord& record, std::span<const ProjectVersion> earlier);

    // ---- Building blocks of the builder ----
    // (The functions that share a name with a field carry the suffix of their
    // argument: `groupsOf`, `rowsOf`, `eventsOf`, `trailTopOf`, `fieldTopOf`, `periodTicksOver`.)

    /// Per light path, the newest earlier version's gate verdict (trailed when
    /// listed, else the first flag) with the trail length that version measured.
    static std::map<std::string, EarlierVerdict> earlierVerdicts(std::span<const ProjectVersion> versions);
    /// The setup most captures match within the exposure tolerance; ties go to
    /// the larger exact count, then the longer exposure, then the first met.
    /// Nothing when no capture has an exposure or focal length.
    static std::optional<Setup> mainSetup(std::span<const FrameCapture> captures);
    /// Consecutive runs of frames with equal status.
    static std::vector<Group> groupsOf(std::span<const Frame> frames);
    /// Earliest to latest date; the distant past at both ends for no date.
    static DateRange span(std::span<const Date> dates);
    /// The fit's repeat instants within the frames' capture-time span.
    static std::vector<Date> periodTicksOver(const std::optional<PeriodicTrails::Fit>& fit, std::span<const Frame> frames);
    /// ⌈0.98 quantile of the chart trails + 0.5⌉, at least 1.
    static double trailTopOf(std::span<const Frame> frames);
    /// ⌈0.98 quantile of the track's magnitudes⌉, at least 1.
    static double fieldTopOf(std::span<const FieldTrack::Sample> samples);

    // ---- Events and rows ----

    /// The periodic fit of the trailed frames' times (with the cadence of all
    /// capture times) and its event; nothing without a fit.
    static std::optional<PeriodicCandidate> periodicTrails(std::span<const Frame> frames);
    /// The numbered events of the night, ordered by start (absent first, ties in
    /// collection order).
    static std::vector<Event> eventsOf(std::span<const Group> groups, std::span<const Frame> frames,
                                     const std::optional<Setup>& setup,
                                     const std::optional<PeriodicCandidate>& periodic, double cornerRadiusPixels,
                                     bool hasTimeline);
    /// Field jumps of more than 10 pixels between consecutive stacked frames of
    /// one panel, without those on the trailing cycle; an event from two on.
    static std::optional<EventCandidate> fieldJumps(std::span<const Frame> frames,
                                                    const std::optional<PeriodicTrails::Fit>& step);
    /// Field rotation of the stacked frames that betrays polar misalignment.
    static std::optional<EventCandidate> polarAlignment(std::span<const Frame> frames, double exposureSeconds,
                                                        double cornerRadiusPixels);
    /// Trailed events share one row, left-out events one row per flag, skipped
    /// events one row; every other event has its own row; the periodic row first.
    static std::vector<Row> rowsOf(std::span<const Event> events);
    /// How trailing develops over the frames' own trails.
    static std::optional<TrailPattern> trailPattern(std::span<const Frame> frames);

    // ---- Statistics (non-finite values are no data) ----

    /// (quantile 0.9 − quantile 0.1) / upper median; nothing for no values or a median not above 0.
    static std::optional<double> relativeSpread(std::span<const double> values);
    /// Spread (quantile 0.9 − 0.1) of angles in degrees about their mean axis
    /// (θ and θ + 180 are one axis); nothing for no values.
    static std::optional<double> axialSpread(std::span<const double> degrees);
    /// Least-squares slope of arc minutes against hours; nothing when the hours do not vary.
    static std::optional<double> slope(std::span<const RotationPoint> points);
    /// The sorted value at index round((n − 1) q), halves away from zero; nothing for no values.
    static std::optional<double> quantile(std::span<const double> values, double q);
};

}  // namespace velnor
