/*
 * Runs a small stack from start to finish with both an event and a picture callback, and compares
 * the number of pictures delivered when writing begins with the number at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "app/pipeline/ComputeScheduler.hpp"
#include "app/stacking/LivePictureRenderer.hpp"
#include "app/stacking/StackJob.hpp"
#include "tests/app/support/SmallStackNight.hpp"
#include "tests/support/SampleNight.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

// A stack job given a live-picture callback renders with the live-picture
// renderer and has delivered every picture by the time it writes the master.
TEST(LivePictureJob, ASmallRunDeliversNumberedPicturesBeforeTheMasterIsWritten) {
    test::TempDir dir;
    const auto night = testing::writeSmallStackNight(dir.path() / "night");
    StackPlan plan;
    plan.lights = night.lights;
    plan.biases = night.biases;
    plan.outputURL = dir.path() / "out" / "master.tiff";

    // Guards the two results below, which the callbacks fill while the job runs.
    std::mutex lock;
    std::vector<LivePicture> pictures;
    std::optional<std::size_t> deliveredAtWriting;
    ComputeScheduler scheduler;
    auto task = StackJob::run(
        plan, scheduler, [](std::string_view) {},
        [&](const StackJob::Event& event) {
            std::lock_guard guard(lock);
            // Freezes the count at the moment of writing; a picture arriving later would make it
            // smaller than the final size.
            if (event.kind == StackJob::Event::Kind::writing) deliveredAtWriting = pictures.size();
        },
        [&](LivePicture picture) {
            std::lock_guard guard(lock);
            pictures.push_back(std::move(picture));
        });
    // The callbacks refer to locals of this test, so the job must end before they are read or
    // destroyed.
    task.wait();

    std::lock_guard guard(lock);
    ASSERT_GE(pictures.size(), 2U) << "the first sub-frame and the first stack picture";
    ASSERT_TRUE(deliveredAtWriting);
    EXPECT_EQ(*deliveredAtWriting, pictures.size());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        // Numbers start at 1 and have no gaps, across sub-frames and stack pictures alike.
        EXPECT_EQ(pictures[i].sequence, static_cast<std::int64_t>(i + 1));
        EXPECT_FALSE(pictures[i].image.isNull());
    }
    EXPECT_TRUE(std::holds_alternative<LivePicture::Sub>(pictures.front().subject));
    EXPECT_TRUE(std::holds_alternative<LivePicture::Stack>(pictures.back().subject));
}

}  // namespace
}  // namespace velnor::app
