#pragma once
#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/stars/FrameQuality.hpp"
#include "core/stars/QualityFlag.hpp"

namespace velnor {

/// Judges the frames of one stack run against each other: set medians, the
/// flags a frame raises against them, the light of the clearest frames and
/// single-metric grades for sorting. Only computes; callers decide what a
/// flag means for a frame.
namespace QualityGate {

/// Limits of the gate's rules; `Thresholds{}` gives the defaults.
struct Thresholds {
    /// `soft`: FWHM above the median FWHM times this.
    double fwhmFactor = 1.4;
    /// `trailed`: roundness (1 - eccentricity) below the median roundness times this.
    double roundnessFactor = 0.5;
    /// `fewStars`: star count below the median star count times this.
    double starCountFactor = 0.5;
    /// `background`: tolerance in median absolute deviations of the sky level.
    double backgroundMADs = 8.0;
    /// `background`: the smallest tolerance, in sky-level units.
    double backgroundFloor = 0.004;
    /// `background`: sky level above the median sky level times this.
    double brightSkyFactor = 2.0;
    /// `dim`: relative light below this.
    double dimFloor = 0.5;
    /// `unevenSky`: unevenness above the median unevenness plus this.
    double unevenSkyExcess = 0.03;
    /// `clearestLight` picks the light at the fraction 1 - this of the
    /// ascending order; must lie in [0, 1].
    double clearestFraction = 0.1;

    bool operator==(const Thresholds&) const = default;
};

/// The upper medians of a run's quality records.
struct SetMedians {
    double fwhm = 0;
    double eccentricity = 0;
    double starCount = 0;
    double background = 0;
    /// Median of |background - median background|.
    double backgroundMAD = 0;
    /// Median of the present unevenness values; absent when no record has one.
    std::optional<double> unevenness = std::nullopt;

    bool operator==(const SetMedians&) const = default;
};

/// JSON: "fwhm", "eccentricity", "starCount", "background", "backgroundMAD"
/// always (required on reading); "unevenness" only when present (missing or
/// null reads as absent).
void to_json(nlohmann::json& j, const SetMedians& m);
void from_json(const nlohmann::json& j, SetMedians& m);

/// The metrics by which frames are compared and sorted.
enum class Metric { fwhm, eccentricity, starCount, background, light };

/// Every metric, in declaration order.
inline constexpr std::array<Metric, 5> allMetrics = {Metric::fwhm, Metric::eccentricity, Metric::starCount,
                                                     Metric::background, Metric::light};

/// "fwhm", "eccentricity", "starCount", "background" or "light".
std::string_view rawValue(Metric metric);
/// The metric with this raw value; nothing for any other text.
std::optional<Metric> metricFromRawValue(std::string_view text);

/// The metric's value in a record (`light` reads 1 when absent).
double value(Metric metric, const FrameQuality& quality);

/// The metric graded so that a larger number means a worse frame:
/// fwhm, eccentricity as they are; -starCount; |background - median| (the
/// background itself without medians); -light (-1 when absent).
double severity(Metric metric, const FrameQuality& quality, const std::optional<SetMedians>& medians);

/// Upper medians over the records (records with FWHM 0 included); nothing for none.
std::optional<SetMedians> medians(std::span<const FrameQuality> records);

/// The flags the frame raises against the set medians, in the order soft,
/// trailed, fewStars, background, unevenSky; never `dim`. All comparisons are
/// strict.
std::vector<QualityFlag> flags(const FrameQuality& quality, const SetMedians& medians, const Thresholds& thresholds);

/// The light of the clearest frames: the ascending-sorted element at index
/// floor((1 - clearestFraction) x (count - 1)). Non-finite values are left out;
/// nothing when no value remains.
std::optional<double> clearestLight(std::span<const double> lights, const Thresholds& thresholds);

/// True when the relative light is below `dimFloor`.
bool isDim(double light, const Thresholds& thresholds);

}  // namespace QualityGate

inline std::string_view toString(QualityGate::Metric metric) { return QualityGate::rawValue(metric); }

}  // namespace velnor
