/*
 * Runs FramePreviews on a real ComputeScheduler with a scripted loader in place of file reading,
 * then checks which frame is shown, which loads took place and what stayed cached. The tests hold
 * a load at a chosen point, change the request meanwhile, release the load and let Qt events run
 * until the result has settled. State shared between the loader and the test sits behind one
 * mutex. The closing test works on PreviewCache alone, without loads.
 */
#include "app/stacking/FramePreviews.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <QSignalSpy>
#include <QTest>

namespace velnor::app {
namespace {

using Path = std::filesystem::path;

StackPreview previewOf(const Path& url) {
    QImage image(4, 3, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::gray);
    return StackPreview{url, image, 40, 30};
}

// A loader driven by the test: it records every load, fails for chosen files,
// and holds chosen files until released.
class ScriptedLoader {
public:
    FramePreviews::Loader loader() {
        return [this](const Path& url, const CancellationToken& token) -> std::optional<StackPreview> {
            std::unique_lock lock(mutex_);
            // Recorded before the wait below, so a test can poll loads() to learn that a held load
            // has really started.
            loads_.push_back(url);
            changed_.notify_all();
            // Waiting gives up the mutex, so the test can still call release() or loads() while a
            // load is blocked here.
            changed_.wait(lock, [&] { return !held_.contains(url); });
            // Looked at only after the hold ends. Cancelling does not wake the wait, so a held
            // load has to be released before it shows up in cancelled().
            if (token.isCancelled()) {
                cancelled_.push_back(url);
                return std::nullopt;
            }
            if (failing_.contains(url)) return std::nullopt;
            return previewOf(url);
        };
    }
    void hold(const Path& url) {
        std::lock_guard lock(mutex_);
        held_.insert(url);
    }
    // The inner scope drops the lock before the notify, so the woken load can take the mutex at
    // once.
    void release(const Path& url) {
        {
            std::lock_guard lock(mutex_);
            held_.erase(url);
        }
        changed_.notify_all();
    }
    void fail(const Path& url) {
        std::lock_guard lock(mutex_);
        failing_.insert(url);
    }
    std::vector<Path> loads() {
        std::lock_guard lock(mutex_);
        return loads_;
    }
    std::vector<Path> cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<Path> held_, failing_;
    std::vector<Path> loads_, cancelled_;
};

class FramePreviewsTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so a test that stopped at a failed ASSERT leaves no
    // load blocked while the scheduler waits for it. Only these two names are released; a test
    // that holds another must release it itself.
    ~FramePreviewsTest() override {
        script.release("a");
        script.release("b");
    }
    bool shows(const char* name) const { return previews.shown() && previews.shown()->url == Path(name); }
    // A failed ASSERT here returns from settle() only, and the calling test goes on.
    void settle() { ASSERT_TRUE(QTest::qWaitFor([&] { return !previews.isLoading(); }, 10000)); }

