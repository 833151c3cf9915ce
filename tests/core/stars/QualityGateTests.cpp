/*
 * Checks the rules that flag weak frames, working from hand-built records to the flags they raise.
 * `record` builds a FrameQuality, `QualityGate::medians` condenses a set of them into SetMedians,
 * and `QualityGate::flags` compares one frame with those medians under a Thresholds. The flag
 * table hands chosen medians straight to `flags`, so its rows do not depend on how medians are
 * computed. The remaining tests cover the clearest-light estimate, the value and severity of each
 * metric, and the JSON form of the medians.
 */
#include "core/stars/QualityGate.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velnor {
namespace {

using F = QualityFlag;
using QualityGate::Metric;
using QualityGate::SetMedians;
using QualityGate::Thresholds;

// The braces fill the first four fields by position, so the order of the arguments matters.
// Without `uneven` the record counts as having no unevenness measured, and `light` is left at its
// default, which the metric test below reads as 1.
FrameQuality record(std::int64_t stars, double fwhm, double ecc, double bg, std::optional<double> uneven = {}) {
    FrameQuality q{stars, fwhm, ecc, bg};
    q.unevenness = uneven;
    return q;
}

TEST(QualityGate, MediansAreUpperMedians) {
    EXPECT_FALSE(QualityGate::medians({}).has_value());

    const std::vector<FrameQuality> one{record(80, 2.5, 0.3, 0.05, 0.02)};
    const auto m1 = QualityGate::medians(one);
    ASSERT_TRUE(m1.has_value());
    EXPECT_EQ(*m1, (SetMedians{2.5, 0.3, 80, 0.05, 0, 0.02}));
    // With a MAD of 0 the tolerance is the floor: 0.054 stays, 0.0541 is flagged.
    EXPECT_TRUE(QualityGate::flags(record(80, 2.5, 0.3, 0.054), *m1, Thresholds{}).empty());
    EXPECT_EQ(QualityGate::flags(record(80, 2.5, 0.3, 0.0541), *m1, Thresholds{}), std::vector<F>{F::background});

    // With an even count the higher of the two middle values is taken, not their mean: FWHMs 2 and
    // 4 give 4, star counts 50 and 100 give 100.
    const std::vector<FrameQuality> two{record(100, 2, 0.1, 0.01), record(50, 4, 0.3, 0.03)};
    const auto m2 = QualityGate::medians(two);
    EXPECT_EQ(m2->fwhm, 4);
    EXPECT_EQ(m2->starCount, 100);
    EXPECT_EQ(m2->background, 0.03);
    EXPECT_DOUBLE_EQ(m2->backgroundMAD, 0.02);  // deviations 0.02, 0
    EXPECT_FALSE(m2->unevenness.has_value());

    // Records with FWHM 0 count; the unevenness median uses present values only.
    const std::vector<FrameQuality> mixed{record(1, 0, 0, 0.1, 0.5), record(1, 0, 0, 0.1), record(1, 3, 0, 0.1, 0.1)};
    // The FWHMs sort to 0, 0, 3, so the middle one is 0. The two unevenness values present sort to
    // 0.1, 0.5, and the upper one wins.
    const auto m3 = QualityGate::medians(mixed);
    EXPECT_EQ(m3->fwhm, 0);
    EXPECT_EQ(m3->unevenness, std::optional<double>(0.5));
}

// `want` is compared as a vector, so the order of the flags counts as well as their presence:
// soft, trailed, fewStars, background, unevenSky.
struct FlagCase {
    const char* name;
    SetMedians medians;
    FrameQuality frame;
    std::vector<F> want;
};

// Each row tests one rule at its limit; the set medians are otherwise calm.
const SetMedians calm{2, 0.2, 100, 0.1, 0.001, std::nullopt};

std::vector<FlagCase> flagCases() {
    auto with = [](SetMedians m, auto change) {
        // `m` is a by-value copy, so each row can alter one median while the shared `calm` stays
        // as it is for the others.
        change(m);
        return m;
    };
    // The limits follow from the calm medians: FWHM 2 allows up to 2.8, a factor of 1.4; roundness
    // is 1 minus eccentricity, so 0.2 gives 0.8 and a frame needs at least 0.4; 100 stars ask for
    // 50. A sky is flagged for lying too far from the median on either side, or for being too
    // bright relative to it even when the spread would allow it. A median of 0 for FWHM, roundness
    // or sky turns the relative rule off, as it would otherwise flag nearly everything.
    return {
        {"fwhmAtLimit", calm, record(100, 2.8, 0.2, 0.1), {}},
        {"fwhmAboveLimit", calm, record(100, 2.81, 0.2, 0.1), {F::soft}},
        {"zeroMedianFwhmNeverSoft", with(calm, [](auto& m) { m.fwhm = 0; }), record(100, 50, 0.2, 0.1), {}},
        {"roundnessBelowHalf", calm, record(100, 2, 0.61, 0.1), {F::trailed}},
        {"roundnessAtHalf", calm, record(100, 2, 0.6, 0.1), {}},
        {"medianEccentricityOneNeverTrailed", with(calm, [](auto& m) { m.eccentricity = 1; }),
         record(100, 2, 1.5, 0.1), {}},
        {"fortyNineStars", calm, record(49, 2, 0.2, 0.1), {F::fewStars}},
        {"fiftyStars", calm, record(50, 2, 0.2, 0.1), {}},
        {"brightSkyWithinTolerance", SetMedians{2, 0.2, 100, 0.01, 0.01}, record(100, 2, 0.2, 0.03),
         {F::background}},
        {"skyAtBrightLimit", SetMedians{2, 0.2, 100, 0.01, 0.01}, record(100, 2, 0.2, 0.02), {}},
        {"skyBeyondTolerance", calm, record(100, 2, 0.2, 0.109), {F::background}},
        {"skyWithinTolerance", calm, record(100, 2, 0.2, 0.105), {}},
        {"darkSkyBeyondTolerance", calm, record(100, 2, 0.2, 0.091), {F::background}},
        {"zeroMedianSkyUsesToleranceOnly", SetMedians{2, 0.2, 100, 0, 0}, record(100, 2, 0.2, 0.003), {}},
        {"zeroMedianSkyBeyondFloor", SetMedians{2, 0.2, 100, 0, 0}, record(100, 2, 0.2, -0.005), {F::background}},
        {"unevenSky", with(calm, [](auto& m) { m.unevenness = 0.02; }), record(100, 2, 0.2, 0.1, 0.06),
         {F::unevenSky}},
        {"unevenSkyAtLimit", with(calm, [](auto& m) { m.unevenness = 0.02; }), record(100, 2, 0.2, 0.1, 0.049), {}},
        {"noMedianUnevenness", calm, record(100, 2, 0.2, 0.1, 0.9), {}},
        {"noFrameUnevenness", with(calm, [](auto& m) { m.unevenness = 0.02; }), record(100, 2, 0.2, 0.1), {}},
        {"everything", with(calm, [](auto& m) { m.unevenness = 0.02; }), record(10, 9, 0.9, 0.5, 0.5),
         {F::soft, F::trailed, F::fewStars, F::background, F::unevenSky}},
    };
}

class GateFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(GateFlags, RaiseExactlyTheExpectedFlags) {
    const FlagCase& c = GetParam();
    EXPECT_EQ(QualityGate::flags(c.frame, c.medians, Thresholds{}), c.want);
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(WorkedTable, GateFlags, ::testing::ValuesIn(flagCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QualityGate, ThresholdsChangeTheRules) {
    Thresholds loose;
    loose.fwhmFactor = 2;
    loose.starCountFactor = 0.1;
    // The doubled FWHM factor puts the limit at 2 * 2 = 4, above 3.9, and the star factor of 0.1
    // asks for only 10 of the 100 stars. The same frame breaks both default limits, 2.8 and 50.
    EXPECT_TRUE(QualityGate::flags(record(20, 3.9, 0.2, 0.1), calm, loose).empty());
    EXPECT_EQ(QualityGate::flags(record(20, 3.9, 0.2, 0.1), calm, Thresholds{}), (std::vector<F>{F::soft, F::fewStars}));
}

TEST(QualityGate, ClearestLightAndDim) {
    const Thresholds t;
    EXPECT_FALSE(QualityGate::clearestLight({}, t).has_value());
    const std::vector<double> one{0.7};
    EXPECT_EQ(QualityGate::clearestLight(one, t), 0.7);
    // Sorted, these are 0.5, 0.7, 0.8, 0.9, 1.0, so index 3 holds 0.9 and a single unusually clear
    // frame does not set the reference.
    const std::vector<double> five{0.9, 0.5, 1.0, 0.7, 0.8};  // index int(0.9 * 4) = 3
    EXPECT_EQ(QualityGate::clearestLight(five, t), 0.9);
    std::vector<double> eleven;
    for (int k = 0; k < 11; ++k) eleven.push_back(k);
    EXPECT_EQ(QualityGate::clearestLight(eleven, t), 9);  // the second largest
    // A fraction of 0 moves the index to the last sorted value, the plain maximum.
    Thresholds all;
    all.clearestFraction = 0;
    EXPECT_EQ(QualityGate::clearestLight(five, all), 1.0);
    // NaN is dropped before sorting, which leaves two values and a highest index of 1.
    const std::vector<double> withNaN{0.5, std::numeric_limits<double>::quiet_NaN(), 0.6};
    EXPECT_EQ(QualityGate::clearestLight(withNaN, t), 0.5);  // int(0.9 * 1) = 0

    EXPECT_FALSE(QualityGate::isDim(0.5, t));
    EXPECT_TRUE(QualityGate::isDim(0.49, t));
}

TEST(QualityGate, MetricValuesAndSeverities) {
    FrameQuality q = record(120, 2.5, 0.3, 0.07);
    const SetMedians m{2, 0.2, 100, 0.1, 0.001};
    // The loop indexes this list by position, so it has to keep the order of `allMetrics` and be
    // at least as long.
    const char* raw[] = {"fwhm", "eccentricity", "starCount", "background", "light"};
    for (size_t i = 0; i < QualityGate::allMetrics.size(); ++i) {
        EXPECT_EQ(QualityGate::rawValue(QualityGate::allMetrics[i]), raw[i]);
        EXPECT_EQ(QualityGate::metricFromRawValue(raw[i]), QualityGate::allMetrics[i]);
    }
    EXPECT_FALSE(QualityGate::metricFromRawValue("dim").has_value());

    EXPECT_EQ(QualityGate::value(Metric::fwhm, q), 2.5);
    EXPECT_EQ(QualityGate::value(Metric::eccentricity, q), 0.3);
    EXPECT_EQ(QualityGate::value(Metric::starCount, q), 120);
    EXPECT_EQ(QualityGate::value(Metric::background, q), 0.07);
    EXPECT_EQ(QualityGate::value(Metric::light, q), 1);
    // A larger severity means a worse frame for each metric. Light and star count are better when
    // high, so they are negated.
    EXPECT_EQ(QualityGate::severity(Metric::light, q, m), -1);
    EXPECT_EQ(QualityGate::severity(Metric::starCount, q, m), -120);
    EXPECT_EQ(QualityGate::severity(Metric::fwhm, q, m), 2.5);
    EXPECT_EQ(QualityGate::severity(Metric::eccentricity, q, std::nullopt), 0.3);
    // The background's severity is its distance from the median, |0.07 - 0.1| = 0.03, so a sky
    // that is too dark counts too. Without medians there is nothing to measure from and the raw
    // value stands in.
    EXPECT_DOUBLE_EQ(QualityGate::severity(Metric::background, q, m), 0.03);
    EXPECT_EQ(QualityGate::severity(Metric::background, q, std::nullopt), 0.07);
    q.light = 0.6;
    EXPECT_EQ(QualityGate::value(Metric::light, q), 0.6);
    EXPECT_EQ(QualityGate::severity(Metric::light, q, m), -0.6);
}

TEST(QualityGate, SetMediansJson) {
    const SetMedians bare{2.5, 0.25, 180, 0.0625, 0.001};
    const nlohmann::json j = bare;
    // An absent unevenness writes no key at all, so the object holds exactly these five.
    EXPECT_EQ(j, (nlohmann::json{{"fwhm", 2.5},
                                 {"eccentricity", 0.25},
                                 {"starCount", 180.0},
                                 {"background", 0.0625},
                                 {"backgroundMAD", 0.001}}));
    EXPECT_EQ(nlohmann::json::parse(j.dump()).get<SetMedians>(), bare);
    SetMedians full = bare;
    full.unevenness = 0.03;
    const nlohmann::json k = full;
    EXPECT_EQ(k["unevenness"], 0.03);
    EXPECT_EQ(k.get<SetMedians>(), full);
    // An explicit null reads back the same as a missing key: no unevenness.
    nlohmann::json nulled = j;
    nulled["unevenness"] = nullptr;
    EXPECT_EQ(nulled.get<SetMedians>(), bare);
    // Unlike unevenness, these five are required, and reading fails if even one is gone.
    for (const char* key : {"fwhm", "eccentricity", "starCount", "background", "backgroundMAD"}) {
        nlohmann::json missing = k;
        missing.erase(key);
        EXPECT_THROW(missing.get<SetMedians>(), nlohmann::json::exception) << key;
    }
}

}  // namespace
}  // namespace velnor
