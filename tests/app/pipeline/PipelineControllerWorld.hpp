/*
 * Drives a real controller from a test: a run's event stream goes into a Listener, whose finish()
 * hands back an Outcome to inspect. The stream's callback and the Listener share one Outcome,
 * filled while finish() runs the event loop. SetUp() must have written the script and the master
 * before openMaster() is called, and the tests open the master before they build.
 */
#pragma once
// The world of the pipeline controller's tests: a 1200 × 800 linear master, the
// RC-Astro stand-in behind a wrapper that counts its runs, private folders, and
// listeners that gather a run's events on this thread.
#include <gtest/gtest.h>

#include <QTest>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/pipeline/PipelineController.hpp"
#include "core/image/TIFFWriter.hpp"
#include "tests/core/develop/OutsideToolWorld.hpp"
#include "tests/support/BuiltPaths.hpp"

namespace velnor::app::testing {

namespace fs = std::filesystem;

using Controller = PipelineController;
using Event = Controller::Event;
using S = ChainStage;

// Four minutes as the upper bound of one wait; a passing run returns as soon as its condition
// holds.
inline constexpr int runTimeoutMs = 240000;

/// Every event of a run, gathered on this thread until its ending arrives.
struct Outcome {
    // In order of arrival, so once `ended` is true the last element is the ending.
    std::vector<Event> events;
    bool ended = false;

    /// The events without the log lines.
    std::vector<Event> withoutLog() const {
        std::vector<Event> out;
        for (const auto& event : events)
            if (!std::holds_alternative<Event::Log>(event.value)) out.push_back(event);
        return out;
    }
    std::vector<ChainStage> stages() const {
        std::vector<ChainStage> out;
        for (const auto& event : events)
            if (const auto* stage = std::get_if<Event::Stage>(&event.value)) out.push_back(stage->stage);
        return out;
    }
    // Needs at least one event. The queries below test `ended` first, which is set after an event
    // has been stored.
    const Event& ending() const { return events.back(); }
    bool isDone() const { return ended && std::holds_alternative<Event::Done>(ending().value); }
    bool isCancelled() const { return ended && std::holds_alternative<Event::Cancelled>(ending().value); }
    // Empty for a run still going as well as for one that was done or cancelled; check `ended` to
    // tell them apart.
    std::optional<Event::Failed> failure() const {
        if (!ended) return std::nullopt;
        if (const auto* failed = std::get_if<Event::Failed>(&ending().value)) return *failed;
        return std::nullopt;
    }
};

/// Listens to a stream; `finish()` waits (running the event loop) for its ending.
class Listener {
public:
    explicit Listener(Controller::Events stream, std::function<void(const Event&)> also = {})
        : stream_(std::move(stream)), run_(std::make_shared<Outcome>()) {
        // The callback holds its own reference to the Outcome instead of `this`, so it does not
        // depend on the Listener's lifetime. The event is stored before `ended` is set, which
        // keeps ending() valid for whoever sees the flag, and `also` runs last with both up to
        // date.
        stream_.onEvent([run = run_, also = std::move(also)](const Event& event) {
            EXPECT_FALSE(run->ended) << "an event after the ending";
            run->events.push_back(event);
            if (event.isEnding()) run->ended = true;
            if (also) also(event);
        });
    }
    Outcome finish() {
        // A timeout is recorded as a failure but does not throw: the partial Outcome comes back
        // with `ended` false, so isDone() is false too.
        EXPECT_TRUE(QTest::qWaitFor([&] { return run_->ended; }, runTimeoutMs));
        return *run_;
    }
    void stop() { stream_.stop(); }

private:
    Controller::Events stream_;
    std::shared_ptr<Outcome> run_;
};

inline Recipe starlessRecipe() {
    Recipe recipe;
    recipe.removeGradient = true;
    recipe.starless = true;
    recipe.ringRepair = true;
    recipe.liftDarkFill = true;
    recipe.starDefinition = 2;
    return recipe;
}

inline Recipe cropped(Recipe recipe, CropRect crop) {
    recipe.crop = crop;
    return recipe;
}

// Centred in the 1200 × 800 master: 300 pixels remain left and right, 200 above and below.
inline const CropRect baseCrop{300, 200, 600, 400};

class PipelineControllerTest : public velnor::test::OutsideToolWorld {
protected:
    void SetUp() override {
        OutsideToolWorld::SetUp();
        // The RC-Astro stand-in behind a wrapper that counts its runs.
        const fs::path real = install(velnor::test::fakeRcAstro(), "rc-astro-real");
        {
            // The inner block closes the stream, so the whole script is on disk before its
            // permissions are set and a run can start it.
            std::ofstream script(rcAstro, std::ios::trunc);
            script << "#!/bin/sh\necho run >> '" << runsFile.string() << "'\nexec '" << real.string()
                   << "' \"$@\"\n";
        }
        fs::permissions(rcAstro, fs::perms::owner_all);
        TIFFWriter().writeLinear32F(velnor::test::syntheticMaster(1200, 800), masterPath);
    }

    /// Runs of the RC-Astro stand-in so far.
    int toolRuns() const {
        // Before the first run the file does not exist; the stream then fails to open and the
        // count is 0.
        std::ifstream in(runsFile);
        int count = 0;
        for (std::string line; std::getline(in, line);) ++count;
        return count;
    }

    std::vector<std::string> workFolders() const {
        std::vector<std::string> names;
        for (const auto& name : leftInTemp())
            if (name.rfind(Controller::workFolderPrefix, 0) == 0) names.push_back(name);
        return names;
    }

    void openMaster() { (void)controller->open(masterPath).wait(); }

    Outcome build(const Recipe& recipe, const PipelineConfiguration& config = {}) {
        return Listener(controller->runBuild(recipe, std::nullopt, config)).finish();
    }
    Outcome view(const Recipe& recipe) { return Listener(controller->runView(recipe, std::nullopt)).finish(); }

    fs::path runsFile = dir / "runs.txt";
    fs::path masterPath = dir / "master.tiff";
    // Set before the controller below is constructed and undone after it is destroyed, because
    // members go in reverse order of declaration.
    velnor::test::ScopedEnv runtime{"XDG_RUNTIME_DIR", temp.string()};
    std::shared_ptr<ComputeScheduler> scheduler = std::make_shared<ComputeScheduler>();
    std::unique_ptr<Controller> controller = std::make_unique<Controller>(scheduler);
};


}  // namespace velnor::app::testing
