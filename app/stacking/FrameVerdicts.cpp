/*
 * Writes quality measurements, saved records and run results into the rows' inclusion flags and
 * notes. fromRecord rebuilds a list from a saved record, judgeSurveyedLights gates freshly
 * surveyed lights, and noteJudgement and noteResults take over what a pipeline decided. The last
 * two share noteVerdict, which clears the surveyed mark, so judgeSurveyedLights passes over those
 * lights until they are marked again. Both handle just the lights still included, so a light
 * dropped by noteJudgement keeps that verdict when noteResults follows.
 */
#include "app/stacking/FrameVerdicts.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "app/ground/Strings.hpp"
#include "core/stars/QualityGateSet.hpp"

namespace velnor::app::FrameVerdicts {

namespace {

// The string form of the path is the key for each lookup here, so two spellings of one file do not
// match.
std::string pathOf(const StackFrame& frame) { return frame.url.string(); }

// Gives null both when the map is absent and when the key is. The result points into the map, so
// the map must outlive its use. The overload below drops out for an optional, which has no
// mapped_type.
template <typename Map>
auto lookup(const std::optional<Map>& map, const std::string& key) -> const typename Map::mapped_type* {
    if (!map) return nullptr;
    const auto found = map->find(key);
    return found == map->end() ? nullptr : &found->second;
}

template <typename Map>
auto lookup(const Map& map, const std::string& key) -> const typename Map::mapped_type* {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

// No flags means no note, so assigning the result also clears an older note.
std::optional<std::string> reasonsNote(const std::vector<QualityFlag>& flags, const std::optional<FrameQuality>& quality,
                                       const std::optional<QualityGate::SetMedians>& medians) {
    if (flags.empty()) return std::nullopt;
    return Strings::Stack::reasons(flags, quality, medians);
}

// For flagged lights that stay because dropping them would leave too small a set; the flag reasons
// come first, then that explanation.
std::string keptNote(const std::vector<QualityFlag>& flags, const std::optional<FrameQuality>& quality,
                     const std::optional<QualityGate::SetMedians>& medians) {
    return Strings::Stack::reasons(flags, quality, medians) + Strings::Stack::noteKeptSetTooSmall();
}

std::set<std::string> pathSet(const std::optional<std::vector<std::string>>& paths) {
    if (!paths) return {};
    return {paths->begin(), paths->end()};
}

/// The verdict step shared by a running judgement and a finished report.
void noteVerdict(std::vector<StackFrame>& frames, std::size_t index, const StackingPipeline::Judgement& judgement,
                 bool skipped) {
    StackFrame& row = frames[index];
    const std::string path = pathOf(row);
    const FrameQuality* quality = lookup(judgement.quality, path);
    // Overwritten even when the judgement holds no measurement, so a value from an earlier survey
    // does not stand beside the run's verdict.
    row.quality = quality ? std::optional<FrameQuality>(*quality) : std::nullopt;
    row.surveyed = false;
    // The order of the branches is the precedence: a dropped light shows its flags even if it was
    // also skipped in alignment.
    if (const auto* flags = lookup(judgement.autoExcluded, path)) {
        row.included = false;
        row.autoExcluded = true;
        row.note = reasonsNote(*flags, row.quality, judgement.medians);
    } else if (skipped) {
        // The row stays included; this mark also makes judgeSurveyedLights leave its flags and
        // note alone.
        row.alignmentSkipped = true;
        row.note = Strings::Stack::noteNoStarMatch();
    } else if (const auto* kept = lookup(judgement.flaggedKept, path)) {
        row.note = keptNote(*kept, row.quality, judgement.medians);
    } else {
        // The flags are worked out again for a light that simply stayed in, so its note still
        // shows any reasons. Without flags, or without a quality or medians, the old note is
        // cleared.
        std::vector<QualityFlag> flags;
        if (row.quality && judgement.medians)
            flags = QualityGate::flags(*row.quality, *judgement.medians, QualityGate::Thresholds{});
        row.note = reasonsNote(flags, row.quality, judgement.medians);
    }
}

}  // namespace

// Works in two passes: the rows are built list by list first, then the recorded verdicts are
// written over them by path.
std::vector<StackFrame> fromRecord(const StackRecord& record) {
    std::vector<StackFrame> frames;
    const auto add = [&frames](const std::vector<std::string>& paths, FrameKind kind, bool included) {
        for (const std::string& path : paths) {
            StackFrame row;
            row.url = std::filesystem::path(path);
            row.kind = kind;
            row.included = included;
            std::error_code error;
            // A path that cannot be checked also counts as missing. The row is kept in the list,
            // and a verdict from the second pass may replace its note.
            row.missing = !std::filesystem::exists(row.url, error);
            if (row.missing) row.note = Strings::Stack::noteMissing();
            frames.push_back(std::move(row));
        }
    };
    add(record.lights, FrameKind::light, true);
    if (record.excludedLights) add(*record.excludedLights, FrameKind::light, false);
    if (record.unreadableLights) {
        // Their reason comes back when their headers are read again.
        std::vector<std::string> unreadable;
        for (const auto& entry : *record.unreadableLights) unreadable.push_back(entry.first);
        add(unreadable, FrameKind::light, false);
    }
    add(record.darks, FrameKind::dark, true);
    add(record.flats, FrameKind::flat, true);
    add(record.biases, FrameKind::bias, true);

    std::map<std::string, StackRecord::CalibrationExclusion> calibration;
    if (record.calibrationExcluded)
        for (const auto& entry : *record.calibrationExcluded) calibration.emplace(entry.path, entry);
    const std::set<std::string> exempt = pathSet(record.qualityExempt);
    const std::set<std::string> skipped = pathSet(record.alignmentSkipped);

    for (StackFrame& row : frames) {
        const std::string path = pathOf(row);
        row.qualityExempt = exempt.contains(path);
        const FrameQuality* recorded = lookup(record.quality, path);
        // Just lights carry the recorded quality in the row; the local copy below serves the notes
        // of other kinds too.
        if (row.kind == FrameKind::light && recorded) row.quality = *recorded;
        const std::optional<FrameQuality> quality =
            recorded ? std::optional<FrameQuality>(*recorded) : std::optional<FrameQuality>();
        // The first verdict that fits wins: dropped by the gate, then skipped in alignment, then
        // flagged but kept, then excluded for its calibration level.
        if (const auto* flags = lookup(record.autoExcluded, path)) {
            row.included = false;
            row.autoExcluded = true;
            row.note = reasonsNote(*flags, quality, record.qualityMedians);
        } else if (skipped.contains(path)) {
            row.alignmentSkipped = true;
            row.note = Strings::Stack::noteNoStarMatch();
        } else if (const auto* kept = lookup(record.flaggedKept, path)) {
            row.note = keptNote(*kept, quality, record.qualityMedians);
        } else if (const auto* level = lookup(calibration, path)) {
            row.included = false;
            row.autoExcluded = true;
            row.note = Strings::Stack::noteLevel(level->median, level->setMedian);
        }
    }
    return frames;
}

std::vector<StackFrame> sortedWorstFirst(std::span<const StackFrame> frames, QualityGate::Metric metric,
                                         const std::optional<QualityGate::SetMedians>& medians) {
    std::vector<std::pair<double, std::size_t>> scored;
    std::vector<std::size_t> unscored;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].quality) {
            const double score = QualityGate::severity(metric, *frames[i].quality, medians);
            // A NaN score would break the sort's ordering, so such a row joins the unscored ones.
            if (std::isfinite(score)) {
                scored.emplace_back(score, i);
                continue;
            }
        }
        unscored.push_back(i);
    }
    // Indices are sorted instead of whole rows, and the stable sort keeps ties in list order.
    // Scores 1.2, NaN, 3.0, 1.2 give the row order 2, 0, 3, 1.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<StackFrame> sorted;
    sorted.reserve(frames.size());
    for (const auto& [score, index] : scored) sorted.push_back(frames[index]);
    for (std::size_t index : unscored) sorted.push_back(frames[index]);
    return sorted;
}

