/*
 * Checks what a probe reports about the external programs: where they are, whether they are
 * licensed and whether they can be used. Fake programs are copied into a temporary folder, and the
 * fixture turns the search path, the settings, the data folder and the record of accepted licences
 * towards it, so that tools on the machine do not affect the result. A test installs a program,
 * accepts or changes its licence, and then probes. A log written by the fake shows whether it was
 * started at all.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/pipeline/InstalledTools.hpp"
#include "core/tools/StarNetLicense.hpp"
#include "core/tools/StarNetTools.hpp"
#include "core/tools/StarSeparator.hpp"
#include "tests/support/BuiltPaths.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

using namespace velnor;
using namespace velnor::app;
namespace fs = std::filesystem;

namespace {

// The environment is redirected by the members, which are built before SetUp runs, so folders and
// settings already point into dir when a test begins.
class InstalledToolsProbe : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin);
        // An empty list means that no standard place is searched. These locations are shared by
        // the whole process, so TearDown passes nullopt to bring back the defaults for later
        // tests.
        StarSeparator::setStandardLocations(std::vector<fs::path>{});
        StarNetTools::setStandardFolders(std::vector<fs::path>{});
    }
    void TearDown() override {
        StarSeparator::setStandardLocations(std::nullopt);
        StarNetTools::setStandardFolders(std::nullopt);
    }
    // Puts the licence text beside the program, because the licence is looked up from the
    // program's path. Returns the path of the copy, and can be repeated in the same folder since
    // existing files are overwritten.
    fs::path install(const fs::path& from, const fs::path& folder, const std::string& name) {
        fs::create_directories(folder);
        const auto program = folder / name;
        fs::copy_file(from, program, fs::copy_options::overwrite_existing);
        // The probe accepts executable files only, so the permission is set explicitly and not
        // left to the copy.
        fs::permissions(program, fs::perms::owner_all);
        fs::copy_file(velnor::test::fakeStarNetLicence(), folder / "LICENSE.txt", fs::copy_options::overwrite_existing);
        return program;
    }
    // Builds the settings and the licence record anew, so it picks up files a test has written
    // just before.
    PipelineConfiguration configuration() const {
        return PipelineConfiguration::current(Settings(), LicenseAcceptances::standard());
    }
    // Counts the lines of the call log, one for each start of the fake. If the log does not exist,
    // nothing was started.
    int starts() const {
        if (!fs::exists(calls)) return 0;
        const auto text = test::readFile(calls);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    // Declared first because the members below use it; it is therefore destroyed last, after the
    // environment variables are restored.
    test::TempDir dir{"velnor-installed-tools"};
    fs::path bin = dir / "bin";
    fs::path calls = dir / "calls.txt";
    test::ScopedEnv path{"PATH", bin.string()};
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    test::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    test::ScopedEnv record{"VELNOR_ACCEPTED_LICENSES", (dir / "accepted.json").string()};
    test::ScopedEnv callLog{"FAKE_STARNET_CALLS", calls.string()};
};

}  // namespace

TEST_F(InstalledToolsProbe, NothingInstalledReportsEveryProductNotInstalled) {
    const auto tools = InstalledTools::probe(configuration());
    EXPECT_FALSE(tools.rcAstroPath);
    EXPECT_TRUE(tools.rcAstroLicenses.empty());
    // Without the program the key does not matter, so even an unknown one reads "not installed".
    for (const auto* key : {"sxt", "nxt", "bxt", "unknown"}) EXPECT_EQ(tools.rcAstroProblem(key), "not installed");
    EXPECT_EQ(tools.starNet2, InstalledTools::FreeTool{});
    EXPECT_EQ(tools.deepSNR, InstalledTools::FreeTool{});
}

TEST_F(InstalledToolsProbe, ReadsTheProductListAndAFailingQueryShowsNoProblem) {
    const auto program = install(velnor::test::fakeRcAstro(), bin, "rc-astro");
    auto tools = InstalledTools::probe(configuration());
    EXPECT_EQ(tools.rcAstroPath, program.string());
    ASSERT_EQ(tools.rcAstroLicenses.size(), 2u);
    EXPECT_EQ(tools.rcAstroProblem("sxt"), std::nullopt);
    EXPECT_EQ(tools.rcAstroProblem("nxt"), "not licensed");
    // The list has two entries and one belongs to nxt, so at least one of sxt and bxt is missing
    // from it. A missing key shows no problem.
    EXPECT_EQ(tools.rcAstroProblem("bxt"), std::nullopt);

    // Makes the fake's licence query fail with exit code 3. The program is still found, and
    // licences that could not be read are not reported as missing.
    test::ScopedEnv failing{"FAKE_RC_ASTRO_EXIT", "3"};
    tools = InstalledTools::probe(configuration());
    EXPECT_EQ(tools.rcAstroPath, program.string());
    EXPECT_TRUE(tools.rcAstroLicenses.empty());
    for (const auto* key : {"sxt", "nxt"}) EXPECT_EQ(tools.rcAstroProblem(key), std::nullopt);
}

// The two keys have their entries in opposite order: nxt is active first, sxt inactive first.
// Taking the last entry, or accepting any active one, would get at least one of them wrong.
TEST(InstalledToolsProblem, TheFirstEntryOfAKeyDecides) {
    InstalledTools tools;
    tools.rcAstroPath = "/opt/rc-astro";
    tools.rcAstroLicenses = {{"nxt", "NoiseXTerminator", true, "Activated"},
                             {"nxt", "NoiseXTerminator", false, "Expired"},
                             {"sxt", "StarXTerminator", false, "Not activated"},
                             {"sxt", "StarXTerminator", true, "Activated"}};
    EXPECT_EQ(tools.rcAstroProblem("nxt"), std::nullopt);
    EXPECT_EQ(tools.rcAstroProblem("sxt"), "not licensed");
}

TEST_F(InstalledToolsProbe, FreeToolWithoutLinearSupportIsTooOldWithItsLicence) {
    const auto program = install(velnor::test::fakeStarNet(), bin, "starnet2");
    const auto license = StarNetLicense::find(StarNetTool::starNet2, program);
    ASSERT_TRUE(license);
    LicenseAcceptances::standard().accept(*license);
    // Set before the probe because the started program inherits the environment. The version it
    // reports, 2.4, must come back in the tooOld status.
    test::ScopedEnv unsupported{"FAKE_STARNET_MACHINE_INFO", "unsupported"};
    test::ScopedEnv version{"FAKE_STARNET_VERSION", "2.4"};

    const auto tools = InstalledTools::probe(configuration());
    EXPECT_EQ(tools.starNet2.status, StarNetTools::Status::tooOld(program.string(), "2.4"));
    // The licence and its acceptance are reported even though the program cannot be used.
    EXPECT_EQ(tools.starNet2.license, license);
    EXPECT_TRUE(tools.starNet2.termsAccepted);
    EXPECT_EQ(tools.deepSNR, InstalledTools::FreeTool{});
}

TEST_F(InstalledToolsProbe, AnEditedLicenceIsNotAcceptedAndTheProgramIsNotStarted) {
    const auto program = install(velnor::test::fakeStarNet(), bin, "deepsnr");
    LicenseAcceptances::standard().accept(*StarNetLicense::find(StarNetTool::deepSNR, program));
    // Replaces the text after it was accepted. Acceptance belongs to the exact text, so the new
    // terms count as not accepted.
    test::writeFile(bin / "LICENSE.txt", "Changed terms.\n");

    const auto tools = InstalledTools::probe(configuration());
    ASSERT_TRUE(tools.deepSNR.license);
    EXPECT_EQ(tools.deepSNR.license->text, "Changed terms.\n");
    EXPECT_FALSE(tools.deepSNR.termsAccepted);
    EXPECT_EQ(tools.deepSNR.status.kind, StarNetTools::Status::Kind::termsNotAccepted);
    // The terms are checked before the program is run, so not even its version is asked for.
    EXPECT_EQ(starts(), 0);
}

TEST_F(InstalledToolsProbe, AcceptedProgramIsAskedAndReady) {
    const auto program = install(velnor::test::fakeStarNet(), bin, "starnet2");
    LicenseAcceptances::standard().accept(*StarNetLicense::find(StarNetTool::starNet2, program));
    const auto tools = InstalledTools::probe(configuration());
    EXPECT_EQ(tools.starNet2.status, StarNetTools::Status::ready(program.string(), "2.7"));
    EXPECT_TRUE(tools.starNet2.termsAccepted);
    // At least one start, since the version can only come from the program; the probe is free to
    // ask more than once.
    EXPECT_GE(starts(), 1);
}

TEST_F(InstalledToolsProbe, NonExecutableExplicitPathIsNotInstalledDespiteTheInstallFolder) {
    // A working, accepted program in the standard install folder must not stand in for the chosen path.
    const auto installed = install(velnor::test::fakeStarNet(), PipelineConfiguration::standardInstaller().folder(StarNetTool::starNet2),
                                   "starnet2");
    LicenseAcceptances::standard().accept(*StarNetLicense::find(StarNetTool::starNet2, installed));
    // This file exists but is not a program, so the check cannot pass merely because the path is
    // missing.
    test::writeFile(dir / "plain", "not a program");
    // XDG_CONFIG_HOME points to the config folder, so the Settings built in configuration reads
    // this app.json.
    fs::create_directories(dir / "config" / "velnor");
    test::writeFile(dir / "config" / "velnor" / "app.json",
                    std::string(R"({"starNet2ToolPath": ")") + (dir / "plain").string() + "\"}");

    const auto tools = InstalledTools::probe(configuration());
    // The chosen path decides alone: there is no fallback, and the result equals that of a tool
    // that was not found.
    EXPECT_EQ(tools.starNet2, InstalledTools::FreeTool{});
}

TEST(InstalledToolAlertId, IsTheToolIdentifier) {
    // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ((InstalledToolAlert{StarNetTool::starNet2, true}).id(), "starnet2");
    EXPECT_EQ((InstalledToolAlert{StarNetTool::deepSNR, false}).id(), "deepsnr");
    // The flag takes part in the comparison, so two alerts for the same tool can still differ.
    EXPECT_NE((InstalledToolAlert{StarNetTool::deepSNR, false}), (InstalledToolAlert{StarNetTool::deepSNR, true}));
}
