#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/pipeline/ToolDownloads.hpp"
#include "app/kit/StatusLine.hpp"
#include "core/tools/StarNetFeed.hpp"
#include "tests/support/TempDir.hpp"

using namespace velnor;
using namespace velnor::app;
namespace fs = std::filesystem;

namespace {

/// Serves a feed for both programs; each download reports the scripted
/// fractions, waits for the test to open the gate, then fails with a network error.
class GatedTransport : public ToolDownloadTransport {
public:
    std::vector<double> fractions;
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
        for (double f : fractions) progress(f);
        std::unique_lock lock(mutex);
        opened.wait(lock, [this] { return gate; });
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
    bool waitFor(const std::function<bool()>& condition) {
        for (int i = 0; i < 2000 && !condition(); ++i) QTest::qWait(5);
        return condition();
    }
    test::TempDir dir{"velnor-tool-downloads"};
    std::shared_ptr<GatedTransport> transport = std::make_shared<GatedTransport>();
    ToolDownloads downloads{StarNetInstaller(dir / "Tools", transport)};
};

}  // namespace

TEST_F(Downloads, ProgressMovesInHundredthsAndFailureOffersTheButtonAgain) {
    transport->fractions = {0.004, 0.009, 0.012};
    ToolDownloadRow starNet2(StarNetTool::starNet2, &downloads, "Download", [&] { downloads.download(StarNetTool::starNet2); });
    ToolDownloadRow deepSNR(StarNetTool::deepSNR, &downloads, "Download", [&] { downloads.download(StarNetTool::deepSNR); });
    QSignalSpy notices(&downloads, &ToolDownloads::statesChanged);
    QSignalSpy finished(&downloads, &ToolDownloads::finished);

    QTest::mouseClick(starNet2.findChild<QPushButton*>("downloadButton"), Qt::LeftButton);
    EXPECT_EQ(downloads.state(StarNetTool::starNet2), ToolDownloads::State::downloading(0));
    EXPECT_FALSE(downloads.download(StarNetTool::starNet2));
    ASSERT_TRUE(waitFor([&] { return downloads.state(StarNetTool::starNet2) == ToolDownloads::State::downloading(0.01); }));
    EXPECT_EQ(notices.count(), 2);  // the start and one hundredth
    auto* bar = starNet2.findChild<QProgressBar*>("downloadProgress");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->width(), 120);
    EXPECT_EQ(bar->value(), 1);
    auto* other = deepSNR.findChild<QPushButton*>("downloadButton");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->isEnabled());

    transport->open();
    ASSERT_TRUE(waitFor([&] { return finished.count() == 1; }));
    EXPECT_EQ(finished.front().at(1).toBool(), false);
    const auto failed = downloads.state(StarNetTool::starNet2);
    ASSERT_TRUE(failed && failed->kind == ToolDownloads::State::Kind::failed);
    // The web client's reason, cleaned of control characters, said once.
    EXPECT_EQ(failed->message, "Download failed: Connection resetby peer[31m.");
    auto* line = dynamic_cast<StatusLine*>(starNet2.findChild<QWidget*>("statusLine"));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->symbol(), StatusLine::Symbol::failed);
    EXPECT_EQ(line->text().toStdString(), failed->message);
    EXPECT_TRUE(deepSNR.findChild<QPushButton*>("downloadButton")->isEnabled());

    // A report that arrives after the end is dropped.
    transport->lastProgress(0.5);
    QCoreApplication::processEvents();
    EXPECT_EQ(downloads.state(StarNetTool::starNet2), failed);

    // The button starts over from zero.
    transport->fractions = {};
    auto* again = starNet2.findChild<QPushButton*>("downloadButton");
    ASSERT_TRUE(again && again->isEnabled());
    QTest::mouseClick(again, Qt::LeftButton);
    EXPECT_EQ(downloads.state(StarNetTool::starNet2), ToolDownloads::State::downloading(0));
    transport->open();
    ASSERT_TRUE(waitFor([&] { return finished.count() == 2; }));
}

TEST_F(Downloads, DestroyedMidDownloadDropsTheResult) {
    auto owned = std::make_unique<ToolDownloads>(StarNetInstaller(dir / "Tools", transport));
    transport->fractions = {0.5};
    ASSERT_TRUE(owned->download(StarNetTool::deepSNR));
    owned.reset();
    transport->open();
    QTest::qWait(50);
    QCoreApplication::processEvents();
    SUCCEED();
}

TEST(ToolDownloadsVersions, NewerVersion) {
    struct Case {
        std::optional<std::map<StarNetTool, std::string>> latest;
        std::string installed;
        std::optional<std::string> newer;
    };
    const std::vector<Case> cases{
        {std::map<StarNetTool, std::string>{{StarNetTool::starNet2, "2.10"}}, "2.9", "2.10"},
        {std::map<StarNetTool, std::string>{{StarNetTool::starNet2, "2.6.1"}}, "2.6", "2.6.1"},
        {std::map<StarNetTool, std::string>{{StarNetTool::starNet2, "1.3"}}, "1.3", std::nullopt},
        {std::map<StarNetTool, std::string>{{StarNetTool::starNet2, "1.3"}}, "1.2.9", "1.3"},
        {std::map<StarNetTool, std::string>{{StarNetTool::starNet2, "2.9"}}, "2.10", std::nullopt},
        {std::map<StarNetTool, std::string>{{StarNetTool::deepSNR, "9"}}, "1", std::nullopt},
        {std::map<StarNetTool, std::string>{}, "1.0", std::nullopt},
        {std::nullopt, "1.0", std::nullopt},
    };
    for (const auto& c : cases) {
        ToolDownloads downloads(StarNetInstaller(fs::temp_directory_path(), nullptr));
        QSignalSpy changed(&downloads, &ToolDownloads::latestChanged);
        downloads.setLatest(c.latest);
        downloads.setLatest(c.latest);
        EXPECT_EQ(changed.count(), c.latest ? 1 : 0);
        EXPECT_EQ(downloads.newerVersion(StarNetTool::starNet2, c.installed), c.newer) << c.installed;
    }
}
