/*
 * Checks when the live-picture renderer delivers a picture and what that picture holds. Tests
 * offer single frames with show() and aligned frames with add(), then call finish() to wait for
 * the pending work before they inspect what arrived. Time comes from a hand-moved clock, so
 * spacing is exact and a pass can be held in its wait while more frames are added. Sub-frames and
 * stack pictures share one run of sequence numbers.
 */
#include "app/stacking/LivePictureRenderer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace velnor::app {
namespace {

using namespace std::chrono_literals;

/// A clock the test moves by hand. `sleep` advances it; while `holdSleep` is set a
/// sleep waits until the test releases it, so the test can act during the wait.
struct ManualClock {
    std::mutex mutex;
    std::condition_variable changed;
    LivePictureClock::TimePoint time{};
    bool holdSleep = false;
    int sleeping = 0;
    // Every requested wait in order, recorded before it begins, so a test can check its length
    // while the sleep is still held.
    std::vector<std::chrono::nanoseconds> sleeps;

    // Both functions capture `this`, so the clock must outlive the renderer; the tests declare it
    // first for that reason.
    LivePictureClock clock() {
        return {[this] {
                    std::lock_guard guard(mutex);
                    return time;
                },
                [this](std::chrono::nanoseconds d) {
                    std::unique_lock lock(mutex);
                    sleeps.push_back(d);
                    ++sleeping;
                    // One condition variable serves the sleeper and the test, each with its own
                    // predicate, so all waiters are woken.
                    changed.notify_all();
                    changed.wait(lock, [this] { return !holdSleep; });
                    --sleeping;
                    // Time moves only when the sleep ends. While a sleep is held, the clock stands
                    // still unless the test calls advance().
                    time += d;
                }};
    }
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard guard(mutex);
        time += d;
    }
    void hold() {
        std::lock_guard guard(mutex);
        holdSleep = true;
    }
    // Returns once a pass is inside its wait, which makes whatever the test does next fall within
    // that wait.
    void waitUntilSleeping() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return sleeping > 0; });
    }
    void release() {
        {
            std::lock_guard guard(mutex);
            holdSleep = false;
        }
        changed.notify_all();
    }
};

// Collects pictures and log lines handed over by the renderer. Tests read the vectors directly
// only when no delivery can be under way, and use count() otherwise.
struct Received {
    std::mutex mutex;
    std::vector<LivePicture> pictures;
    std::vector<std::string> log;

    LivePictureRenderer::Deliver deliver() {
        return [this](LivePicture picture) {
            std::lock_guard guard(mutex);
            pictures.push_back(std::move(picture));
        };
    }
    LivePictureRenderer::Log logger() {
        return [this](std::string_view line) {
            std::lock_guard guard(mutex);
            log.emplace_back(line);
        };
    }
    std::size_t count() {
        std::lock_guard guard(mutex);
        return pictures.size();
    }
};

// Adds a repeating pattern of 0 to 96 to `level` so that the image is not flat: at level 100 the
// first pixels are 100, 112 and 124.
ImageBuffer frame(std::int64_t width, std::int64_t height, float level = 100) {
    ImageBuffer image(width, height);
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = level + static_cast<float>((i * 2654435761U) % 97);
    return image;
}

// Footprint of a frame that is used in full, shifted by `tx` at most.
AlignedFrames::Footprint whole(std::int64_t width, std::int64_t height, double tx = 0) {
    AlignedFrames::Footprint footprint;
    footprint.transform.tx = tx;
    footprint.sourceWidth = width;
    footprint.sourceHeight = height;
    return footprint;
}

// Throws if the picture shows a sub-frame, so a wrong kind of picture fails the test.
std::int64_t framesOf(const LivePicture& picture) { return std::get<LivePicture::Stack>(picture.subject).frames; }

