/*
 * Turns the record of one finished stack and the project's other versions into a night report. The
 * constructor drives the work: it merges earlier verdicts, lists the lights, picks the main setup
 * and gives each light a status, then sorts the frames by time if every one has a capture time.
 * The field track, light series, periodic trails, chart tops, groups and events are derived from
 * those frames, so classifying and sorting must come first. Events feed the rows, and the rows
 * feed the summary. The static helpers share no state and work from their arguments; missing data
 * travels as absent optionals.
 */
#include "core/report/StackReport.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "core/project/ProjectPackage.hpp"

namespace velnor {
namespace {

/// Whether a frame's exposure matches a setup's: both absent, or both present
/// and within the tolerance of the setup's exposure.
bool exposureMatches(const std::optional<double>& frame, const std::optional<double>& setup) {
    if (!frame && !setup) return true;
    if (!frame || !setup) return false;
    // The tolerance scales with the setup, so the test is not symmetric: a 90 s frame fits a 100 s
    // setup (10 <= 10), but a 100 s frame does not fit a 90 s setup (10 > 9).
    return std::fabs(*frame - *setup) <= StackReport::Rules::exposureTolerance * *setup;
}

// Focal lengths must be exactly equal, or both absent; only the exposure has a tolerance.
bool fitsSetup(const std::optional<double>& exposure, const std::optional<double>& focalLength,
               const StackReport::Setup& setup) {
    return focalLength == setup.focalLengthMM && exposureMatches(exposure, setup.exposureSeconds);
}

/// Circular distance between two longitudes, in degrees (179.995 and −179.995 are 0.01 apart).
double longitudeDistance(double a, double b) {
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

// Each site is compared with the first one found, not with its neighbour, and that first site is
// returned unaveraged. Lights without a site are passed over, and user-excluded lights have no
// say.
std::optional<ObservingSite> agreedSite(const StackRecord& record) {
    std::vector<ObservingSite> sites;
    if (record.captures) {
        for (const auto& path : record.lights) {
            const auto found = record.captures->find(path);
            if (found != record.captures->end() && found->second.site) sites.push_back(*found->second.site);
        }
    }
    if (sites.empty()) return std::nullopt;
    const ObservingSite& first = sites.front();
    for (const auto& site : sites) {
        // The negated comparison also rejects NaN: a coordinate that is not a number fails the
        // test and yields no site, where a plain >= would let it through.
        if (!(std::fabs(site.latitude - first.latitude) < 0.01)) return std::nullopt;
        if (!(longitudeDistance(site.longitude, first.longitude) < 0.01)) return std::nullopt;
    }
    return first;
}

// The first capture with a time, in the container's order, decides alone. If it has no offset, or
// one that makes no fixed zone, the search stops and the current zone is used; later captures are
// not consulted.
TimeZone reportTimeZone(const StackRecord& record) {
    if (record.captures) {
        for (const auto& [path, capture] : record.captures.value()) {
            if (!capture.time) continue;
            if (capture.timeOffsetSeconds)
                if (auto zone = TimeZone::fixed(std::chrono::seconds(*capture.timeOffsetSeconds))) return *zone;
            break;
        }
    }
    return TimeZone::current();
}

// A NaN ceiling fails the comparison and gives the minimum, so a chart top is never NaN.
double ceilingAtLeast(double value, double minimum) {
    const double top = std::ceil(value);
    return top >= minimum ? top : minimum;
}

}  // namespace

std::map<std::string, StackReport::EarlierVerdict> StackReport::earlierVerdicts(
    std::span<const ProjectVersion> versions) {
    std::vector<const ProjectVersion*> ordered;
    ordered.reserve(versions.size());
    for (const auto& version : versions) ordered.push_back(&version);
    // Newest version first, so the first verdict stored for a path is the newest. Sorting pointers
    // leaves the caller's span untouched and avoids copying whole records.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const ProjectVersion* a, const ProjectVersion* b) { return a->number > b->number; });
    std::map<std::string, EarlierVerdict> verdicts;
    for (const ProjectVersion* version : ordered) {
        if (!version->record.autoExcluded) continue;
        for (const auto& [path, flags] : *version->record.autoExcluded) {
            if (verdicts.contains(path)) continue;
            const auto flag = QualityFlags::main(flags);
            // A listing without a main flag stores nothing, so an older version can still supply
            // the verdict for this path.
            if (!flag) continue;
            std::optional<double> trailLength;
            if (version->record.quality) {
                const auto found = version->record.quality->find(path);
                if (found != version->record.quality->end() && found->second.trail)
                    trailLength = found->second.trail->length;
            }
            verdicts.emplace(path, EarlierVerdict(*flag, version->number, trailLength));
        }
    }
    return verdicts;
}

std::optional<StackReport::Setup> StackReport::mainSetup(std::span<const FrameCapture> captures) {
    std::vector<Setup> kept;
    // Captures with neither exposure nor focal length get no vote; otherwise a night of unreadable
    // metadata could elect an empty setup.
    for (const auto& capture : captures)
        if (capture.exposureSeconds || capture.focalLengthMM)
            kept.emplace_back(capture.exposureSeconds, capture.focalLengthMM);
    if (kept.empty()) return std::nullopt;

    std::vector<Setup> distinct;
    for (const auto& setup : kept)
        if (std::find(distinct.begin(), distinct.end(), setup) == distinct.end()) distinct.push_back(setup);

    std::optional<Setup> best;
    std::int64_t bestNear = -1, bestExact = -1;
    double bestExposure = 0;
    // Each distinct setup is scored against all kept ones, using its own tolerance. For exposures
    // 100, 100 and 90 s at one focal length, 100 s scores near 3 and exact 2, while 90 s scores 1
    // and 1, so 100 s wins.
    for (const auto& candidate : distinct) {
        std::int64_t exact = 0, near = 0;
        for (const auto& setup : kept) {
            if (setup == candidate) ++exact;
            if (fitsSetup(setup.exposureSeconds, setup.focalLengthMM, candidate)) ++near;
        }
        const double exposure = candidate.exposureSeconds.value_or(0);
        // The strict comparisons keep the first candidate met on a full tie. For one capture each
        // of 100 s and 105 s, both score near 2 and exact 1, so the longer 105 s wins. An absent
        // exposure ranks as 0.
        const bool better = near > bestNear || (near == bestNear && exact > bestExact) ||
                            (near == bestNear && exact == bestExact && exposure > bestExposure);
        if (!best || better) {
            best = candidate;
            bestNear = near;
            bestExact = exact;
            bestExposure = exposure;
        }
    }
    return best;
}

std::vector<StackReport::Group> StackReport::groupsOf(std::span<const Frame> frames) {
    std::vector<Group> result;
    for (const auto& frame : frames) {
        // Status equality includes the flag, so neighbouring left-out frames with different flags
        // start separate groups.
        if (result.empty() || !(result.back().status == frame.status)) result.push_back(Group{frame.status, {}});
        result.back().frames.push_back(frame);
    }
    return result;
}

DateRange StackReport::span(std::span<const Date> dates) {
    if (dates.empty()) return DateRange{IsoDate::distantPast(), IsoDate::distantPast()};
    const auto [low, high] = std::minmax_element(dates.begin(), dates.end());
    return DateRange{*low, *high};
}

std::vector<Date> StackReport::periodTicksOver(const std::optional<PeriodicTrails::Fit>& fit,
                                           std::span<const Frame> frames) {
    std::vector<Date> ticks;
    if (!fit) return ticks;
    std::vector<Date> times;
    for (const auto& frame : frames)
        if (frame.time) times.push_back(*frame.time);
    if (times.empty()) return ticks;
    const auto [first, last] = std::minmax_element(times.begin(), times.end());
    const std::chrono::microseconds period =
        std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(fit->periodSeconds));
    // A period that rounds to zero microseconds would divide by zero below and never advance the
    // loop.
    if (period.count() <= 0) return ticks;
    const Date start = fit->origin + std::chrono::round<std::chrono::microseconds>(
                                         std::chrono::duration<double>(fit->periodSeconds * fit->meanPhase));
    // The first instant start + k·period that is not earlier than the first capture,
    // found by division rather than by stepping one period at a time.
    const auto fromStart = (*first - start).count();
    // Both counts must be in microseconds for the quotient to count periods. Division truncates
    // toward zero: with start 0, period 10 and first capture 25, k is 2, and instant 20 is too
    // early, so k becomes 3. With first capture -25, k is -2 and instant -20 already fits.
    auto k = fromStart / period.count();
    if (start + k * period < *first) ++k;
    if (start + k * period - period >= *first) --k;
    // A capture time far off the others (a wrong clock) would stretch the span
    // over years of instants: the count is bounded.
    for (Date instant = start + k * period;
         instant <= *last && static_cast<std::int64_t>(ticks.size()) < PeriodicTrails::Rules::maximumTicks;
         instant += period)
        ticks.push_back(instant);
    return ticks;
}

double StackReport::trailTopOf(std::span<const Frame> frames) {
    std::vector<double> values;
    for (const auto& frame : frames)
        if (const auto trail = frame.chartTrail()) values.push_back(*trail);
    // The high quantile keeps a few extreme trails from flattening the chart: of 51 values it
    // takes index 49, the second largest. A bulk of 3.2 then gives ceil(3.7) = 4, and 3.6 gives
    // ceil(4.1) = 5.
    const auto bulk = quantile(values, Rules::chartBulkQuantile);
    if (!bulk) return Rules::minimumTrailTop;
    return ceilingAtLeast(*bulk + 0.5, Rules::minimumTrailTop);
}

double StackReport::fieldTopOf(std::span<const FieldTrack::Sample> samples) {
    std::vector<double> values;
    values.reserve(samples.size());
    // Drift samples can be negative, so the scale is taken from their magnitudes.
    for (const auto& sample : samples) values.push_back(std::fabs(sample.pixels));
    const auto bulk = quantile(values, Rules::chartBulkQuantile);
    if (!bulk) return Rules::minimumFieldTop;
    return ceilingAtLeast(*bulk, Rules::minimumFieldTop);
}

StackReport::StackReport(const StackRecord& record, std::span<const ProjectVersion> earlier) {
    // Verdicts of earlier versions, then the record's own verdicts for the lights the user excluded.
    auto verdicts = earlierVerdicts(earlier);
    if (record.excludedVerdicts) {
        for (const auto& [path, verdict] : *record.excludedVerdicts) {
            const auto flag = QualityFlags::main(verdict.flags);
            if (!flag) continue;
            // Overwrites what an earlier version said about this path: the record's own verdict
            // takes precedence.
            verdicts.insert_or_assign(path, EarlierVerdict(*flag, verdict.version, verdict.trailLength));
        }
    }

    std::vector<std::string> paths = record.lights;
    // Lights the size gate left out are counted apart, with their reason.
    if (record.otherSizeLights && record.excludedLights) {
        const std::set<std::string> excluded(record.excludedLights->begin(), record.excludedLights->end());
        // Only lights that are also in the excluded list move here. The loop below skips them, so
        // they get no frame and are counted once in the total.
        for (const auto& [path, reason] : *record.otherSizeLights)
            if (excluded.contains(path)) otherSizeLights.emplace(path, reason);
    }
    if (record.excludedLights)
        for (const auto& path : *record.excludedLights)
            if (!otherSizeLights.contains(path)) paths.push_back(path);
    const std::set<std::string> lightSet(record.lights.begin(), record.lights.end());
    std::set<std::string> skippedSet;
    if (record.alignmentSkipped) skippedSet.insert(record.alignmentSkipped->begin(), record.alignmentSkipped->end());
    // Returns a pointer into the record, or null when the path has no capture facts.
    const auto captureOf = [&record](const std::string& path) -> const FrameCapture* {
        if (!record.captures) return nullptr;
        const auto found = record.captures->find(path);
        return found == record.captures->end() ? nullptr : &found->second;
    };

    // Only the stack run's lights vote on the main setup; frames the user excluded cannot shift
    // it.
    std::vector<FrameCapture> lightCaptures;
    for (const auto& path : record.lights)
        if (const FrameCapture* capture = captureOf(path)) lightCaptures.push_back(*capture);
    const auto main = mainSetup(lightCaptures);

    std::map<std::string, std::int64_t> panels;
    if (record.mosaic) panels = record.mosaic->panelIDs(paths);

    frames.reserve(paths.size());
    for (const auto& path : paths) {
        const FrameCapture* capture = captureOf(path);
        const FrameQuality* quality = nullptr;
        if (record.quality) {
            const auto found = record.quality->find(path);
            if (found != record.quality->end()) quality = &found->second;
        }
        // Null and empty differ: a light listed with no flags is still barred from being stacked,
        // but has no reason to be left out for.
        const std::vector<QualityFlag>* autoFlags = nullptr;
        if (record.autoExcluded) {
            const auto found = record.autoExcluded->find(path);
            if (found != record.autoExcluded->end()) autoFlags = &found->second;
        }
        const bool isSkipped = skippedSet.contains(path);

        // The order of the tests decides. A stacked light stays stacked even in another setup.
        // Among the rest, a differing setup outranks the gate's flags: with a 100 s main setup, a
        // 30 s light flagged as trailed becomes a test shot. Taking the main flag relies on a
        // non-empty list having one.
        Status status = Status::unchecked();
        if (lightSet.contains(path) && !autoFlags && !isSkipped)
            status = Status::stacked();
        else if (capture && main && !fitsSetup(capture->exposureSeconds, capture->focalLengthMM, *main))
            status = Status::testShot();
        else if (autoFlags && !autoFlags->empty())
            status = Status::leftOut(*QualityFlags::main(*autoFlags));
        else if (isSkipped)
            status = Status::skipped();

        Frame frame;
        frame.path = path;
        if (capture) {
            frame.time = capture->time;
            frame.exposureSeconds = capture->exposureSeconds;
            frame.focalLengthMM = capture->focalLengthMM;
        }
        if (quality) {
            frame.skyMeasured = true;
            frame.trail = quality->trail;
            frame.fieldMove = quality->fieldMove;
            frame.light = quality->light;
        }
        if (const auto panel = panels.find(path); panel != panels.end()) frame.panel = panel->second;
        frame.status = status;
        // Limited to unchecked frames because chartTrail() reads the earlier verdict whatever the
        // status; set elsewhere, it would lend an old trail length to a frame judged in this
        // stack.
        if (status.is(Status::Kind::unchecked))
            if (const auto verdict = verdicts.find(path); verdict != verdicts.end()) frame.earlier = verdict->second;
        frames.push_back(std::move(frame));
    }

    hasTimeline = !frames.empty() && std::all_of(frames.begin(), frames.end(), [](const Frame& f) { return f.time.has_value(); });
    // The comparison dereferences both times, so it may run only when every frame has one. With
    // some missing, the record's order stays. Stable sorting keeps that order for equal times too.
    if (hasTimeline)
        std::stable_sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) { return *a.time < *b.time; });

    noCaptureTimes = !frames.empty() &&
                     std::none_of(frames.begin(), frames.end(), [](const Frame& f) { return f.time.has_value(); });
    if (noCaptureTimes) {
        // The field moves are in the record whether or not the clock could be
        // read: without any capture time they are tracked in the lights' order.
        std::vector<Frame> ordered = frames;
        for (std::size_t i = 0; i < ordered.size(); ++i)
            ordered[i].time = Date{} + std::chrono::seconds(static_cast<std::int64_t>(i));
        fieldTrack = FieldTrack::samples(ordered);
    } else {
        fieldTrack = FieldTrack::samples(frames);
    }

    // Test shots were taken in another setup, so their light levels are not comparable with the
    // rest of the series.
    std::vector<Frame> notTestShots;
    for (const auto& frame : frames)
        if (!frame.status.is(Status::Kind::testShot)) notTestShots.push_back(frame);
    light = NightSeries::of(notTestShots, [](const Frame& frame) { return frame.light; }, Rules::lightDomain);

    const auto periodicPair = periodicTrails(frames);
    if (periodicPair) periodic = periodicPair->fit;
    periodTicks = periodTicksOver(periodic, frames);

    trailTop = trailTopOf(frames);
    fieldTop = fieldTopOf(fieldTrack);

    // Without capture times the frames contribute nothing here: the frames' span falls back to the
    // distant past, and the tracking span rests on the track's substitute times.
    std::vector<Date> drawnTimes, trackingTimes, skyTimes;
    for (const auto& frame : frames) {
        if (!frame.time) continue;
        if (frame.isDrawn()) drawnTimes.push_back(*frame.time);
        if (frame.isTrailed()) trackingTimes.push_back(*frame.time);
    }
    for (const auto& sample : fieldTrack) trackingTimes.push_back(sample.time);
    if (light)
        for (const auto& sample : light->samples) skyTimes.push_back(sample.time);
    framesSpan = span(drawnTimes);
    trackingSpan = span(trackingTimes);
    skySpan = span(skyTimes);

    setup = main;
    timeZone = reportTimeZone(record);
    site = agreedSite(record);

    stackedCount = record.alignedCount;
    // Unreadable lights have no facts to place on the night, but they were part of it.
    if (record.unreadableLights) {
        // A path that already has a frame is not added again, which would count it twice.
        const std::set<std::string> listed(paths.begin(), paths.end());
        for (const auto& [path, reason] : *record.unreadableLights)
            if (!listed.contains(path)) unreadableLights.emplace(path, reason);
    }
    const auto unreadable = static_cast<std::int64_t>(unreadableLights.size());
    const auto otherSize = static_cast<std::int64_t>(otherSizeLights.size());
    totalCount = static_cast<std::int64_t>(paths.size()) + unreadable + otherSize;
    integration = record.integration;

    // Must follow the sort, since runs depend on which frames are neighbours.
    groups = groupsOf(frames);

    // In double: stored sizes are outside input, and their squares must not overflow.
    const double width = static_cast<double>(record.masterWidth);
    const double height = static_cast<double>(record.masterHeight);
    // Half the diagonal, the distance from centre to corner: 6000 by 4000 pixels gives about 3606.
    const double cornerRadius = std::sqrt(width * width + height * height) * 0.5;
    events = eventsOf(groups, frames, main, periodicPair, cornerRadius, hasTimeline);
    rows = rowsOf(events);

    summary = NightSummary(frames, rows, periodic);
    // Set after the assignment above, which replaces the whole summary and would wipe them.
    summary.unreadableCount = unreadable;
    summary.otherSizeCount = otherSize;
}

}  // namespace velnor
