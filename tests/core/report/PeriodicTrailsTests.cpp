#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "core/report/PeriodicTrails.hpp"
#include "tests/core/report/ReportFixtures.hpp"

namespace velnor {
namespace {

using test::at;

std::vector<Date> evenly(int count, double step) {
    std::vector<Date> times;
    for (int i = 0; i < count; ++i) times.push_back(at(i * step));
    return times;
}

TEST(PeriodicTrailsTests, CadenceIsTheUpperMedianInterval) {
    struct Case {
        std::vector<double> offsets;
        std::optional<double> cadence;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{5}, std::nullopt},
        {{0, 7.5}, 7.5},
        {{40, 0, 10}, 30},          // differences 10 and 30: the upper one
        {{0, 10, 20, 50, 60}, 10},  // sorted 10, 10, 10, 30
        {{0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        std::vector<Date> times;
        for (double o : c.offsets) times.push_back(at(o));
        EXPECT_EQ(PeriodicTrails::cadence(times), c.cadence) << c.offsets.size();
    }
}

TEST(PeriodicTrailsTests, FindsThePlantedPeriodOfBursts) {
    // Twelve bursts of three trailed frames a minute apart, one burst every 600 s,
    // shuffled: order must not matter.
    std::vector<Date> times;
    for (int burst = 11; burst >= 0; --burst)
        for (double within : {120.0, 0.0, 60.0}) times.push_back(at(burst * 600 + within));
    const auto fit = PeriodicTrails::fit(times, 60.0);
    ASSERT_TRUE(fit.has_value());
    EXPECT_EQ(fit->periodSeconds, 600);
    EXPECT_NEAR(fit->concentration, (1 + 2 * std::cos(0.2 * std::numbers::pi)) / 3, 1e-12);
    EXPECT_NEAR(fit->concentration, 0.873, 5e-4);
    EXPECT_NEAR(fit->meanPhase, 0.1, 1e-9);
    EXPECT_EQ(fit->origin, at(0));
}

TEST(PeriodicTrailsTests, RayleighThresholdAndTiesKeepTheShorterPeriod) {
    // Exactly 600 s apart: R is 1 at 300 and at 600; the first tried wins.
    auto fifteen = PeriodicTrails::fit(evenly(15, 600), std::nullopt);
    ASSERT_TRUE(fifteen.has_value());
    EXPECT_EQ(fifteen->periodSeconds, 300);
    EXPECT_EQ(fifteen->concentration, 1.0);
    EXPECT_FALSE(PeriodicTrails::fit(evenly(13, 600), std::nullopt).has_value());  // Z = 13
    EXPECT_TRUE(PeriodicTrails::fit(evenly(14, 600), std::nullopt).has_value());   // Z = 14
    // Their own cadence makes 300 and 600 aliases.
    EXPECT_FALSE(PeriodicTrails::fit(evenly(15, 600), 600.0).has_value());
}

TEST(PeriodicTrailsTests, TooFewTimesOrTooShortASpanGiveNoFit) {
    EXPECT_FALSE(PeriodicTrails::fit(evenly(7, 600), std::nullopt).has_value());
    // Sixteen times spanning 719 s: no trial passes the cycle rule.
    std::vector<Date> short719;
    for (int i = 0; i < 16; ++i) short719.push_back(at(i * 719.0 / 15));
    EXPECT_FALSE(PeriodicTrails::fit(short719, std::nullopt).has_value());
    // Spanning exactly 720 s, only 240 is tried: times on its cycle fit it.
    std::vector<Date> span720;
    for (int i = 0; i < 16; ++i) span720.push_back(at((i % 4) * 240.0));
    const auto fit = PeriodicTrails::fit(span720, std::nullopt);
    ASSERT_TRUE(fit.has_value());
    EXPECT_EQ(fit->periodSeconds, 240);
    EXPECT_FALSE(PeriodicTrails::fit(std::vector<Date>(20, at(0)), std::nullopt).has_value());
}

TEST(PeriodicTrailsTests, CadenceAliasesAreSkipped) {
    // Bursts planted at a period of 600 s are found without a cadence, and with
    // a cadence of 600 s the periods 572…631 and 293…307 are never returned.
    std::vector<Date> times;
    for (int burst = 0; burst < 12; ++burst)
        for (double within : {0.0, 20.0}) times.push_back(at(burst * 600 + within));
    const auto plain = PeriodicTrails::fit(times, std::nullopt);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->periodSeconds, 600);
    const auto aliased = PeriodicTrails::fit(times, 600.0);
    if (aliased) {
        EXPECT_FALSE(aliased->periodSeconds >= 572 && aliased->periodSeconds <= 631);
        EXPECT_FALSE(aliased->periodSeconds >= 293 && aliased->periodSeconds <= 307);
    }
    // A cadence of 100 s skips nothing.
    EXPECT_EQ(PeriodicTrails::fit(times, 100.0), plain);
}

TEST(PeriodicTrailsTests, PhaseAndOnCycle) {
    const PeriodicTrails::Fit fit{600, 0.9, at(0), 0.1};
    EXPECT_NEAR(fit.phase(at(-900)), 0.5, 1e-12);
    EXPECT_NEAR(fit.phase(at(1260)), 0.1, 1e-12);

    EXPECT_TRUE(fit.onCycle({}).empty());
    const std::vector<std::optional<Date>> missing = {std::nullopt, std::nullopt};
    EXPECT_EQ(fit.onCycle(missing), (std::vector<bool>{false, false}));
    const std::vector<std::optional<Date>> opposed = {at(0), at(300)};
    EXPECT_EQ(fit.onCycle(opposed), (std::vector<bool>{false, false}));
    const std::vector<std::optional<Date>> same = {at(60), std::nullopt, at(660), at(1260)};
    EXPECT_EQ(fit.onCycle(same), (std::vector<bool>{true, false, true, true}));
    // Clustered times with one outlier: the outlier is off the cycle.
    const std::vector<std::optional<Date>> cluster = {at(0), at(600), at(1200), at(1800), at(2100)};
    EXPECT_EQ(fit.onCycle(cluster), (std::vector<bool>{true, true, true, true, false}));
}

}  // namespace
}  // namespace velnor
