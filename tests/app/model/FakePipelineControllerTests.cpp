/*
 * Exercises the scripted pipeline fake directly, so that tests built on it can rely on its
 * ordering. One test holds two opens behind the gate and expects the older to be cancelled once
 * the gate is released; the other plays a scripted build and then runs out of script. Answers and
 * events are both collected through callbacks that the tests let run by turning the Qt event loop
 * once.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QObject>
#include <QTest>

#include <optional>
#include <vector>

#include "tests/app/support/FakePipelineController.hpp"

using velnor::app::PipelineService;
using velnor::app::TaskOutcome;
using velnor::app::testing::FakePipelineController;

namespace {

// The continuation writes to a local by reference, so call this for an answer that can finish
// within one processEvents. An empty result means that no outcome arrived in that turn.
template <class T>
std::optional<TaskOutcome<T>> settle(velnor::app::PipelineAnswer<T>& answer, QObject& context) {
    std::optional<TaskOutcome<T>> result;
    answer.then(&context, [&](TaskOutcome<T> outcome) { result.emplace(std::move(outcome)); });
    QCoreApplication::processEvents();
    return result;
}

}  // namespace

// The fake serves the window model's tests: its gate and its overtaken opens
// must behave like the controller, or those tests prove nothing.
TEST(FakePipelineController, HeldOpenOvertakenByANewerOpenEndsCancelled) {
    FakePipelineController fake;
    QObject context;
    QImage first(4, 3, QImage::Format_RGB32);
    fake.opens.reply(first);
    fake.opens.hold();
    auto older = fake.open("/a.tiff");
    auto newer = fake.open("/b.tiff");
    EXPECT_FALSE(older.isDone());  // held: no answer yet (a continuation here would outlive this check)
    EXPECT_EQ(fake.opens.heldCount(), 2u);
    fake.opens.release();

    auto olderOutcome = settle(older, context);
    ASSERT_TRUE(olderOutcome);
    EXPECT_THROW(olderOutcome->get(), velnor::CancellationError);
    auto newerOutcome = settle(newer, context);
    ASSERT_TRUE(newerOutcome);
    EXPECT_TRUE(newerOutcome->get().isNull());  // the fallback; the scripted picture went to the first call
    EXPECT_EQ(fake.openedPaths.size(), 2u);
}

TEST(FakePipelineController, RunsPlayTheirScriptThenEndWithDone) {
    FakePipelineController fake;
    using Event = PipelineService::Event;
    fake.buildRuns.push_back({Event{Event::Stage{velnor::app::ChainStage::solvingStretch}},
                              Event{Event::Failed{"no", false}}});
    velnor::Recipe recipe;
    // Two runs share a single script entry: run 0 uses it up, and run 1 finds none and ends with
    // Done carrying the recipe passed in.
    for (int run = 0; run < 2; ++run) {
        std::vector<Event> seen;
        auto events = fake.runBuild(recipe, std::nullopt, {}, {});
        events.onEvent([&](const Event& event) { seen.push_back(event); });
        QCoreApplication::processEvents();
        if (run == 0) {
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_TRUE(std::holds_alternative<Event::Failed>(seen[1].value));
        } else {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0], Event{Event::Done{recipe}});
        }
    }
    // The unscripted run counts towards the epoch as well.
    EXPECT_EQ(fake.buildEpoch, 2);
}
