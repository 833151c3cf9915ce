/*
 * Drives two download rows that share one ToolDownloads through a download that fails and a second
 * one started from the same row. A click goes through the row's callback to downloads.download(),
 * while the fixture's transport supplies the fractions and the test tells it when to go on. The
 * checks compare the state held in ToolDownloads with what the row's bar, button and status line
 * show.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/kit/StatusLine.hpp"
#include "app/settings/ToolDownloadRow.hpp"
#include "tests/app/pipeline/ToolDownloadsFixture.hpp"

using namespace velnor;
using namespace velnor::app;
using velnor::app::testing::Downloads;

TEST_F(Downloads, ProgressMovesInHundredthsAndFailureOffersTheButtonAgain) {
    // In steps of one hundredth 0.004 is still 0 and 0.012 is 0.01, so these three reports add a
    // single state change to the one for the start.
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
    // A running StarNet2 download also blocks the DeepSNR row; its button is enabled again once
    // the download has ended.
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
    // Delivers whatever the late report queued, so that a state it had changed would show in the
    // next comparison.
    QCoreApplication::processEvents();
    EXPECT_EQ(downloads.state(StarNetTool::starNet2), failed);

    // The button starts over from zero.
    transport->fractions = {};
    auto* again = starNet2.findChild<QPushButton*>("downloadButton");
    ASSERT_TRUE(again && again->isEnabled());
    QTest::mouseClick(again, Qt::LeftButton);
    EXPECT_EQ(downloads.state(StarNetTool::starNet2), ToolDownloads::State::downloading(0));
    transport->open();
    // The spy is not cleared between the downloads, so the second end makes the count 2.
    ASSERT_TRUE(waitFor([&] { return finished.count() == 2; }));
}
