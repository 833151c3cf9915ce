#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "app/pipeline/ChainStage.hpp"
#include "core/util/Settings.hpp"

namespace velnor::app {

/// Where learned stage timings are read and folded in.
class StageDurationStoring {
public:
    virtual ~StageDurationStoring() = default;
    /// The learned seconds per megapixel of the stage; nothing when no usable value is known.
    virtual std::optional<double> secondsPerMegapixel(ChainStage stage) const = 0;
    /// Folds a new measurement into what is kept.
    virtual void record(double secondsPerMegapixel, ChainStage stage) = 0;
};

/// Learned timings in the settings: one number per stage under
/// "stageSecondsPerMP:" followed by the stage's key word, each new measurement
/// averaged half and half with the stored one. Safe from any thread.
class LearnedStageDurations final : public StageDurationStoring {
public:
    explicit LearnedStageDurations(Settings defaults);
    /// The instance on the application's settings, made on first use.
    static const std::shared_ptr<LearnedStageDurations>& shared();

    /// The stored value when it is a finite number above 0, else nothing.
    std::optional<double> secondsPerMegapixel(ChainStage stage) const override;
    /// Stores the value, or its mean with a usable stored value. A value that
    /// is not a finite number above 0 is not learned.
    void record(double secondsPerMegapixel, ChainStage stage) override;

    /// "stageSecondsPerMP:" followed by the stage's key word.
    static std::string key(ChainStage stage);

private:
    Settings defaults_;
};

/// Expected seconds of a run's plan and the fraction done, for the progress
/// bar. A plain value, used on one thread; times are passed in.
class ChainProgressEstimator {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    /// The smallest expected duration of a stage with a learned rate.
    static constexpr double minimumStageSeconds = 0.25;
    /// The picture size the default stage seconds are given for.
    static constexpr double referenceMegapixels = 5.5;

    ChainProgressEstimator(double megapixels, double frameMegapixels, std::shared_ptr<StageDurationStoring> store,
                           double plannedTotalSeconds);

    /// Expected seconds of one stage: with a learned rate r, max(mp × r, 0.25);
    /// else max(mp / 5.5, 1) × the stage's default seconds. mp is the frame
    /// megapixels for preparing and gradient removal, else the chain megapixels.
    /// Never NaN.
    static double expectedSeconds(ChainStage stage, double megapixels, double frameMegapixels,
                                  const StageDurationStoring* store);
    /// The sum of the expected seconds of the plan's stages (0 for an empty plan).
    static double plannedSeconds(const std::vector<ChainStage>& plan, double megapixels, double frameMegapixels,
                                 const StageDurationStoring* store);

    /// The run entered `stage` at `now`: the stage left behind is learned and
    /// its expected seconds count as done.
    void begin(ChainStage stage, TimePoint now);
    /// Learns the running stage's seconds per megapixel when it lasted at least 0.25 s.
    void recordCurrentStage(TimePoint endedAt) const;
    /// The run is done at `now`.
    void finish(TimePoint now);
    /// Fraction of the plan done at `now`, 0 to 1. The running stage adds
    /// e × t / (e + t) of its expected e seconds after t seconds: half its share
    /// when it took as long as expected, never all of it.
    double fraction(TimePoint now) const;

    double megapixels() const { return megapixels_; }
    double frameMegapixels() const { return frameMegapixels_; }
    double plannedTotalSeconds() const { return plannedTotalSeconds_; }
    double completedSeconds() const { return completedSeconds_; }
    std::optional<ChainStage> currentStage() const { return currentStage_; }
    double currentExpectedSeconds() const { return currentExpectedSeconds_; }

private:
    double stageMegapixels(ChainStage stage) const;

    double megapixels_;
    double frameMegapixels_;
    std::shared_ptr<StageDurationStoring> store_;
    double plannedTotalSeconds_;
    double completedSeconds_ = 0;
    std::optional<ChainStage> currentStage_;
    double currentExpectedSeconds_ = 0;
    std::optional<TimePoint> stageBegan_;
};

}  // namespace velnor::app
