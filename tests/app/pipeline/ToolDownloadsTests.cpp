/*
 * Checks that the download model can be destroyed during a download, and how it decides whether
 * the latest known version beats the installed one. The first test uses the gated transport of the
 * fixture, the second needs no transport at all.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/pipeline/ToolDownloads.hpp"
#include "tests/app/pipeline/ToolDownloadsFixture.hpp"

using namespace velnor;
using namespace velnor::app;
namespace fs = std::filesystem;
using velnor::app::testing::Downloads;

TEST_F(Downloads, DestroyedMidDownloadDropsTheResult) {
    auto owned = std::make_unique<ToolDownloads>(StarNetInstaller(dir / "Tools", transport));
    transport->fractions = {0.5};
    ASSERT_TRUE(owned->download(StarNetTool::deepSNR));
    // The destructor must not wait for the download, which can stay blocked until the gate opens
    // on the next line.
    owned.reset();
    transport->open();
    // Gives the released download time to fail and delivers what it may have queued. The test
    // passes if this does not crash.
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
    // Versions compare number by number, not as text: 2.10 beats 2.9, and 2.6.1 beats 2.6. A
    // version known only for the other tool is no update.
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
        // Setting the same value twice signals once. An empty map differs from the unset start and
        // signals too, while nullopt changes nothing.
        EXPECT_EQ(changed.count(), c.latest ? 1 : 0);
        EXPECT_EQ(downloads.newerVersion(StarNetTool::starNet2, c.installed), c.newer) << c.installed;
    }
}
