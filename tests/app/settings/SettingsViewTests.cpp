/*
 * Drives the settings window with simulated clicks and checks what each pane shows, what it stores
 * and what it leaves alone. The fixture points the user's folders at a temporary directory; `make`
 * then builds a ToolSettings and a window over it, and `show` waits until the tool probe has
 * answered. A test stores the settings it needs before calling `make`. Panes replace their rows
 * after a change, so texts and buttons are looked up again each time through helpers that first
 * let the event loop settle. The last two tests need no window and check link filtering and the
 * alert after an installation.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/AgentSkillSettings.hpp"
#include "app/settings/GeneralSettingsPane.hpp"
#include "app/settings/SettingsView.hpp"
#include "app/kit/StatusLine.hpp"
#include "app/settings/ToolSettings.hpp"
#include "app/settings/ToolsSettingsPane.hpp"
#include "tests/app/settings/StarNetTerms.hpp"
#include "app/ground/FolderOpener.hpp"
#include "app/ground/Updater.hpp"
#include "core/tools/StarNetTools.hpp"
#include "core/tools/StarSeparator.hpp"
#include "core/util/Settings.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

using namespace velnor;
using namespace velnor::app;
namespace fs = std::filesystem;
using Status = StarNetTools::Status;

namespace {

// Keeps both switches in memory and counts the calls to either setter, which lets a test prove
// that merely showing the pane writes nothing.
class FakeUpdater final : public Updater {
public:
    bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override {}
    bool automaticallyChecksForUpdates() const override { return checks; }
    void setAutomaticallyChecksForUpdates(bool on) override {
        checks = on;
        ++writes;
    }
    bool automaticallyDownloadsUpdates() const override { return downloads; }
    void setAutomaticallyDownloadsUpdates(bool on) override {
        downloads = on;
        ++writes;
    }
    bool checks = true;
    bool downloads = true;
    int writes = 0;
};

// Notes each folder it is asked for and reports success, so a test can check the address without a
// file manager starting.
class RecordingOpener final : public FolderOpener {
public:
    bool openFolder(const QUrl& folder) override {
        opened.push_back(folder);
        return true;
    }
    std::vector<QUrl> opened;
};

/// Lets rebuilt rows show themselves (a widget added to a shown layout shows
/// on the next event round) and the replaced ones go.
void settle() {
    // Both steps are needed: processing events does not delete objects queued with deleteLater, so
    // the second call does that. Without it the replaced rows would still be found among the
    // children. Pointers to old rows are invalid afterwards.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

/// Every text shown under `root`: labels (status lines included) and buttons, in creation order.
QStringList shownTexts(QWidget& root) {
    settle();
    QStringList texts;
    for (QWidget* child : root.findChildren<QWidget*>()) {
        // Visibility is judged relative to `root`: a child counts unless it, or a parent below
        // `root`, is hidden. A pane can therefore be read even when its tab is not the one in
        // front.
        if (!child->isVisibleTo(&root)) continue;
        if (auto* label = qobject_cast<QLabel*>(child)) texts << label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(child)) texts << button->text();
    }
    return texts;
}

// Returns the first visible button whose text matches exactly, or null. Tests use the null result
// to show that a button is not offered, so a hidden one must not be returned.
QAbstractButton* buttonNamed(QWidget& root, const QString& text) {
    settle();
    for (auto* button : root.findChildren<QAbstractButton*>()) {
        if (button->text() == text && button->isVisibleTo(&root)) return button;
    }
    return nullptr;
}

bool contains(const QStringList& texts, const QString& text) { return texts.contains(text); }

// For texts whose end varies, such as a failure message that closes with the system's own reason.
bool anyStartsWith(const QStringList& texts, const QString& prefix) {
    return std::any_of(texts.begin(), texts.end(), [&](const QString& t) { return t.startsWith(prefix); });
}

// Tries up to 2000 times with 5 ms between, so it gives up after roughly ten seconds. The wait
// runs the event loop, which lets asynchronous results arrive. The condition is asked once more at
// the end, so it must bear being called repeatedly.
bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 2000 && !condition(); ++i) QTest::qWait(5);
    return condition();
}


class SettingsViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The two agents are recognised by these folders in the home directory; a later test
        // removes them to reach the text for a computer without any agent.
        fs::create_directories(home / ".claude");
        fs::create_directories(home / ".codex");
        fs::create_directories(skill);
        // The file whose copy under the agent's folder later proves that an installation really
        // happened.
        test::writeFile(skill / "SKILL.md", "# skill\n");
        // Empty lists keep programs installed on this computer out of the results; TearDown lifts
        // the override because it holds for the whole process.
        StarSeparator::setStandardLocations(std::vector<fs::path>{});
        StarNetTools::setStandardFolders(std::vector<fs::path>{});
    }
    void TearDown() override {
        // The window goes first because it works on `tools`. The wait lets events that are still
        // queued run while that object exists.
        view.reset();
        QTest::qWait(50);
        tools.reset();
        StarSeparator::setStandardLocations(std::nullopt);
        StarNetTools::setStandardFolders(std::nullopt);
    }

    // The probe returns its own copy of `installed`, so each probe in a test finds the same
    // programs. A `source` of std::nullopt stands for a build that carries no skill.
    SettingsView& make(InstalledTools installed, std::optional<fs::path> source) {
        // Assigning `tools` destroys the previous object, so a test that calls `make` twice has to
        // reset `view` before the second call.
        tools = std::make_unique<ToolSettings>(
            ToolSettingsHost{},
            ToolSettings::Parts{Settings(), LicenseAcceptances::standard(),
                                StarNetInstaller(StarNetInstaller::standardRoot(), nullptr),
                                [installed](const PipelineConfiguration&) { return installed; }, {}});
        view = std::make_unique<SettingsView>(*tools, updater, AgentSkillInstaller(std::move(source), home), Settings(),
                                              &opener);
        return *view;
    }
    SettingsView& make() { return make(InstalledTools{}, skill); }
    // The probe answers later, not within the call, so this waits until a result is there and then
    // gives the pane a moment to rebuild its rows. Texts read earlier could still describe the
    // state before the probe.
    void show() {
        view->show();
        tools->probe();
        ASSERT_TRUE(waitFor([&] { return tools->installed().has_value(); }));
        QTest::qWait(20);
    }

    // The order of these members matters: the directory comes first, then the paths inside it,
    // then the variables that point to them, so all of this is in place before a test builds any
    // settings object.
    test::TempDir dir{"velnor-settings"};
    fs::path home = dir / "home";
    fs::path skill = dir / "app/share/velnor/skills/velnor-agent";
    test::ScopedEnv homeEnv{"HOME", home.string()};
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    test::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    test::ScopedEnv recordEnv{"VELNOR_ACCEPTED_LICENSES", (dir / "accepted.json").string()};
    FakeUpdater updater;
    RecordingOpener opener;
    std::unique_ptr<ToolSettings> tools;
    std::unique_ptr<SettingsView> view;
};

}  // namespace

TEST_F(SettingsViewTest, TheStoredTabChoosesThePaneAndEveryChangeIsStored) {
    // Names are matched exactly: "Agents" with a capital falls back to the general pane, as do an
    // empty text and a missing value.
    const std::pair<std::optional<std::string>, SettingsView::Tab> cases[] = {
        {std::nullopt, SettingsView::Tab::general},
        {"tools", SettingsView::Tab::tools},
        {"agents", SettingsView::Tab::agents},
        {"Agents", SettingsView::Tab::general},
        {"", SettingsView::Tab::general},
    };
    for (const auto& [stored, tab] : cases) EXPECT_EQ(SettingsView::tabFor(stored), tab) << stored.value_or("none");

    // Stored before the window is built, so that it opens on this pane.
    Settings().set("settings.tab", "agents");
    make();
    show();
    EXPECT_EQ(view->tab(), SettingsView::Tab::agents);
    EXPECT_EQ(view->tabs()->tabText(2), "AI Agents");
    EXPECT_EQ(view->tabs()->width(), 500);
    // Index 1 is the tools pane. Changing the tab stores its name at once, without the window
    // having to close.
    view->tabs()->setCurrentIndex(1);
    EXPECT_EQ(Settings().string("settings.tab"), "tools");
    // Another part of the application asks for a pane before showing the window again.
    view->hide();
    // The window is hidden and shown but not rebuilt, so this proves that the stored tab is read
    // again each time it appears.
    Settings().set("settings.tab", "general");
    view->show();
    EXPECT_EQ(view->tab(), SettingsView::Tab::general);
}

TEST_F(SettingsViewTest, AgentsPaneInstallsRemovesAndKeepsAFailureUntilTheNextSuccess) {
    Settings().set("settings.tab", "agents");
    make();
    show();
    QWidget& pane = *view->agentsPane();
    // A copy of the texts at this moment; it has to be taken again after each click.
    QStringList texts = shownTexts(pane);
    EXPECT_TRUE(contains(texts, "Claude Code:")) << texts.join(" | ").toStdString();
    EXPECT_TRUE(contains(texts, "~/.claude/skills"));
    EXPECT_TRUE(contains(texts, "~/.codex/skills"));
    EXPECT_FALSE(contains(texts, "Other agents:"));
    // One for each of the two agent folders that SetUp created.
    EXPECT_EQ(texts.count("Skill not installed"), 2);
    EXPECT_TRUE(contains(texts, "When Velnor starts, it updates an installed skill to match this version of the app."));

    auto* claudeRow = pane.findChild<QWidget*>("agentRow:.claude");
    ASSERT_NE(claudeRow, nullptr);
    QTest::mouseClick(buttonNamed(*claudeRow, "Install"), Qt::LeftButton);
    settle();
    // Installing replaces the rows, and `settle` deletes the old ones, so the earlier pointer must
    // not be used again.
    claudeRow = pane.findChild<QWidget*>("agentRow:.claude");
    ASSERT_NE(claudeRow, nullptr);
    texts = shownTexts(*claudeRow);
    EXPECT_TRUE(contains(texts, "Skill installed")) << texts.join(" | ").toStdString();
    EXPECT_TRUE(contains(texts, "Uninstall"));
    EXPECT_TRUE(fs::exists(home / ".claude/skills/velnor-agent/SKILL.md"));
    velnor::app::testing::saveScreenshot(*view, "settings-agents");

    // The folder goes away by hand; the removal fails and says so.
    fs::remove_all(home / ".claude/skills/velnor-agent");
    QTest::mouseClick(buttonNamed(*claudeRow, "Uninstall"), Qt::LeftButton);
    texts = shownTexts(pane);
    EXPECT_TRUE(anyStartsWith(texts, "The skill could not be changed: ")) << texts.join(" | ").toStdString();
    // The removal failed, yet the row no longer says installed: its state comes from the folders
    // on disk, not from the outcome of the last action.
    EXPECT_EQ(texts.count("Skill not installed"), 2) << "the rows show the disk";
    view->skills()->refresh();
    EXPECT_TRUE(anyStartsWith(shownTexts(pane), "The skill could not be changed: ")) << "a refresh keeps the failure";
    velnor::app::testing::saveScreenshot(*view, "settings-agents-failure");
    // The success belongs to the other agent, which shows that the failure text is shared by the
    // whole pane and not kept per row.
    QTest::mouseClick(buttonNamed(*pane.findChild<QWidget*>("agentRow:.codex"), "Install"), Qt::LeftButton);
    EXPECT_FALSE(anyStartsWith(shownTexts(pane), "The skill could not be changed: ")) << "a success clears it";

    QTest::mouseClick(buttonNamed(pane, "Show Skill in Folder"), Qt::LeftButton);
    ASSERT_EQ(opener.opened.size(), 1u);
    // The button opens the skill that comes with the application, not one of the installed copies.
    EXPECT_EQ(opener.opened[0], QUrl::fromLocalFile(QString::fromStdString(skill.string())));
}

TEST_F(SettingsViewTest, AgentsPaneWithoutASkillOrWithoutAgents) {
    Settings().set("settings.tab", "agents");
    // Both agents are present here, yet without a skill to install their rows are left out and
    // only the explanation shows.
    make(InstalledTools{}, std::nullopt);
    show();
    QStringList texts = shownTexts(*view->agentsPane());
    EXPECT_TRUE(contains(texts, "This build of Velnor has no agent skill inside.")) << texts.join(" | ").toStdString();
    EXPECT_FALSE(contains(texts, "Claude Code:"));
    EXPECT_TRUE(view->agentsPane()->findChildren<QPushButton*>().isEmpty() ||
                !buttonNamed(*view->agentsPane(), "Show Skill in Folder"));
    EXPECT_EQ(buttonNamed(*view->agentsPane(), "Install"), nullptr);

    // The first window is closed before its folders vanish and before `make` replaces the object
    // it works on.
    view.reset();
    fs::remove_all(home / ".claude");
    fs::remove_all(home / ".codex");
    make();
    show();
    texts = shownTexts(*view->agentsPane());
    EXPECT_TRUE(contains(texts, "No AI agent found on this computer. Use Show Skill in Folder and copy the folder to "
                                "your agent's skills folder."))
        << texts.join(" | ").toStdString();
    EXPECT_NE(buttonNamed(*view->agentsPane(), "Show Skill in Folder"), nullptr);
    // The home folder is shortened only where it ends at a folder boundary. "/home/annex/.claude"
    // also begins with "/home/ann", but the next character is not a slash, so the path stays
    // whole.
    EXPECT_EQ(AgentSkillSettingsView::abbreviated("/home/ann/.claude/skills", "/home/ann"), "~/.claude/skills");
    EXPECT_EQ(AgentSkillSettingsView::abbreviated("/home/annex/.claude", "/home/ann"), "/home/annex/.claude");
}

TEST_F(SettingsViewTest, GeneralPaneAppearanceUpdatesEnginesAndFrameCache) {
    make();
    show();
    GeneralSettingsPane& pane = *view->general();
    EXPECT_EQ(view->tab(), SettingsView::Tab::general);
    auto* dark = pane.findChild<QAbstractButton*>("dark");
    ASSERT_NE(dark, nullptr);
    // Nothing has been stored yet, so this also pins dark as the choice made without a setting.
    EXPECT_TRUE(dark->isChecked());
    EXPECT_FALSE(pane.findChild<QAbstractButton*>("light")->isChecked());
    EXPECT_NE(pane.findChild<QWidget*>("starRemoval"), nullptr);
    EXPECT_NE(pane.findChild<QWidget*>("denoise"), nullptr);
    const QStringList texts = shownTexts(pane);
    for (const char* text : {"Appearance:", "Updates:", "Star removal:", "Denoise:", "Frame cache:",
                             "Automatically check for updates", "Automatically download updates",
                             "Play a sound when stacking is done", "Choose…"})
        EXPECT_TRUE(contains(texts, text)) << text << " in " << texts.join(" | ").toStdString();

    // The same label is read throughout the test; choosing another folder changes its text and
    // does not replace it.
    auto* line = pane.findChild<QLabel*>("frameCacheDescription");
    EXPECT_TRUE(line->text().startsWith("System disk, ")) << line->text().toStdString();
    EXPECT_TRUE(line->text().endsWith(" GB free"));
    EXPECT_EQ(buttonNamed(pane, "Use System Disk"), nullptr);
    velnor::app::testing::saveScreenshot(*view, "settings-general");

    // Choosing a folder stores it and describes it; the folder is not written.
    const fs::path cache = dir / "cache";
    fs::create_directories(cache);
    // The pane asks this replaceable function for a folder, so the test can answer without a file
    // dialog opening. An optional without a value stands for a cancelled dialog.
    pane.chooseFolder = [&](QWidget*, const fs::path&) { return std::optional<fs::path>(cache); };
    QTest::mouseClick(buttonNamed(pane, "Choose…"), Qt::LeftButton);
    EXPECT_EQ(Settings().string("cacheDirectory"), cache.string());
    EXPECT_TRUE(line->text().startsWith(QString::fromStdString(cache.string() + ", "))) << line->text().toStdString();
    EXPECT_TRUE(line->text().endsWith(" GB free"));
    // Free space is worked out without leaving a trial file behind in the user's folder.
    EXPECT_TRUE(fs::is_empty(cache));
    velnor::app::testing::saveScreenshot(*view, "settings-general-folder");
    QTest::mouseClick(buttonNamed(pane, "Use System Disk"), Qt::LeftButton);
    // Going back to the system disk is stored as an empty path.
    EXPECT_EQ(Settings().string("cacheDirectory"), "");
    EXPECT_TRUE(line->text().startsWith("System disk, "));

    // Cancelling changes nothing.
    pane.chooseFolder = [](QWidget*, const fs::path&) { return std::optional<fs::path>(); };
    QTest::mouseClick(buttonNamed(pane, "Choose…"), Qt::LeftButton);
    EXPECT_EQ(Settings().string("cacheDirectory"), "");

    // A path that does not exist gets a notice in place of the free space, and the path itself
    // stays readable in the text.
    EXPECT_EQ(pane.frameCacheDescription("/Volumes/Gone/cache"),
              "/Volumes/Gone/cache: Not there now; the system disk is used");

    // Turning automatic checks off greys out automatic downloads without changing them.
    auto* checks = qobject_cast<QCheckBox*>(buttonNamed(pane, "Automatically check for updates"));
    auto* downloads = qobject_cast<QCheckBox*>(buttonNamed(pane, "Automatically download updates"));
    ASSERT_TRUE(checks && downloads);
    // Checked before the first click, while any write could come only from filling in the check
    // boxes.
    EXPECT_EQ(updater.writes, 0) << "nothing is written at first display";
    EXPECT_TRUE(downloads->isEnabled());
    QTest::mouseClick(checks, Qt::LeftButton);
    EXPECT_FALSE(updater.checks);
    EXPECT_FALSE(downloads->isEnabled());
    // Greyed out but still ticked, and the updater still holds true: the user's choice about
    // downloads outlives the time when checks are off.
    EXPECT_TRUE(downloads->isChecked());
    EXPECT_TRUE(updater.downloads);

    auto* chime = pane.findChild<QCheckBox*>("chime");
    QTest::mouseClick(chime, Qt::LeftButton);
    EXPECT_EQ(Settings().boolean("stack.chimeWhenDone"), true);
}

// The stored path is kept and named although it cannot be used, so a disk that was merely
// unplugged is not forgotten. The button back to the system disk must be there all the same, since
// it is the way out of that state.
TEST_F(SettingsViewTest, AStoredMissingFolderStillOffersTheSystemDisk) {
    Settings().set("cacheDirectory", (dir / "not-mounted").string());
    make();
    show();
    auto* line = view->general()->findChild<QLabel*>("frameCacheDescription");
    EXPECT_EQ(line->text().toStdString(), (dir / "not-mounted").string() + ": Not there now; the system disk is used");
    EXPECT_NE(buttonNamed(*view->general(), "Use System Disk"), nullptr);
}

TEST_F(SettingsViewTest, FreeSpaceIsWholeDecimalGigabytes) {
    // A gigabyte is 10^9 bytes here and fractions are cut, not rounded: 999,999,999 bytes give 0
    // and 1,500,000,000 give 1. A negative amount shows as 0.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 GB free"}, {999'999'999, "0 GB free"}, {1'500'000'000, "1 GB free"}, {-1, "0 GB free"},
        {2'000'000'000'000, "2000 GB free"}};
    for (const auto& [bytes, text] : cases) EXPECT_EQ(GeneralSettingsPane::freeSpaceText(bytes), text) << bytes;
    // A path that does not exist yields 0 instead of an error.
    EXPECT_EQ(GeneralSettingsPane::freeBytes("/no/such/volume/anywhere"), 0);
}

TEST_F(SettingsViewTest, ChoosingDarkGivesTheApplicationADarkPaletteAtOnce) {
    make();
    show();
    GeneralSettingsPane& pane = *view->general();
    // Dark is already chosen when nothing is stored, so light is picked first; only then is the
    // click on dark a real change.
    QTest::mouseClick(pane.findChild<QAbstractButton*>("light"), Qt::LeftButton);
    EXPECT_EQ(Settings().string("appearance"), "light");
    // Lightness runs from 0 to 255. The two limits, above 128 and below 80, leave a gap between
    // them, so a medium grey would satisfy neither look.
    EXPECT_GT(QApplication::palette().color(QPalette::Window).lightness(), 128);
    QTest::mouseClick(pane.findChild<QAbstractButton*>("dark"), Qt::LeftButton);
    EXPECT_EQ(Settings().string("appearance"), "dark");
    EXPECT_LT(QApplication::palette().color(QPalette::Window).lightness(), 80);
    EXPECT_TRUE(pane.findChild<QAbstractButton*>("dark")->isChecked());
    EXPECT_FALSE(pane.findChild<QAbstractButton*>("light")->isChecked());
}

TEST_F(SettingsViewTest, ToolsPaneShowsEachProgramsState) {
    InstalledTools installed;
    installed.rcAstroPath = "/usr/local/bin/rc-astro";
    // One product with a license and one without, because the reason is shown only behind the one
    // that is not licensed.
    installed.rcAstroLicenses = {{"sxt", "StarXTerminator", true, ""}, {"nxt", "NoiseXTerminator", false, "expired"}};
    installed.starNet2 = {Status::termsNotAccepted("/opt/starnet2/starnet2"), test::starNetTerms(StarNetTool::starNet2), false};
    installed.deepSNR = {Status::notInstalled(), std::nullopt, false};
    Settings().set("settings.tab", "tools");
    make(installed, skill);
    // A version is known for StarNet2 on purpose: the pane must still keep quiet about versions
    // while its terms are not accepted.
    tools->downloads()->setLatest(std::map<StarNetTool, std::string>{{StarNetTool::starNet2, "2.10"}});
    show();
    QWidget& pane = *view->toolsPane();
    const QStringList texts = shownTexts(pane);
    const auto has = [&](const char* text) { return contains(texts, QString::fromUtf8(text)); };
    for (const char* text : {"RC-Astro:", "StarNet2:", "DeepSNR:", "/usr/local/bin/rc-astro", "StarXTerminator: licensed",
                             "NoiseXTerminator: not licensed. expired", "/opt/starnet2/starnet2",
                             "License terms not accepted", "Review Terms…", "Not installed", "Free at", "Download"})
        EXPECT_TRUE(has(text)) << text << " in " << texts.join(" | ").toStdString();
    EXPECT_TRUE(anyStartsWith(texts, "<a href=\"https://www.starnetastro.com/cli-tools/\">")) << texts.join(" | ").toStdString();
    EXPECT_FALSE(anyStartsWith(texts, "Version")) << "no version or update before the terms are accepted";
    // Of the three programs only DeepSNR is not installed here, which fits a single download
    // button; StarNet2 asks for a review of its terms instead.
    EXPECT_EQ(texts.count("Download"), 1);
    velnor::app::testing::saveScreenshot(*view, "settings-tools");

    // Reviewing the terms opens the licence sheet.
    QTest::mouseClick(buttonNamed(pane, "Review Terms…"), Qt::LeftButton);
    // The sheet may appear after the click has returned, so the test waits for it and then checks
    // that the review is also recorded in the tool settings.
    ASSERT_TRUE(waitFor([&] { return view->licenseSheet() != nullptr; }));
    EXPECT_TRUE(tools->review().has_value());
}

TEST_F(SettingsViewTest, ToolsPaneOffersANumericallyNewerVersion) {
    InstalledTools installed;
    // Version 2.6 is installed and 2.10 is on offer. Compared part by part, 10 is greater than 6,
    // so this is an update; compared as text or as decimal fractions, 2.10 would wrongly count as
    // older.
    installed.starNet2 = {Status::ready("/opt/starnet2/starnet2", "2.6"), test::starNetTerms(StarNetTool::starNet2), true};
    // A program can be too old without its version being known. The pane then names the version it
    // needs and offers a download.
    installed.deepSNR = {Status::tooOld("/opt/deepsnr/deepsnr", std::nullopt), test::starNetTerms(StarNetTool::deepSNR), true};
    Settings().set("settings.tab", "tools");
    make(installed, skill);
    tools->downloads()->setLatest(std::map<StarNetTool, std::string>{{StarNetTool::starNet2, "2.10"}});
    show();
    QStringList texts = shownTexts(*view->toolsPane());
    // The first two texts belong to RC-Astro, for which no path was given.
    for (const char* text : {"Not installed", "Get it at", "Version 2.6", "License terms accepted",
                             "Version 2.10 is available", "Update", "Too old. 1.3 or newer is needed.", "Download"})
        EXPECT_TRUE(contains(texts, QString::fromUtf8(text))) << text << " in " << texts.join(" | ").toStdString();
    velnor::app::testing::saveScreenshot(*view, "settings-tools-update");

    // The same version as the installed one is no update. The pane follows the new value directly,
    // without another probe.
    tools->downloads()->setLatest(std::map<StarNetTool, std::string>{{StarNetTool::starNet2, "2.6"}});
    texts = shownTexts(*view->toolsPane());
    EXPECT_FALSE(contains(texts, "Update"));
    EXPECT_FALSE(anyStartsWith(texts, "Version 2.6 is"));
}

TEST(SettingsViewLinks, OnlyHttpsAddressesOpen) {
    // The last address has the right scheme but no host, so checking how the text begins would not
    // be enough. Only refused addresses are tried, which keeps a browser from opening during the
    // test.
    for (const char* address : {"http://example.org/", "file:///etc/passwd", "javascript:alert(1)", "", "https://"})
        EXPECT_FALSE(ToolsSettingsPane::openLink(QString::fromLatin1(address))) << address;
}

TEST(SettingsViewAlert, InstalledAlertButtonsAndMessages) {
    // The box is made without a parent, so the test owns it and has to delete it. The flag beside
    // the tool decides whether the alert offers to apply the tool to the open image.
    std::unique_ptr<QMessageBox> offer(SettingsView::makeInstalledAlert({StarNetTool::starNet2, true}, nullptr));
    EXPECT_EQ(offer->text(), "StarNet2 is installed");
    EXPECT_EQ(offer->informativeText(), "Apply turns on Stars for the open image.");
    QStringList labels;
    for (auto* button : offer->buttons()) labels << button->text();
    // The order of buttons in a message box depends on the platform, so the labels are sorted
    // before they are compared.
    labels.sort();
    EXPECT_EQ(labels, (QStringList{"Apply", "OK"}));

    std::unique_ptr<QMessageBox> plain(SettingsView::makeInstalledAlert({StarNetTool::deepSNR, false}, nullptr));
    EXPECT_EQ(plain->text(), "DeepSNR is installed");
    EXPECT_EQ(plain->informativeText(), "New images start with Denoise on.");
    // Without an open image to apply to, a single OK button remains and the text speaks of new
    // images instead.
    EXPECT_EQ(plain->buttons().size(), 1);
    EXPECT_EQ(plain->standardButtons(), QMessageBox::Ok);
}
