/*
 * Tests the tool rows against fake programs in a temporary directory that the fixture makes the
 * whole PATH. ProcessTools looks for the programs, the rows enable or leave out pickers by what it
 * found, and a pick changes the draft and hands it to a callback that records it. A test installs
 * its programs before it builds ProcessTools, or calls refresh() afterwards, so that the rows see
 * them.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/inspector/ProcessToolRows.hpp"
#include "app/pipeline/ProcessTools.hpp"
#include "core/tools/StarNetLicense.hpp"
#include "core/tools/StarNetTools.hpp"
#include "core/tools/StarSeparator.hpp"
#include "core/util/Settings.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/support/BuiltPaths.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

using namespace velnor;
using namespace velnor::app;
namespace fs = std::filesystem;

namespace {

QStringList itemsOf(const QComboBox& box) {
    QStringList items;
    for (int i = 0; i < box.count(); ++i) items << box.itemText(i);
    return items;
}

// Gives each test its own bin directory and no standard install places, so that programs present
// on the machine do not change what is found.
class ProcessRows : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin);
        // An empty list leaves no standard place to search. Both overrides are static and outlast
        // the test object, hence the reset to nullopt in TearDown.
        StarSeparator::setStandardLocations(std::vector<fs::path>{});
        StarNetTools::setStandardFolders(std::vector<fs::path>{});
    }
    void TearDown() override {
        StarSeparator::setStandardLocations(std::nullopt);
        StarNetTools::setStandardFolders(std::nullopt);
    }
    fs::path install(const fs::path& from, const std::string& name) {
        const auto program = bin / name;
        fs::copy_file(from, program, fs::copy_options::overwrite_existing);
        // Replaces the copied mode with read, write and execute for the owner, so the program can
        // run whatever mode its source had.
        fs::permissions(program, fs::perms::owner_all);
        // The licence lies beside the program under one fixed name, so a second install into the
        // same bin overwrites it instead of failing.
        fs::copy_file(velnor::test::fakeStarNetLicence(), bin / "LICENSE.txt", fs::copy_options::overwrite_existing);
        return program;
    }
    /// StarNet2 installed and accepted, DeepSNR chosen but missing, no RC-Astro program.
    void freeToolsOnly() {
        const auto program = install(velnor::test::fakeStarNet(), "starnet2");
        // The licence is looked up by the installed program's path, so install() has to come
        // first.
        LicenseAcceptances::standard().accept(*StarNetLicense::find(StarNetTool::starNet2, program));
        Settings().set("denoiseEngine", "deepsnr");
    }
    ToolSelection engines() const {
        return ToolSelection(StarRemovalEngine::starNet2, DenoiseEngine::deepSNR, std::nullopt, std::nullopt,
                             std::nullopt);
    }
    // The callbacks stand in for the window: one keeps each draft written, the other counts
    // requests to open the settings. The tools go in by pointer, so a test declares them before
    // the rows and the rows are destroyed first.
    std::unique_ptr<ProcessToolRows> makeRows(const ProcessSettings& draft, ProcessTools& tools) {
        return std::make_unique<ProcessToolRows>(draft, engines(), std::nullopt, &tools,
                               [this](const ProcessSettings& s) { written.push_back(s); },
                               [this] { ++opened; });
    }

    // The order of these members matters: bin is built from dir, and the environment overrides
    // from both. Destruction runs in reverse, so the overrides end before the directory goes.
    test::TempDir dir{"velnor-process-rows"};
    fs::path bin = dir / "bin";
    test::ScopedEnv path{"PATH", bin.string()};
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    test::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    test::ScopedEnv record{"VELNOR_ACCEPTED_LICENSES", (dir / "accepted.json").string()};
    std::vector<ProcessSettings> written;
    int opened = 0;
};

// Picks an entry by its text as a user would. A failed assertion leaves only this helper, not the
// test that called it.
void choose(QComboBox* box, const QString& text) {
    ASSERT_TRUE(box);
    const int index = box->findText(text);
    ASSERT_GE(index, 0) << text.toStdString();
    box->setCurrentIndex(index);
    // Qt emits activated only for a user's choice, not for setCurrentIndex, so it is sent by hand.
    Q_EMIT box->activated(index);
}

}  // namespace

TEST_F(ProcessRows, FreeToolsOnlyShowStarsEnabledDenoiseDisabledAndTheNote) {
    freeToolsOnly();
    ProcessTools tools;
    EXPECT_EQ(tools.found(), (ProcessTools::Found{false, true, false}));
    ProcessSettings draft;
    draft.starless = true;
    // Neither 3 nor 0.6 below is one of the named steps, so each picker has to add an entry for
    // it.
    draft.starDefinition = 3;
    draft.denoiseStrength = 0.6;
    ProcessToolRows rows(draft, engines(), std::string("StarNet2 ended with status 4."), &tools, {}, {});
    rows.resize(300, 260);
    rows.show();

    EXPECT_FALSE(rows.findChild<QComboBox*>("sharpenPicker"));
    auto* stars = rows.findChild<QComboBox*>("starsPicker");
    auto* denoise = rows.findChild<QComboBox*>("denoisePicker");
    ASSERT_TRUE(stars && denoise);
    EXPECT_TRUE(stars->isEnabled());
    EXPECT_FALSE(denoise->isEnabled());
    // The extra entry goes in by value, not at the end: 3 stands before "Tight", which is 5, and
    // 0.6 stands between "Light" and "Medium".
    EXPECT_EQ(itemsOf(*stars), (QStringList{"Off", "Separated", "Tighter", "3", "Tight", "Tightest"}));
    EXPECT_EQ(stars->currentText(), "3");
    EXPECT_EQ(itemsOf(*denoise), (QStringList{"Off", "Light", "0.6", "Medium", "Strong", "Full"}));
    EXPECT_EQ(denoise->currentText(), "0.6");
    // "Off" carries no data, which sets it apart from an entry whose value is 0.
    EXPECT_FALSE(stars->itemData(0).isValid());
    auto* failure = rows.findChild<QLabel*>("processingFailure");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text(), "Processing failed: StarNet2 ended with status 4.");
    EXPECT_TRUE(failure->wordWrap());
    auto* note = rows.findChild<QLabel*>("toolsMissingNote");
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->text().contains("href"));
    EXPECT_TRUE(note->openExternalLinks());
    velnor::app::testing::saveScreenshot(rows, "process-tool-rows");
}

TEST_F(ProcessRows, PicksWriteTheDraft) {
    install(velnor::test::fakeRcAstro(), "rc-astro");
    ProcessTools tools;
    EXPECT_EQ(tools.found(), (ProcessTools::Found{true, true, true}));
    ProcessSettings draft;
    draft.starDefinition = 2;
    auto rows = makeRows(draft, tools);
    EXPECT_FALSE(rows->findChild<QWidget*>("missingTools"));

    // Pickers are looked up again for each pick, so the test does not rely on a pointer from
    // before the rows changed.
    choose(rows->findChild<QComboBox*>("starsPicker"), "Tight");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written.back().starless);
    EXPECT_EQ(written.back().starDefinition, 5);
    EXPECT_EQ(rows->findChild<QComboBox*>("starsPicker")->currentText(), "Tight");

    choose(rows->findChild<QComboBox*>("starsPicker"), "Tightest");
    choose(rows->findChild<QComboBox*>("sharpenPicker"), "Correct");
    // "Correct" is sharpening with an amount of 0.0, not the absence of sharpening. It also puts
    // the star definition back to 0 and cuts the stars list to "Off" and "Separated", since the
    // earlier "Tightest" no longer applies.
    EXPECT_EQ(written.back().sharpenAmount, 0.0);
    EXPECT_EQ(written.back().starDefinition, 0);
    auto* stars = rows->findChild<QComboBox*>("starsPicker");
    EXPECT_EQ(itemsOf(*stars), (QStringList{"Off", "Separated"}));
    EXPECT_EQ(stars->currentText(), "Separated");

    choose(rows->findChild<QComboBox*>("sharpenPicker"), "Off");
    // Off is nullopt, unlike the 0.0 above. Turning sharpening off does not bring the earlier star
    // definition back: it stays 0.
    EXPECT_EQ(written.back().sharpenAmount, std::nullopt);
    EXPECT_EQ(written.back().starDefinition, 0);

    choose(rows->findChild<QComboBox*>("starsPicker"), "Off");
    EXPECT_FALSE(written.back().starless);
    choose(rows->findChild<QComboBox*>("denoisePicker"), "Strong");
    EXPECT_EQ(written.back().denoiseStrength, 0.9);
    choose(rows->findChild<QComboBox*>("denoisePicker"), "Off");
    EXPECT_EQ(written.back().denoiseStrength, std::nullopt);
}

TEST_F(ProcessRows, ToolsButtonChoosesThePaneAndOpensSettings) {
    ProcessTools tools;
    auto rows = makeRows(ProcessSettings{}, tools);
    auto* button = rows->findChild<QPushButton*>("toolsButton");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), QString::fromUtf8("Tools\u2026"));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(opened, 1);
    // The pane's name is read through a new Settings object, so the click must have stored it and
    // not just kept it in the rows.
    EXPECT_EQ(Settings().string("settings.tab"), "tools");
}

TEST_F(ProcessRows, RefreshSignalsOnlyRealChanges) {
    ProcessTools tools;
    auto rows = makeRows(ProcessSettings{}, tools);
    QSignalSpy spy(&tools, &ProcessTools::foundChanged);
    tools.refresh();
    // Nothing was installed since the tools were built, so this refresh finds the same and stays
    // silent.
    EXPECT_EQ(spy.count(), 0);
    freeToolsOnly();
    // Without the engine setting, the installed StarNet2 is the only change left for the refresh
    // to find.
    Settings().remove("denoiseEngine");
    tools.refresh();
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(tools.found(), (ProcessTools::Found{false, true, false}));
    // The rows were built before the install, so an enabled picker shows that they follow the
    // signal without being rebuilt.
    EXPECT_TRUE(rows->findChild<QComboBox*>("starsPicker")->isEnabled());
    tools.refresh();
    EXPECT_EQ(spy.count(), 1);
}