std::optional<QualityGate::SetMedians> judgeSurveyedLights(std::vector<StackFrame>& frames) {
    std::vector<std::size_t> judged;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const StackFrame& row = frames[i];
        // Auto-excluded lights are judged again so that they can come back when the medians shift.
        // A light that is out without that mark takes no part, not even in the medians.
        if (row.kind == FrameKind::light && row.surveyed && row.quality && (row.included || row.autoExcluded))
            judged.push_back(i);
    }
    // A light whose stars matched none of the last run's is judged but stays.
    std::vector<QualityGate::Candidate> candidates;
    // The candidates point at the quality stored inside the rows, so frames must not be resized
    // before judgeSet returns.
    for (std::size_t i : judged)
        candidates.push_back({&*frames[i].quality, frames[i].qualityExempt || frames[i].alignmentSkipped});
    const QualityGate::SetVerdicts verdicts = QualityGate::judgeSet(candidates, QualityGate::Thresholds{});
    if (!verdicts.medians) return std::nullopt;

    // The verdict flags run parallel to the candidates, so k indexes the flags while judged[k]
    // finds the row.
    for (std::size_t k = 0; k < judged.size(); ++k) {
        StackFrame& row = frames[judged[k]];
        // Keeps the note about the missing star match.
        if (row.alignmentSkipped) continue;
        const std::vector<QualityFlag>& flags = verdicts.flags[k];
        if (flags.empty())
            row.note = std::nullopt;
        else
            row.note = verdicts.tooSmallToDrop ? keptNote(flags, row.quality, verdicts.medians)
                                               : Strings::Stack::reasons(flags, row.quality, verdicts.medians);
        // An exempt light gets its note, but its inclusion stays as it was.
        if (row.qualityExempt) continue;
        const bool drop = !flags.empty() && !verdicts.tooSmallToDrop;
        // Inclusion is written just when the verdict changes. An auto-excluded light without flags
        // comes back in, while one that is still to be dropped keeps its present included state.
        if (row.autoExcluded != drop) {
            row.autoExcluded = drop;
            row.included = !drop;
        }
    }
    return verdicts.medians;
}

