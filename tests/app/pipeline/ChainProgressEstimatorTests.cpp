/*
 * Checks how long a processing stage is expected to take, how measured durations are blended into
 * a settings file, and how both become a progress fraction. The tests on the Learned fixture share
 * one temporary app.json between a Settings object and a duration store, so a rate put in through
 * either is seen by the other. Time points are made up and passed to the estimator, so nothing
 * waits for a real clock. The last test writes the file from many threads at once and reads back
 * what survived.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/pipeline/ChainProgressEstimator.hpp"
#include "tests/support/TempDir.hpp"

using namespace velnor;
using namespace velnor::app;
using namespace std::chrono_literals;

namespace {

using Clock = ChainProgressEstimator::Clock;

// Each test gets a new fixture, so a rate learned in one cannot reach another. The member order
// matters: settings is opened inside dir, and store is built on settings.
struct Learned : ::testing::Test {
    test::TempDir dir{"velnor-learned"};
    Settings settings = Settings::atPath(dir / "app.json");
    std::shared_ptr<LearnedStageDurations> store = std::make_shared<LearnedStageDurations>(settings);

    // Parses the file on disk again at each call, so a check sees what was really written and not
    // a value held in memory.
    nlohmann::json file() const { return nlohmann::json::parse(test::readFile(dir / "app.json")); }
};

// A missing learnedRate leaves nothing stored, which selects the default. The rate is in seconds
// per megapixel; megapixels is the chain's area and frameMegapixels the whole frame.
struct ExpectedCase {
    ChainStage stage;
    double megapixels;
    double frameMegapixels;
    std::optional<double> learnedRate;
    double seconds;
};

// Learned is already a Test, so only the parameter interface is added; TestWithParam would bring
// in a second Test base.
class ExpectedSeconds : public Learned, public ::testing::WithParamInterface<ExpectedCase> {};

}  // namespace

TEST_P(ExpectedSeconds, FollowTheDefaultsOrTheLearnedRate) {
    const auto& c = GetParam();
    // Written straight into the settings because record ignores unusable values; the 0 and -3
    // cases would not reach the reader through it.
    if (c.learnedRate) settings.set(LearnedStageDurations::key(c.stage), *c.learnedRate);
    EXPECT_DOUBLE_EQ(ChainProgressEstimator::expectedSeconds(c.stage, c.megapixels, c.frameMegapixels, store.get()),
                     c.seconds);
}

// The defaults grow in proportion to the area from 5.5 MP up: 22 MP is four times the minimum, so
// 40 s becomes 160 s. With learned rates, 10 MP × 0.5 gives 5 s, while 10 MP × 0.001 gives 0.01 s
// and is raised to 0.25 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpectedSeconds,
    ::testing::Values(
        // A picture smaller than 5.5 MP counts as 5.5 MP.
        ExpectedCase{ChainStage::separatingStarsStarNet2, 2, 2, std::nullopt, 40},
        ExpectedCase{ChainStage::separatingStarsStarNet2, 22, 22, std::nullopt, 160},
        // Preparing works on the whole frame, the layer stages on the chain's area.
        ExpectedCase{ChainStage::preparing, 2, 11, std::nullopt, 2},
        ExpectedCase{ChainStage::denoising, 11, 2, std::nullopt, 20},
        // A learned rate never gives less than 0.25 s.
        ExpectedCase{ChainStage::sharpening, 10, 10, 0.001, 0.25},
        ExpectedCase{ChainStage::sharpening, 10, 10, 0.5, 5},
        // Stored values that are not usable read as nothing learned.
        ExpectedCase{ChainStage::solvingStretch, 11, 11, 0.0, 4},
        ExpectedCase{ChainStage::solvingStretch, 11, 11, -3.0, 4}));

TEST_F(Learned, ExpectedSecondsAreNeverNaN) {
    settings.set(LearnedStageDurations::key(ChainStage::sharpening), 2.0);
    const double nan = std::nan("");
    // With a learned rate, an area that is not a number ends at the 0.25 s floor.
    EXPECT_EQ(ChainProgressEstimator::expectedSeconds(ChainStage::sharpening, nan, nan, store.get()), 0.25);
    // Without a store the area falls back to the 5.5 MP minimum: preparing takes 2 s at 11 MP,
    // hence 1 s here.
    EXPECT_EQ(ChainProgressEstimator::expectedSeconds(ChainStage::preparing, nan, nan, nullptr), 1);
    // A value of the wrong type reads as nothing learned and does not throw.
    settings.set(LearnedStageDurations::key(ChainStage::sharpening), "fast");
    EXPECT_FALSE(store->secondsPerMegapixel(ChainStage::sharpening));
}

// A new record counts half and the stored rate the other half: 2 and 4 give 3, then 3 and 1 give
// 2. A plain mean of the three records would be 2.33.
TEST_F(Learned, RecordsAreAveragedIntoTheSettingsFile) {
    store->record(2.0, ChainStage::separatingStarsStarNet2);
    store->record(4.0, ChainStage::separatingStarsStarNet2);
    EXPECT_EQ(file()["stageSecondsPerMP:separate-starnet2"], 3.0);
    store->record(1.0, ChainStage::separatingStarsStarNet2);
    EXPECT_EQ(file()["stageSecondsPerMP:separate-starnet2"], 2.0);
    // Nothing usable is never learned.
    store->record(std::nan(""), ChainStage::separatingStarsStarNet2);
    // Had this been blended in, the stored rate would have dropped to (2 - 1) / 2 = 0.5.
    store->record(-1, ChainStage::separatingStarsStarNet2);
    EXPECT_EQ(file()["stageSecondsPerMP:separate-starnet2"], 2.0);
}

// Blending with the bad value would give 0.4 in the first case and -0.7 in the second, so the new
// rate has to replace it whole.
TEST_F(Learned, AnUnusableStoredValueIsReplacedUnblended) {
    settings.set("stageSecondsPerMP:solve", 0.0);
    store->record(0.8, ChainStage::solvingStretch);
    EXPECT_EQ(file()["stageSecondsPerMP:solve"], 0.8);
    settings.set("stageSecondsPerMP:solve", -2.0);
    store->record(0.6, ChainStage::solvingStretch);
    EXPECT_EQ(file()["stageSecondsPerMP:solve"], 0.6);
}

TEST_F(Learned, OnlyStagesLastingAQuarterSecondAreLearned) {
    const auto t0 = Clock::time_point{} + 100s;
    ChainProgressEstimator short_(10, 10, store, 100);
    short_.begin(ChainStage::sharpening, t0);
    short_.finish(t0 + 200ms);
    EXPECT_FALSE(store->secondsPerMegapixel(ChainStage::sharpening));

    ChainProgressEstimator long_(10, 20, store, 100);
    long_.begin(ChainStage::sharpening, t0);
    // Beginning a stage ends and records the one before it, here after exactly 250 ms, the
    // shortest duration that is learned.
    long_.begin(ChainStage::preparing, t0 + 250ms);
    long_.finish(t0 + 250ms + 4s);
    // 0.25 s over the chain's 10 MP is 0.025, and below, 4 s over the frame's 20 MP is 0.2.
    EXPECT_DOUBLE_EQ(*store->secondsPerMegapixel(ChainStage::sharpening), 0.025);
    EXPECT_DOUBLE_EQ(*store->secondsPerMegapixel(ChainStage::preparing), 0.2);  // frame megapixels
}

TEST(ChainProgressEstimator, TwoTenSecondStagesGiveAQuarterThenAHalf) {
    const std::vector<ChainStage> plan = {ChainStage::separatingStars, ChainStage::denoising};
    const double planned = ChainProgressEstimator::plannedSeconds(plan, 5.5, 5.5, nullptr);
    ASSERT_DOUBLE_EQ(planned, 20);
    ChainProgressEstimator estimator(5.5, 5.5, nullptr, planned);
    const auto t0 = Clock::time_point{} + 50s;
    EXPECT_EQ(estimator.fraction(t0), 0);
    estimator.begin(ChainStage::separatingStars, t0);
    EXPECT_EQ(estimator.fraction(t0), 0);
    // A stage that has run for its full expected 10 s has earned half of its share, so 5 of the 20
    // planned seconds. Beginning the next stage credits the rest, which is why the same moment
    // then reads 0.5.
    EXPECT_DOUBLE_EQ(estimator.fraction(t0 + 10s), 0.25);
    estimator.begin(ChainStage::denoising, t0 + 10s);
    EXPECT_DOUBLE_EQ(estimator.fraction(t0 + 10s), 0.5);
    // Too low an estimate never passes 1.
    EXPECT_LE(estimator.fraction(t0 + 100000s), 1.0);
    // This stage is not in the plan, so its time comes on top of the 20 s already credited and the
    // fraction has to be capped at 1.
    estimator.begin(ChainStage::solvingStretch, t0 + 20s);
    EXPECT_EQ(estimator.fraction(t0 + 1000000s), 1.0);
}

// With zero planned seconds there is nothing to divide by, so the fraction stays 0 even while a
// stage runs.
TEST(ChainProgressEstimator, AnEmptyPlanStaysAtZero) {
    EXPECT_EQ(ChainProgressEstimator::plannedSeconds({}, 10, 10, nullptr), 0);
    ChainProgressEstimator estimator(10, 10, nullptr, 0);
    estimator.begin(ChainStage::preparing, Clock::time_point{});
    EXPECT_EQ(estimator.fraction(Clock::time_point{} + 5s), 0);
}

TEST(ChainStage, KeyWordsReadBackAndLayerStepsFollowTheEngines) {
    // The key words are part of the stored setting names, such as
    // "stageSecondsPerMP:separate-starnet2", so changing one would orphan the rates learned under
    // it.
    for (ChainStage stage : allChainStages) EXPECT_EQ(chainStageFromString(toString(stage)), stage);
    EXPECT_EQ(chainStageFromString("separate-starnet2"), ChainStage::separatingStarsStarNet2);
    EXPECT_FALSE(chainStageFromString("Separate"));
    EXPECT_EQ(displayName(ChainStage::separatingStarsStarNet2), "Separating stars (StarNet2)");

    ToolSelection free(StarRemovalEngine::starNet2, DenoiseEngine::deepSNR, std::nullopt, std::nullopt, std::nullopt);
    ToolSelection rc(StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator, std::nullopt, std::nullopt,
                     std::nullopt);
    using Step = PostStackPipeline::LayerStep;
    // The same step leads to a different stage for each engine, which keeps their learned rates
    // apart.
    EXPECT_EQ(chainStage(Step::separatingStars, free), ChainStage::separatingStarsStarNet2);
    EXPECT_EQ(chainStage(Step::separatingStars, rc), ChainStage::separatingStars);
    EXPECT_EQ(chainStage(Step::denoising, free), ChainStage::denoisingDeepSNR);
    EXPECT_EQ(chainStage(Step::denoising, rc), ChainStage::denoising);
    EXPECT_EQ(chainStage(Step::repairingStarSites, free), ChainStage::repairingStarSites);
}

TEST_F(Learned, TimingsFromLaneThreadsKeepTheKeysTheGuiWritesMeanwhile) {
    constexpr int writers = 8;
    constexpr int rounds = 20;
    // The count must equal the number of threads, two per writer, or arrive_and_wait would block
    // for good. It makes them all start writing together.
    std::latch start(writers * 2);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        // Each of these threads records its own stage. Averaging 1.0 with 1.0 stays 1.0, so the
        // final value does not depend on how the writes interleave.
        threads.emplace_back([&, w] {
            start.arrive_and_wait();
            for (int r = 0; r < rounds; ++r) store->record(1.0, allChainStages[static_cast<std::size_t>(w)]);
        });
        threads.emplace_back([&, w] {
            // A separate Settings object on the same file, so a write must merge with what is on
            // disk; saving a stale copy would drop the other threads' keys.
            Settings gui = Settings::atPath(dir / "app.json");
            start.arrive_and_wait();
            for (int r = 0; r < rounds; ++r) gui.set("gui." + std::to_string(w) + "." + std::to_string(r), r);
        });
    }
    for (auto& thread : threads) thread.join();
    const auto object = file();
    for (int w = 0; w < writers; ++w) {
        // The default of 0.0 makes a lost key fail the comparison.
        EXPECT_EQ(object.value(LearnedStageDurations::key(allChainStages[static_cast<std::size_t>(w)]), 0.0), 1.0);
        for (int r = 0; r < rounds; ++r)
            EXPECT_TRUE(object.contains("gui." + std::to_string(w) + "." + std::to_string(r)));
    }
}