    ScriptedLoader script;  // outlives the scheduler, which lets running loads end
    ComputeScheduler scheduler;
    FramePreviews previews{script.loader()};
};

TEST_F(FramePreviewsTest, onlyTheFrameStillWantedIsLoaded) {
    QSignalSpy loading(&previews, &FramePreviews::isLoadingChanged);
    previews.show(Path("a"), scheduler);
    // No events are processed between the two calls, and the request for "a" is replaced before it
    // reaches the loader.
    previews.show(Path("b"), scheduler);
    EXPECT_TRUE(previews.isLoading());
    EXPECT_EQ(loading.count(), 1);  // announced on change only
    settle();
    EXPECT_TRUE(shows("b"));
    EXPECT_EQ(script.loads(), std::vector<Path>{"b"});
    EXPECT_EQ(loading.count(), 2);
}

TEST_F(FramePreviewsTest, goingBackToTheShownFrameKeepsItAndCachesTheOther) {
    previews.show(Path("a"), scheduler);
    settle();
    script.hold("b");
    previews.show(Path("b"), scheduler);
    // "b" must be inside the loader before the request changes, otherwise it would be dropped
    // unloaded as in the test above.
    ASSERT_TRUE(QTest::qWaitFor([&] { return script.loads().size() == 2; }, 10000));
    QSignalSpy shown(&previews, &FramePreviews::shownChanged);
    previews.show(Path("a"), scheduler);
    EXPECT_TRUE(shows("a"));
    // The load of "b" is left to finish for the cache, so loading stays true although the wanted
    // frame is already shown.
    EXPECT_TRUE(previews.isLoading());
    script.release("b");
    settle();
    EXPECT_TRUE(shows("a"));
    EXPECT_EQ(shown.count(), 0);
    EXPECT_TRUE(previews.cache().peek("b"));
    // Asking for the loaded frame now answers from the cache, and asking for the shown one does nothing.
    previews.show(Path("b"), scheduler);
    EXPECT_TRUE(shows("b"));
    EXPECT_FALSE(previews.isLoading());
    previews.show(Path("b"), scheduler);
    EXPECT_EQ(shown.count(), 1);
    EXPECT_EQ(script.loads().size(), 2u);
}

TEST_F(FramePreviewsTest, aFailedLoadShowsNothingAndIsTriedAgain) {
    previews.show(Path("a"), scheduler);
    settle();
    script.fail("b");
    previews.show(Path("b"), scheduler);
    settle();
    // The failure also clears "a", which was on show until then.
    EXPECT_FALSE(previews.shown());
    EXPECT_FALSE(previews.cache().peek("b"));
    previews.show(Path("b"), scheduler);
    EXPECT_TRUE(previews.isLoading());
    settle();
    EXPECT_EQ(script.loads(), (std::vector<Path>{"a", "b", "b"}));
}

TEST_F(FramePreviewsTest, askingForNoneCancelsTheLoad) {
    script.hold("a");
    previews.show(Path("a"), scheduler);
    ASSERT_TRUE(QTest::qWaitFor([&] { return script.loads().size() == 1; }, 10000));
    // Asking twice for the frame being loaded does not restart it.
    previews.show(Path("a"), scheduler);
    previews.show(std::nullopt, scheduler);
    // Loading ends at once for the caller, even though the loader is still blocked on "a".
    EXPECT_FALSE(previews.isLoading());
    EXPECT_FALSE(previews.shown());
    script.release("a");
    ASSERT_TRUE(QTest::qWaitFor([&] { return script.cancelled().size() == 1; }, 10000));
    // Leaves time for a late result to be delivered, so the checks below would catch it.
    QTest::qWait(50);
    EXPECT_FALSE(previews.shown());
    EXPECT_FALSE(previews.cache().peek("a"));
    EXPECT_EQ(script.loads().size(), 1u);
}

TEST_F(FramePreviewsTest, theLastEightFramesStayCached) {
    for (int i = 0; i < 9; ++i) {
        previews.show(Path("f" + std::to_string(i)), scheduler);
        settle();
    }
    ASSERT_EQ(previews.cache().entries.size(), 8u);
    EXPECT_EQ(previews.cache().entries.front().url, Path("f1"));
    EXPECT_EQ(previews.cache().entries.back().url, Path("f8"));
    // A cache hit counts as a use: f3 moves to the back, where the newest entry stands.
    previews.show(Path("f3"), scheduler);
    EXPECT_FALSE(previews.isLoading());
    EXPECT_EQ(previews.cache().entries.back().url, Path("f3"));
    previews.show(Path("f0"), scheduler);
    EXPECT_TRUE(previews.isLoading());
    settle();
    EXPECT_TRUE(shows("f0"));
    // Nine first loads plus the second one of f0, which the ninth frame had pushed out; f3 cost
    // none.
    EXPECT_EQ(script.loads().size(), 10u);
}

TEST(PreviewCache, keepsTheMostRecentlyUsedOrder) {
    PreviewCache cache;
    for (const char* name : {"a", "b", "c"}) cache.insert(previewOf(name));
    const auto order = [&] {
        std::string names;
        for (const auto& entry : cache.entries) names += entry.url.string();
        return names;
    };
    // peek leaves the order alone, while lookup moves its entry to the back.
    EXPECT_TRUE(cache.peek("a"));
    EXPECT_EQ(order(), "abc");
    EXPECT_TRUE(cache.lookup("a"));
    EXPECT_EQ(order(), "bca");
    EXPECT_FALSE(cache.lookup("z"));
    EXPECT_FALSE(cache.peek("z"));
    auto replacement = previewOf("b");
    replacement.width = 99;
    cache.insert(replacement);
    EXPECT_EQ(order(), "cab");
    EXPECT_EQ(cache.peek("b")->width, 99);
    // Six more make nine entries, "cabdefghi", so the oldest, "c", is dropped to stay at eight.
    for (const char* name : {"d", "e", "f", "g", "h", "i"}) cache.insert(previewOf(name));
    EXPECT_EQ(order(), "abdefghi");
    cache.insert(previewOf("j"));
    cache.insert(previewOf("k"));
    EXPECT_EQ(order(), "defghijk");
}

}  // namespace
}  // namespace velnor::app
