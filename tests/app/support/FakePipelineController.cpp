/*
 * Plays the pipeline from a script: calls take their queued replies, while build and view runs get
 * a channel filled with the next scripted list of events. A run still open after its script stays
 * in the list of its kind, where later events or a cancellation reach it. Builds and views keep
 * separate lists and epochs, so ending one kind leaves the other going.
 */
#include "tests/app/support/FakePipelineController.hpp"

#include <algorithm>

namespace velnor::app::testing {

PipelineAnswer<QImage> FakePipelineController::open(std::filesystem::path master) {
    openedPaths.push_back(master);
    // Like the controller, a newer open overtakes every older one.
    const std::int64_t generation = ++openEpoch;
    // With two opens held at the gate, the generations are 1 and 2: on release the first finds the
    // epoch at 2 and ends cancelled, the second gets its reply.
    return opens.answer([this, generation] { return openEpoch == generation; });
}

PipelineService::Events FakePipelineController::runBuild(Recipe recipe, std::optional<std::int64_t> proxyLongEdge,
                                                          PipelineConfiguration, ViewRecipe) {
    ++buildEpoch;
    // Must come before `play`, which adds the new channel to the same list and would otherwise see
    // it cancelled at once.
    endOpen(buildChannels_);
    buildRecipes.push_back(recipe);
    buildLongEdges.push_back(proxyLongEdge);
    return play(buildRuns, recipe, buildChannels_);
}

PipelineService::Events FakePipelineController::runView(Recipe recipe, std::optional<std::int64_t> proxyLongEdge) {
    // Moving this epoch also makes an auto black level answer still held at the gate end
    // cancelled.
    ++viewEpoch;
    endOpen(viewChannels_);
    viewRecipes.push_back(recipe);
    viewLongEdges.push_back(proxyLongEdge);
    return play(viewRuns, recipe, viewChannels_);
}

PipelineAnswer<PipelineService::FitRender> FakePipelineController::renderFit(Recipe recipe, bool,
                                                                          bool exactStatistics) {
    fitRecipes.push_back(std::move(recipe));
    fitExactStatistics.push_back(exactStatistics);
    return fitRenders.answer();
}

void FakePipelineController::cancelBuild() {
    ++buildEpoch;
    endOpen(buildChannels_);
}

void FakePipelineController::cancelView() {
    ++viewEpoch;
    endOpen(viewChannels_);
}

void FakePipelineController::yieldBuild(Event event) {
    // With no run kept open the event is dropped.
    if (!buildChannels_.empty()) buildChannels_.back()->yield(std::move(event));
}

void FakePipelineController::yieldView(Event event) {
    if (!viewChannels_.empty()) viewChannels_.back()->yield(std::move(event));
}

void FakePipelineController::endOpen(std::vector<std::shared_ptr<Channel>>& channels) {
    for (auto& channel : channels) channel->yield(Event{Event::Cancelled{}});
    channels.clear();
}

std::size_t FakePipelineController::countOpen(const std::vector<std::shared_ptr<Channel>>& channels) {
    // A run ended by a later yielded event stays in the list until the next run or cancellation,
    // so the size alone would count too many.
    return static_cast<std::size_t>(
        std::count_if(channels.begin(), channels.end(), [](const auto& channel) { return !channel->hasEnded(); }));
}

PipelineService::Events FakePipelineController::play(std::deque<std::vector<Event>>& runs, const Recipe& recipe,
                                                      std::vector<std::shared_ptr<Channel>>& channels) {
    auto channel = std::make_shared<EventChannel<Event>>();
    std::vector<Event> events;
    if (runs.empty()) {
        events.push_back(Event{Event::Done{recipe}});
    } else {
        events = std::move(runs.front());
        runs.pop_front();
    }
    for (auto& event : events) channel->yield(std::move(event));
    // A run whose script already ended it is not kept, so no later cancellation reaches it.
    if (!channel->hasEnded()) channels.push_back(channel);
    return Events(channel);
}

}  // namespace velnor::app::testing
