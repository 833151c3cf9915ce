/*
 * Lets a test hold a tool download in mid-flight without a network, look at the model meanwhile
 * and then let the download end. The feed is built in memory, and the fixture hands one shared
 * transport to the model. A mutex guards the gate and the stored callback, which the download and
 * the test may touch from different threads.
 */
#pragma once
// A tool-download model on a scripted transport, for the tests of the downloads and of their rows.
#include <QTest>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/pipeline/ToolDownloads.hpp"
#include "core/tools/StarNetFeed.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app::testing {

namespace fs = std::filesystem;

/// Serves a feed for both programs; each download reports the scripted
/// fractions, waits for the test to open the gate, then fails with a network error.
class GatedTransport : public ToolDownloadTransport {
public:
    std::vector<double> fractions;
    // Contains a line break and a terminal escape sequence, so the message is not plain one-line
    // text.
    std::string failure = "connection reset\nby peer\x1b[31m";
    Progress lastProgress;

    std::string data(const std::string& url, const CancellationToken&) override {
        if (url != StarNetFeed::url) throw ToolDownloadError::badServerResponse(404);
        nlohmann::json feed = {{"tools", nlohmann::json::object()}};
        for (const char* tool : {"starnet2", "deepsnr"})
            feed["tools"][tool]["latest"][std::string(StarNetFeed::platform)] = {
                {"version", "2.7"},
                {"packages",
                 {{"archive",
                   {{"url", std::string("https://downloads.example.org/") + tool + ".zip"},
                    {"sha256", std::string(64, 'a')},
                    {"size_bytes", 10}}}}}};
        return feed.dump();
    }
    void download(const std::string&, const fs::path&, std::optional<std::int64_t>, const Progress& progress,
                  const CancellationToken&) override {
        {
            std::lock_guard lock(mutex);
            lastProgress = progress;
        }
        // Called without holding the lock; a callback that called open() would otherwise deadlock.
        for (double f : fractions) progress(f);
        std::unique_lock lock(mutex);
        opened.wait(lock, [this] { return gate; });
        // Closing the gate again makes one open() release one download. An open() that comes early
        // is kept for the next download.
        gate = false;
        throw ToolDownloadError::network(failure);
    }
    void open() {
        std::lock_guard lock(mutex);
        gate = true;
        opened.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable opened;
    bool gate = false;
};

class Downloads : public ::testing::Test {
protected:
    // Tries for about 10 seconds, 2000 rounds of 5 ms. qWait runs the event loop, so queued
    // signals can arrive meanwhile.
    bool waitFor(const std::function<bool()>& condition) {
        for (int i = 0; i < 2000 && !condition(); ++i) QTest::qWait(5);
        return condition();
    }
    test::TempDir dir{"velnor-tool-downloads"};
    // Shared, so that it outlives a model destroyed while a download is still blocked in it.
    std::shared_ptr<GatedTransport> transport = std::make_shared<GatedTransport>();
    ToolDownloads downloads{StarNetInstaller(dir / "Tools", transport)};
};

}  // namespace velnor::app::testing
