#pragma once

#include <optional>
#include <span>
#include <vector>

#include "app/stacking/StackFrame.hpp"
#include "core/project/StackRecord.hpp"
#include "core/stacking/Calibration.hpp"
#include "core/stacking/StackingPipeline.hpp"
#include "core/stars/QualityGate.hpp"

namespace velnor::app {

/// Operations on a whole frame list that turn quality measurements and saved
/// or fresh run results into the rows' flags and verdict notes. Rows are
/// matched to records, judgements, reports and notices by their path.
namespace FrameVerdicts {

/// The frame list rebuilt from a saved stack record: lights, excluded lights,
/// darks, flats, biases, with the record's verdicts written into the rows.
std::vector<StackFrame> fromRecord(const StackRecord& record);

/// The rows ordered worst first by one metric: rows with a quality by falling
/// badness (ties in list order), then the rows without one in list order. A
/// row whose badness is not a finite number sorts with the rows without quality.
std::vector<StackFrame> sortedWorstFirst(std::span<const StackFrame> frames, QualityGate::Metric metric,
                                         const std::optional<QualityGate::SetMedians>& medians);

/// Applies the quality gate to the surveyed lights (included or auto-excluded)
/// and returns the set medians; nothing (and no change) when no light was
/// surveyed. Values that are not finite stay out of the medians. The gate is
/// the one a stacking run applies to the lights it is given.
std::optional<QualityGate::SetMedians> judgeSurveyedLights(std::vector<StackFrame>& frames);
/// How many of these lights (those a run is given) the run's quality gate is
/// expected to leave out, judged by the run's own gate on their measurements:
/// the measured ones, not exempt, that their own set medians flag; none when
/// fewer than two lights would stay.
std::size_t leftOutByTheRunsGate(std::span<const StackFrame> lights);

/// Writes a running pipeline's judgement into the included lights it measured.
void noteJudgement(std::vector<StackFrame>& frames, const StackingPipeline::Judgement& judgement);

/// Writes a finished run's verdicts into the included lights and the level
/// guard's notices into the calibration rows.
void noteResults(std::vector<StackFrame>& frames, const StackingPipeline::Report& report,
                 std::span<const MasterBuilding::Notice> notices);

}  // namespace FrameVerdicts

}  // namespace velnor::app
