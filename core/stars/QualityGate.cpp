/*
 * Reduces a set's quality records to medians and compares single records with them. Callers run
 * medians first and pass the result to flags, which turns distances from it into quality flags,
 * and to severity, which uses it for the sky level alone. clearestLight and isDim work on relative
 * light and need no medians. No state is kept between calls; the limits come in through
 * Thresholds.
 */
#include "core/stars/QualityGate.hpp"

#include <algorithm>
#include <cmath>

#include "core/stars/UpperMedian.hpp"

namespace velnor::QualityGate {

void to_json(nlohmann::json& j, const SetMedians& m) {
    j = nlohmann::json{{"fwhm", m.fwhm},
                       {"eccentricity", m.eccentricity},
                       {"starCount", m.starCount},
                       {"background", m.background},
                       {"backgroundMAD", m.backgroundMAD}};
    if (m.unevenness) j["unevenness"] = *m.unevenness;
}

void from_json(const nlohmann::json& j, SetMedians& m) {
    // Filled apart from m, so a missing key or a wrong type throws while m still holds its old
    // value.
    SetMedians r;
    r.fwhm = j.at("fwhm").get<double>();
    r.eccentricity = j.at("eccentricity").get<double>();
    r.starCount = j.at("starCount").get<double>();
    r.background = j.at("background").get<double>();
    r.backgroundMAD = j.at("backgroundMAD").get<double>();
    const auto it = j.find("unevenness");
    if (it != j.end() && !it->is_null()) r.unevenness = it->get<double>();
    m = r;
}

std::string_view rawValue(Metric metric) {
    switch (metric) {
        case Metric::fwhm: return "fwhm";
        case Metric::eccentricity: return "eccentricity";
        case Metric::starCount: return "starCount";
        case Metric::background: return "background";
        case Metric::light: return "light";
    }
    return "fwhm";
}

std::optional<Metric> metricFromRawValue(std::string_view text) {
    for (Metric metric : allMetrics)
        if (rawValue(metric) == text) return metric;
    return std::nullopt;
}

double value(Metric metric, const FrameQuality& q) {
    switch (metric) {
        case Metric::fwhm: return q.fwhm;
        case Metric::eccentricity: return q.eccentricity;
        case Metric::starCount: return static_cast<double>(q.starCount);
        case Metric::background: return q.background;
        case Metric::light: return q.light.value_or(1.0);
    }
    return 0;
}

double severity(Metric metric, const FrameQuality& q, const std::optional<SetMedians>& m) {
    switch (metric) {
        case Metric::fwhm: return q.fwhm;
        case Metric::eccentricity: return q.eccentricity;
        case Metric::starCount: return -static_cast<double>(q.starCount);
        case Metric::background: return m ? std::abs(q.background - m->background) : q.background;
        case Metric::light: return -q.light.value_or(1.0);
    }
    return 0;
}

std::optional<SetMedians> medians(std::span<const FrameQuality> records) {
    if (records.empty()) return std::nullopt;
    std::vector<double> fwhm, eccentricity, starCount, background, unevenness;
    for (const FrameQuality& q : records) {
        fwhm.push_back(q.fwhm);
        eccentricity.push_back(q.eccentricity);
        starCount.push_back(static_cast<double>(q.starCount));
        background.push_back(q.background);
        if (q.unevenness) unevenness.push_back(*q.unevenness);
    }
    SetMedians m;
    m.fwhm = upperMedian(fwhm).value_or(0);
    m.eccentricity = upperMedian(eccentricity).value_or(0);
    m.starCount = upperMedian(starCount).value_or(0);
    m.background = upperMedian(background).value_or(0);
    std::vector<double> deviations;
    deviations.reserve(records.size());
    // Needs a second pass, since the median sky level must be known first. Levels 0.10, 0.11 and
    // 0.20 have the median 0.11 and deviations 0.01, 0 and 0.09, so the MAD is 0.01.
    for (const FrameQuality& q : records) deviations.push_back(std::abs(q.background - m.background));
    m.backgroundMAD = upperMedian(deviations).value_or(0);
    m.unevenness = upperMedian(unevenness);
    return m;
}

std::vector<QualityFlag> flags(const FrameQuality& q, const SetMedians& m, const Thresholds& t) {
    std::vector<QualityFlag> out;
    // A median of 0 would make the limit 0 and flag every frame with a positive FWHM, so the rule
    // is then skipped.
    if (m.fwhm > 0 && q.fwhm > m.fwhm * t.fwhmFactor) out.push_back(QualityFlag::soft);
    const double roundness = 1 - m.eccentricity;
    if (roundness > 0 && 1 - q.eccentricity < roundness * t.roundnessFactor) out.push_back(QualityFlag::trailed);
    if (static_cast<double>(q.starCount) < t.starCountFactor * m.starCount) out.push_back(QualityFlag::fewStars);
    double tolerance = t.backgroundMADs * m.backgroundMAD;
    // Nearly equal skies have a tiny MAD: 0.0002 times 8 is 0.0016, so the floor of 0.004 applies.
    // The negated test also sends a NaN tolerance to the floor.
    if (!(tolerance > t.backgroundFloor)) tolerance = t.backgroundFloor;
    const double distance = std::abs(q.background - m.background);
    // The factor catches bright skies that a wide tolerance lets through: with median 0.05 and MAD
    // 0.01 the tolerance reaches up to 0.13, the factor 2 only to 0.10. For a median of 0 or less
    // the product would not lie above the median, so distance alone decides.
    const bool background = m.background > 0
                                ? (distance > tolerance || q.background > m.background * t.brightSkyFactor)
                                : distance > tolerance;
    if (background) out.push_back(QualityFlag::background);
    if (q.unevenness && m.unevenness && *q.unevenness - *m.unevenness > t.unevenSkyExcess)
        out.push_back(QualityFlag::unevenSky);
    return out;
}

std::optional<double> clearestLight(std::span<const double> lights, const Thresholds& t) {
    std::vector<double> sorted;
    sorted.reserve(lights.size());
    // A NaN would break the ordering that std::sort relies on.
    for (double v : lights)
        if (std::isfinite(v)) sorted.push_back(v);
    if (sorted.empty()) return std::nullopt;
    std::sort(sorted.begin(), sorted.end());
    const double position = (1 - t.clearestFraction) * static_cast<double>(sorted.size() - 1);
    // The cast rounds down: 12 lights give position 0.9 x 11 = 9.9 and index 9, the third highest.
    const auto index = static_cast<std::size_t>(
        std::clamp(position, 0.0, static_cast<double>(sorted.size() - 1)));
    return sorted[index];
}

bool isDim(double light, const Thresholds& t) { return light < t.dimFloor; }

}  // namespace velnor::QualityGate
