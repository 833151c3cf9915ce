/*
 * Learns how many seconds each stage needs per megapixel and turns that into the done fraction of
 * a run. expectedSeconds prefers a learned rate over the stage's default, and plannedSeconds adds
 * those figures up for a plan. During a run, begin and finish pass the measured time of the stage
 * being left to the store, so later estimates follow it. Progress itself is counted in expected
 * seconds, not measured ones, so that it stays in the same unit as the planned total it is divided
 * by.
 */
#include "app/pipeline/ChainProgressEstimator.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace velnor::app {

namespace {

bool usable(double rate) { return std::isfinite(rate) && rate > 0; }

std::optional<double> usableRate(const nlohmann::json& object, const std::string& key) {
    auto it = object.find(key);
    // The type is checked first because get<double>() throws on a JSON value such as a string;
    // such an entry counts as not learned and is overwritten by the next measurement.
    if (it == object.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    return usable(value) ? std::optional<double>(value) : std::nullopt;
}

}  // namespace

LearnedStageDurations::LearnedStageDurations(Settings defaults) : defaults_(std::move(defaults)) {}

const std::shared_ptr<LearnedStageDurations>& LearnedStageDurations::shared() {
    static const auto instance = std::make_shared<LearnedStageDurations>(Settings());
    return instance;
}

std::string LearnedStageDurations::key(ChainStage stage) {
    return "stageSecondsPerMP:" + std::string(toString(stage));
}

std::optional<double> LearnedStageDurations::secondsPerMegapixel(ChainStage stage) const {
    auto value = defaults_.number(key(stage));
    if (!value || !usable(*value)) return std::nullopt;
    return value;
}

void LearnedStageDurations::record(double secondsPerMegapixel, ChainStage stage) {
    if (!usable(secondsPerMegapixel)) return;
    const std::string name = key(stage);
    // The old value is read inside the same modify call that writes the new one, so the mean is
    // taken from the value it replaces: 2.0 stored and 4.0 measured gives 3.0.
    defaults_.modify([&](nlohmann::json& object) {
        const auto old = usableRate(object, name);
        object[name] = old ? 0.5 * secondsPerMegapixel + 0.5 * *old : secondsPerMegapixel;
    });
}

ChainProgressEstimator::ChainProgressEstimator(double megapixels, double frameMegapixels,
                                               std::shared_ptr<StageDurationStoring> store,
                                               double plannedTotalSeconds)
    : megapixels_(megapixels), frameMegapixels_(frameMegapixels), store_(std::move(store)),
      plannedTotalSeconds_(plannedTotalSeconds) {}

double ChainProgressEstimator::expectedSeconds(ChainStage stage, double megapixels, double frameMegapixels,
                                               const StageDurationStoring* store) {
    double mp = usesFrameMegapixels(stage) ? frameMegapixels : megapixels;
    // std::max returns its first argument when that is NaN, so a NaN size would otherwise pass
    // through the default formula below.
    if (std::isnan(mp)) mp = 0;
    if (store) {
        if (auto rate = store->secondsPerMegapixel(stage); rate && usable(*rate)) {
            const double seconds = mp * *rate;
            return std::isnan(seconds) ? minimumStageSeconds : std::max(seconds, minimumStageSeconds);
        }
    }
    // Small pictures are not scaled down: sharpening (5 s) is expected to take 10 s at 11
    // megapixels but still 5 s at 2.
    return std::max(mp / referenceMegapixels, 1.0) * defaultSeconds(stage);
}

double ChainProgressEstimator::plannedSeconds(const std::vector<ChainStage>& plan, double megapixels,
                                              double frameMegapixels, const StageDurationStoring* store) {
    double total = 0;
    for (ChainStage stage : plan) total += expectedSeconds(stage, megapixels, frameMegapixels, store);
    return total;
}

double ChainProgressEstimator::stageMegapixels(ChainStage stage) const {
    return usesFrameMegapixels(stage) ? frameMegapixels_ : megapixels_;
}

void ChainProgressEstimator::recordCurrentStage(TimePoint endedAt) const {
    if (!currentStage_ || !stageBegan_) return;
    const double elapsed = std::chrono::duration<double>(endedAt - *stageBegan_).count();
    if (!(elapsed >= minimumStageSeconds)) return;
    // A size of 0 megapixels makes this rate infinite, which LearnedStageDurations::record
    // rejects.
    if (store_) store_->record(elapsed / stageMegapixels(*currentStage_), *currentStage_);
}

void ChainProgressEstimator::begin(ChainStage stage, TimePoint now) {
    // Must come before the fields below are overwritten, since it reads the old stage and its
    // start time. The first begin has no stage to learn and adds 0 completed seconds.
    recordCurrentStage(now);
    completedSeconds_ += currentExpectedSeconds_;
    currentStage_ = stage;
    currentExpectedSeconds_ = expectedSeconds(stage, megapixels_, frameMegapixels_, store_.get());
    stageBegan_ = now;
}

void ChainProgressEstimator::finish(TimePoint now) {
    recordCurrentStage(now);
    currentStage_.reset();
    stageBegan_.reset();
}

double ChainProgressEstimator::fraction(TimePoint now) const {
    // Written as a negation so that a NaN total also gives 0, like the 0 of an empty plan.
    if (!(plannedTotalSeconds_ > 0)) return 0;
    double running = 0;
    if (stageBegan_ && currentExpectedSeconds_ > 0) {
        const double e = currentExpectedSeconds_;
        const double t = std::max(std::chrono::duration<double>(now - *stageBegan_).count(), 0.0);
        // With e = 10, t = 10 adds 5 and t = 30 adds 7.5. Infinite t is handled apart because inf
        // / inf is NaN.
        running = std::isinf(t) ? e : e * t / (e + t);
    }
    const double done = (running + completedSeconds_) / plannedTotalSeconds_;
    // Infinite expected and planned seconds divide to NaN, which std::clamp would hand on
    // unchanged.
    if (std::isnan(done)) return 0;
    return std::clamp(done, 0.0, 1.0);
}

}  // namespace velnor::app