std::size_t leftOutByTheRunsGate(std::span<const StackFrame> lights) {
    std::vector<QualityGate::Candidate> candidates;
    candidates.reserve(lights.size());
    // An unmeasured light is passed as null and so still takes its place in the set. Unlike in
    // judgeSurveyedLights, a skipped alignment gives no exemption here.
    for (const StackFrame& light : lights)
        candidates.push_back({light.quality ? &*light.quality : nullptr, light.qualityExempt});
    return QualityGate::judgeSet(candidates, QualityGate::Thresholds{}).leftOutCount();
}

void noteJudgement(std::vector<StackFrame>& frames, const StackingPipeline::Judgement& judgement) {
    // Lights without a measurement so far are left untouched. This call has no alignment results,
    // hence the false for skipped.
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (frames[i].kind == FrameKind::light && frames[i].included && judgement.quality.contains(pathOf(frames[i])))
            noteVerdict(frames, i, judgement, false);
}

void noteResults(std::vector<StackFrame>& frames, const StackingPipeline::Report& report,
                 std::span<const MasterBuilding::Notice> notices) {
    const StackingPipeline::Judgement judgement = report.judgement();
    const std::set<std::string> skipped(report.skipped.begin(), report.skipped.end());
    // No measurement is required here, unlike in noteJudgement: a light the run did not measure
    // loses its old quality and surveyed mark.
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (frames[i].kind == FrameKind::light && frames[i].included)
            noteVerdict(frames, i, judgement, skipped.contains(pathOf(frames[i])));

    std::map<std::string, const MasterBuilding::Notice*> byPath;
    // The map points into the caller's notices, which outlive this call; the first notice for a
    // path wins.
    for (const auto& notice : notices) byPath.emplace(notice.path, &notice);
    for (StackFrame& row : frames) {
        if (row.kind == FrameKind::light) continue;
        const auto found = byPath.find(pathOf(row));
        if (found == byPath.end()) continue;
        row.included = false;
        row.autoExcluded = true;
        row.note = Strings::Stack::noteLevel(found->second->median, found->second->setMedian);
    }
}

}  // namespace velnor::app::FrameVerdicts
