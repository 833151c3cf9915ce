#include "tests/app/support/FakePipelineController.hpp"

namespace velnor::app::testing {

PipelineAnswer<QImage> FakePipelineController::open(std::filesystem::path master) {
    openedPaths.push_back(master);
    // Like the controller, a newer open overtakes every older one.
    const std::int64_t generation = ++openEpoch;
    return opens.answer([this, generation] { return openEpoch == generation; });
}

PipelineService::Events FakePipelineController::runBuild(Recipe recipe, std::optional<std::int64_t>,
                                                          PipelineConfiguration, ViewRecipe) {
    ++buildEpoch;
    buildRecipes.push_back(recipe);
    return play(buildRuns, recipe);
}

PipelineService::Events FakePipelineController::runView(Recipe recipe, std::optional<std::int64_t>) {
    ++viewEpoch;
    viewRecipes.push_back(recipe);
    return play(viewRuns, recipe);
}

PipelineAnswer<PipelineService::FitRender> FakePipelineController::renderFit(Recipe recipe, bool, bool) {
    fitRecipes.push_back(std::move(recipe));
    return fitRenders.answer();
}

PipelineService::Events FakePipelineController::play(std::deque<std::vector<Event>>& runs, const Recipe& recipe) {
    auto channel = std::make_shared<EventChannel<Event>>();
    std::vector<Event> events;
    if (runs.empty()) {
        events.push_back(Event{Event::Done{recipe}});
    } else {
        events = std::move(runs.front());
        runs.pop_front();
    }
    for (auto& event : events) channel->yield(std::move(event));
    return Events(channel);
}

}  // namespace velnor::app::testing