TEST(LivePictureRenderer, SubFramesAreReducedWithTheirStarsAndSpacedBy3_5Seconds) {
    ManualClock clock;
    Received received;
    LivePictureRenderer renderer(received.deliver(), received.logger(), clock.clock());
    const ImageBuffer big = frame(6000, 4000);
    renderer.show(big, "light_0001.fits", {Star{3000, 1500, 10}});
    renderer.finish();
    ASSERT_EQ(received.count(), 1U);
    const LivePicture& first = received.pictures[0];
    // The long side shrinks from 6000 to 2000, a factor of 3. The height becomes 4000 / 3, cut to
    // 1333, and the star at (3000, 1500) moves to (1000, 500).
    EXPECT_EQ(first.image.width(), 2000);
    EXPECT_EQ(first.image.height(), 1333);
    EXPECT_EQ(first.sequence, 1);
    EXPECT_FALSE(first.placement);
    const auto& sub = std::get<LivePicture::Sub>(first.subject);
    EXPECT_EQ(sub.name, "light_0001.fits");
    ASSERT_EQ(sub.stars.size(), 1U);
    EXPECT_DOUBLE_EQ(sub.stars[0].x(), 1000);
    EXPECT_DOUBLE_EQ(sub.stars[0].y(), 500);

    const ImageBuffer small = frame(300, 200);
    clock.advance(1s);
    renderer.show(small, "light_0002.fits", {});
    renderer.finish();
    EXPECT_EQ(received.count(), 1U) << "a frame 1 s after the last accepted one is dropped";
    // 1 s and 2.5 s add up to exactly 3.5 s since the first frame, which is enough. The dropped
    // frame did not restart the interval and used up no sequence number.
    clock.advance(2500ms);
    renderer.show(small, "light_0003.fits", {});
    renderer.finish();
    ASSERT_EQ(received.count(), 2U);
    EXPECT_EQ(received.pictures[1].sequence, 2);
    EXPECT_EQ(std::get<LivePicture::Sub>(received.pictures[1].subject).name, "light_0003.fits");
    EXPECT_EQ(received.pictures[1].image.width(), 300);
}

