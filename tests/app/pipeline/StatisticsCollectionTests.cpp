/*
 * Checks which stretch statistics are measured, kept or dropped for a recipe, by running
 * collectingStats on a real scheduler with counting fakes as the measuring functions. A case gives
 * the statistics at hand, a recipe and whether there is a star layer; the test compares the calls
 * made and the statistics present afterwards. The balance trim stored in a statistic shows whether
 * it still fits the recipe, and GHS statistics are also tied to a sensor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "app/pipeline/PipelineController.hpp"

using namespace velnor;
using namespace velnor::app;

namespace {

using Controller = PipelineController;

// A stand-in for measuring: counts the calls and stamps each statistic with the
// recipe's balance trim (and, for GHS, nothing else that matters here).
struct CountingMeasures {
    // Atomic, since the fakes may run on a scheduler thread while the test reads the counts on its
    // own.
    std::atomic<int> flat{0}, ghs{0}, contrast{0};

    static std::vector<double> trimOf(const Recipe& recipe) {
        const auto t = recipe.balanceTrim();
        return {t.begin(), t.end()};
    }

    // The lambdas keep a pointer to this object, so it has to outlive the task that runs them; the
    // tests wait for the task before leaving their scope.
    Controller::StatsMeasures measures() {
        Controller::StatsMeasures m;
        m.flat = [this](const StretchLayers&, const Recipe& recipe, const CancellationToken& token) {
            // Comes before the count, so a cancelled call is not counted.
            token.checkCancellation();
            ++flat;
            Stretch::FlatStats stats;
            stats.balanceTrim = trimOf(recipe);
            return std::optional<Stretch::FlatStats>(stats);
        };
        m.ghs = [this](const StretchLayers&, const Recipe& recipe, const CancellationToken& token) {
            token.checkCancellation();
            ++ghs;
            Stretch::GHSStats stats{};
            stats.balanceTrim = trimOf(recipe);
            return std::optional<Stretch::GHSStats>(stats);
        };
        m.contrast = [this](const StretchLayers&, const Recipe& recipe, const CancellationToken& token) {
            token.checkCancellation();
            ++contrast;
            Stretch::ContrastStats stats;
            stats.balanceTrim = trimOf(recipe);
            return std::optional<Stretch::ContrastStats>(stats);
        };
        return m;
    }
};

// The fakes ignore the pixels, so blank 4 × 4 layers will do; only the presence of the star layer
// matters.
Controller::LayersPtr layers(bool withStars) {
    return std::make_shared<const PostStackPipeline::Layers>(
        ImageBuffer(4, 4), withStars ? std::optional<ImageBuffer>(ImageBuffer(4, 4)) : std::nullopt, ImageBuffer(4, 4));
}

Recipe recipe(StretchMode mode, double red = 1, std::string sensor = "rec709",
              StarRendering rendering = StarRendering::scene) {
    Recipe r;
    r.stretchMode = mode;
    r.balanceTrimRed = red;
    r.sensor = std::move(sensor);
    r.starRendering = rendering;
    return r;
}

// Builds the statistic a fake would return for this recipe, so that a case can start with one
// already measured.
template <class Stats>
std::optional<Stats> measuredFor(const Recipe& r) {
    Stats stats{};
    stats.balanceTrim = CountingMeasures::trimOf(r);
    return stats;
}

struct StatsCase {
    std::string name;
    Controller::SolveStats start;
    Recipe recipe;
    bool withStars;
    // If false, a statistic with an outdated balance trim is kept instead of being measured again.
    bool recollectStale;
    int flat, ghs, contrast;
    bool flatAfter, ghsAfter, contrastAfter;
    std::optional<std::string> ghsSensorAfter;
};

// Lets GoogleTest print a failing case by name instead of as raw bytes. It has to stay in the
// namespace of StatsCase to be found.
std::ostream& operator<<(std::ostream& out, const StatsCase& c) { return out << c.name; }

class CollectingStats : public ::testing::TestWithParam<StatsCase> {};

}  // namespace

TEST_P(CollectingStats, MeasuresOnlyWhatTheStretchNeeds) {
    const auto& c = GetParam();
    ComputeScheduler scheduler;
    CountingMeasures counting;
    auto task = Controller::collectingStats(scheduler, c.start, c.recipe, layers(c.withStars), ComputeLane::chain,
                                            CancellationToken::none, c.recollectStale, counting.measures());
    // Asked before wait(), because after it the task would be done in either case.
    if (c.flat + c.ghs + c.contrast == 0) {
        EXPECT_TRUE(task.isDone()) << "no lane work when nothing is measured";
    }
    const auto result = task.wait();
    EXPECT_EQ(counting.flat, c.flat);
    EXPECT_EQ(counting.ghs, c.ghs);
    EXPECT_EQ(counting.contrast, c.contrast);
    EXPECT_EQ(result.flat.has_value(), c.flatAfter);
    EXPECT_EQ(result.ghs.has_value(), c.ghsAfter);
    EXPECT_EQ(result.contrast.has_value(), c.contrastAfter);
    EXPECT_EQ(result.ghsSensor, c.ghsSensorAfter);
}

namespace {

const Recipe flatNeutral = recipe(StretchMode::flat);
const Recipe flatRedder = recipe(StretchMode::flat, 1.2);
const Recipe ghsOther = recipe(StretchMode::ghs, 1, "imx585");
const Recipe contrastOther = recipe(StretchMode::contrast, 1, "imx585");

// SolveStats is filled by position: flat, GHS, GHS sensor, contrast.
Controller::SolveStats withFlat(const Recipe& r) { return {measuredFor<Stretch::FlatStats>(r), {}, {}, {}}; }
Controller::SolveStats withGHS(const Recipe& r) {
    return {{}, measuredFor<Stretch::GHSStats>(r), std::string("rec709"), measuredFor<Stretch::ContrastStats>(r)};
}

}  // namespace

// With red at 1.2 the flat statistic stamped 1 no longer fits, and the recollect flag decides
// between keeping it and one new call. GHS statistics for rec709 do not serve imx585 even without
// the flag: GHS mode measures them anew, contrast mode just drops them. Contrast mode needs flat
// as well only when a star layer exists and is rendered as a layer. Case names become part of the
// test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CollectingStats,
    ::testing::Values(
        StatsCase{"FlatPresentForTheTrim", withFlat(flatNeutral), flatNeutral, false, true, 0, 0, 0, true, false,
                  false, std::nullopt},
        StatsCase{"NewTrimKeptWithoutRecollecting", withFlat(flatNeutral), flatRedder, false, false, 0, 0, 0, true,
                  false, false, std::nullopt},
        StatsCase{"NewTrimRecollected", withFlat(flatNeutral), flatRedder, false, true, 1, 0, 0, true, false, false,
                  std::nullopt},
        StatsCase{"GhsForAnotherSensor", withGHS(recipe(StretchMode::ghs)), ghsOther, false, false, 0, 1, 0, false,
                  true, true, std::string("imx585")},
        StatsCase{"ContrastModeOnlyDropsOtherSensorsGhs", withGHS(recipe(StretchMode::contrast)), contrastOther, false,
                  false, 0, 0, 0, false, false, true, std::nullopt},
        StatsCase{"StarLayerRenderedAsLayerNeedsFlatToo", {},
                  recipe(StretchMode::contrast, 1, "rec709", StarRendering::layer), true, false, 1, 0, 1, true, false,
                  true, std::nullopt},
        StatsCase{"StarLayerInTheSceneNeedsContrastOnly", {},
                  recipe(StretchMode::contrast, 1, "rec709", StarRendering::scene), true, false, 0, 0, 1, false,
                  false, true, std::nullopt},
        StatsCase{"NoStarLayerNoFlat", {}, recipe(StretchMode::contrast, 1, "rec709", StarRendering::layer), false,
                  false, 0, 0, 1, false, false, true, std::nullopt}),
    [](const ::testing::TestParamInfo<StatsCase>& info) { return info.param.name; });

// The flat statistic already fits, so no fake runs that could notice the token. collectingStats
// has to check it by itself, and the error comes out of wait().
TEST(CollectingStats, ACancelledTokenThrowsEvenWhenNothingWouldBeMeasured) {
    ComputeScheduler scheduler;
    CountingMeasures counting;
    CancellationSource source;
    source.cancel();
    auto task = Controller::collectingStats(scheduler, withFlat(flatNeutral), flatNeutral, layers(false),
                                            ComputeLane::interactive, source.token(), false, counting.measures());
    EXPECT_THROW(task.wait(), CancellationError);
    EXPECT_EQ(counting.flat, 0);
}