TEST(LivePictureRenderer, StackPicturesComeAtOnceThenGatherTwoSecondsOfFrames) {
    ManualClock clock;
    Received received;
    LivePictureRenderer renderer(received.deliver(), received.logger(), clock.clock());
    renderer.add(frame(100, 80), whole(100, 80));
    renderer.finish();
    ASSERT_EQ(received.count(), 1U);
    EXPECT_TRUE(clock.sleeps.empty()) << "the first stack picture does not wait";
    EXPECT_EQ(framesOf(received.pictures[0]), 1);
    ASSERT_TRUE(received.pictures[0].placement);
    EXPECT_EQ(received.pictures[0].placement->origin, QPointF(0, 0));
    EXPECT_EQ(received.pictures[0].placement->frameSize, QSizeF(100, 80));
    EXPECT_EQ(received.pictures[0].image.size(), QSize(100, 80));

    // The hold must be set before add(), or the pass could sleep through its spacing before the
    // test gets to act.
    clock.hold();
    clock.advance(500ms);
    renderer.add(frame(100, 80), whole(100, 80));
    clock.waitUntilSleeping();
    // 500 ms of the 2 s have already passed, so 1500 ms remain.
    EXPECT_EQ(clock.sleeps.back(), 1500ms) << "spaced 2 s from the last stack picture";
    renderer.add(frame(100, 80), whole(100, 80));
    renderer.add(frame(100, 80), whole(100, 80));
    // finish() waits for the pass that is sleeping out its spacing.
    auto finished = std::async(std::launch::async, [&] { renderer.finish(); });
    // The timeout is the expected result: finish() is still blocked because the sleep has not been
    // released.
    EXPECT_EQ(finished.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(received.count(), 1U);
    clock.release();
    finished.get();
    ASSERT_GE(received.count(), 2U);
    // One frame from the first picture, the one that started this pass and two added during its
    // wait make 4.
    EXPECT_EQ(framesOf(received.pictures[1]), 4) << "frames aligned during the wait appear together";
    for (std::size_t i = 0; i < received.pictures.size(); ++i)
        EXPECT_EQ(received.pictures[i].sequence, static_cast<std::int64_t>(i + 1));
}

TEST(LivePictureRenderer, ASubFrameOfferedAfterAlignedFramesShowsInTheNextPass) {
    ManualClock clock;
    Received received;
    LivePictureRenderer renderer(received.deliver(), received.logger(), clock.clock());
    renderer.add(frame(100, 80), whole(100, 80));
    renderer.finish();
    clock.hold();
    renderer.add(frame(100, 80), whole(100, 80));
    clock.waitUntilSleeping();
    // Offered while the pass is held, so the pass finds both a new stack and a newer sub-frame
    // when it wakes.
    renderer.show(frame(120, 90), "late.fits", {Star{10, 20, 1}});
    clock.release();
    renderer.finish();
    // The waiting pass takes the sub-frame instead of the stack.
    ASSERT_EQ(received.count(), 2U);
    EXPECT_EQ(std::get<LivePicture::Sub>(received.pictures[1].subject).name, "late.fits");
    EXPECT_EQ(received.pictures[1].sequence, 2);
    // The next aligned frame brings the stack back with every frame so far.
    renderer.add(frame(100, 80), whole(100, 80));
    renderer.finish();
    ASSERT_EQ(received.count(), 3U);
    // Counts the second aligned frame too, although the sub-frame was shown in its place.
    EXPECT_EQ(framesOf(received.pictures[2]), 3);
    EXPECT_EQ(received.pictures[2].sequence, 3);
}

TEST(LivePictureRenderer, FramesOfAnotherSizeOrEmptyAreSkippedAndLogged) {
    ManualClock clock;
    Received received;
    LivePictureRenderer renderer(received.deliver(), received.logger(), clock.clock());
    renderer.add(frame(100, 80), whole(100, 80));
    renderer.finish();
    // The first aligned frame has set the size to 100 by 80. This one and the two empty ones below
    // each leave one log line, which makes the 3 expected.
    renderer.add(frame(50, 40, 5000), whole(50, 40));
    renderer.add(ImageBuffer(), whole(0, 0));
    renderer.show(ImageBuffer(0, 10), "empty.fits", {});
    renderer.finish();
    EXPECT_EQ(received.count(), 1U);
    EXPECT_EQ(received.log.size(), 3U);
    clock.advance(3s);
    renderer.add(frame(100, 80), whole(100, 80));
    renderer.finish();
    ASSERT_EQ(received.count(), 2U);
    EXPECT_EQ(framesOf(received.pictures[1]), 2) << "the skipped frame is not counted";
    EXPECT_EQ(received.pictures[1].image.size(), QSize(100, 80));
    EXPECT_EQ(received.pictures[1].sequence, 2);
}

TEST(LivePictureRenderer, APartlyCoveredMeanIsPlacedAtItsCoveredRectangle) {
    ManualClock clock;
    Received received;
    LivePictureRenderer renderer(received.deliver(), received.logger(), clock.clock());
    // The transform leads from canvas to frame: canvas column 20 reads frame column 0 and column
    // 99 reads 79. The picture is therefore 80 wide and starts at 20, while the frame size stays
    // 100.
    renderer.add(frame(100, 80), whole(100, 80, -20));  // covers canvas columns 20 … 99
    renderer.finish();
    ASSERT_EQ(received.count(), 1U);
    ASSERT_TRUE(received.pictures[0].placement);
    EXPECT_EQ(received.pictures[0].placement->origin, QPointF(20, 0));
    EXPECT_EQ(received.pictures[0].placement->frameSize, QSizeF(100, 80));
    EXPECT_EQ(received.pictures[0].image.size(), QSize(80, 80));
}

TEST(LivePictureRenderer, FinishFromTheDeliveryCallbackReturnsAtOnce) {
    ManualClock clock;
    std::atomic<int> delivered = 0;
    LivePictureRenderer* self = nullptr;
    LivePictureRenderer renderer(
        [&](LivePicture) {
            // Called from within a delivery, finish() would wait for the very pass that is calling
            // it if it did not return at once.
            self->finish();
            ++delivered;
        },
        {}, clock.clock());
    // Set before the first add(), since the callback uses the pointer as soon as a picture is
    // delivered.
    self = &renderer;
    renderer.add(frame(64, 48), whole(64, 48));
    renderer.finish();
    EXPECT_EQ(delivered.load(), 1);
}

}  // namespace
}  // namespace velnor::app
