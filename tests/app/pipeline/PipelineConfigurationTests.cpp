/*
 * Checks how preferences, the search path and licence acceptances become one
 * PipelineConfiguration. The fixture points the PATH and the configuration, data and acceptance
 * locations into a temporary folder, so results depend only on what a test puts there. A test
 * first copies in fake programs and accepts terms, then writes the preferences, and only then
 * calls PipelineConfiguration::current, which reads that state. The table covers engine choice,
 * renderer and tool lookup; the plain tests cover paths and unusual PATH entries.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/pipeline/PipelineConfiguration.hpp"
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

// The first fields describe what is installed, accepted and written as preferences; removal,
// denoise, renderer and the two found flags are the expected outcome.
struct ConfigurationCase {
    std::string name;
    // Written as the preferences file. The string "<not executable>" is replaced at run time by
    // the path of a plain file, because the temporary folder does not exist yet when the table is
    // built.
    nlohmann::json defaults;
    bool rcAstro = false;
    bool starNet2 = false;
    bool deepSNR = false;
    /// Accepts StarNet2's terms only (both free programs share one licence text here).
    bool acceptStarNet2 = false;
    StarRemovalEngine removal;
    DenoiseEngine denoise;
    PreviewRendererSetting renderer = PreviewRendererSetting::metal;
    bool removalFound = false;
    bool denoiseFound = false;
};

std::ostream& operator<<(std::ostream& out, const ConfigurationCase& c) { return out << c.name; }

class Configuration : public ::testing::TestWithParam<ConfigurationCase> {
protected:
    // Empty lists take the place of the standard install locations, so a tool really installed on
    // the machine cannot change a result.
    void SetUp() override {
        fs::create_directories(bin);
        StarSeparator::setStandardLocations(std::vector<fs::path>{});
        StarNetTools::setStandardFolders(std::vector<fs::path>{});
    }
    // The overrides are static and outlive the fixture; without this reset, later tests in the
    // same process would search the empty lists as well.
    void TearDown() override {
        StarSeparator::setStandardLocations(std::nullopt);
        StarNetTools::setStandardFolders(std::nullopt);
    }
    // The licence goes beside the program because the licence lookup starts from the program's
    // path. Overwriting lets one test install two programs, which share the single LICENSE.txt.
    fs::path install(const fs::path& from, const std::string& name) {
        const auto program = bin / name;
        fs::copy_file(from, program, fs::copy_options::overwrite_existing);
        fs::permissions(program, fs::perms::owner_all);
        fs::copy_file(velnor::test::fakeStarNetLicence(), bin / "LICENSE.txt", fs::copy_options::overwrite_existing);
        return program;
    }
    // A later call in the same test replaces the earlier preferences, so configurations must be
    // read again afterwards.
    void writeDefaults(const nlohmann::json& object) {
        fs::create_directories(dir / "config" / "velnor");
        test::writeFile(dir / "config" / "velnor" / "app.json", object.dump());
    }

    // Must stay the first member: the paths below are built from it, and members are destroyed in
    // reverse order, so the environment variables are released before the folder.
    test::TempDir dir{"velnor-configuration"};
    fs::path bin = dir / "bin";
    // Replaces the whole PATH rather than extending it, leaving bin as the only folder searched
    // through it.
    test::ScopedEnv path{"PATH", bin.string()};
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    test::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    // Keeps acceptances made by a test out of the user's own record.
    test::ScopedEnv record{"VELNOR_ACCEPTED_LICENSES", (dir / "accepted.json").string()};
};

}  // namespace

TEST_P(Configuration, ReadsThePreferencesAndChoosesTheEngines) {
    const auto& c = GetParam();
    if (c.rcAstro) install(velnor::test::fakeRcAstro(), "rc-astro");
    // The program has to be installed before its terms are accepted, since the result of the
    // licence lookup is dereferenced and needs LICENSE.txt in place.
    if (c.starNet2) {
        const auto program = install(velnor::test::fakeStarNet(), "starnet2");
        if (c.acceptStarNet2)
            LicenseAcceptances::standard().accept(*StarNetLicense::find(StarNetTool::starNet2, program));
    }
    if (c.deepSNR) install(velnor::test::fakeStarNet(), "deepsnr");
    // The case is const and shared, so the placeholder is replaced in a copy.
    nlohmann::json defaults = c.defaults;
    for (auto& [key, value] : defaults.items())
        if (value.is_string() && value.get<std::string>() == "<not executable>") {
            test::writeFile(dir / "plain-file", "not a program");
            value = (dir / "plain-file").string();
        }
    writeDefaults(defaults);

    const auto configuration = PipelineConfiguration::current(Settings(), LicenseAcceptances::standard());
    EXPECT_EQ(configuration.tools.starRemoval, c.removal);
    EXPECT_EQ(configuration.tools.denoise, c.denoise);
    EXPECT_EQ(configuration.previewRenderer, c.renderer);
    EXPECT_EQ(configuration.starRemovalToolFound(), c.removalFound);
    EXPECT_EQ(configuration.denoiseToolFound(), c.denoiseFound);
    EXPECT_EQ(configuration.tools.licenseAcceptances, LicenseAcceptances::standard());
}

// With no preference the engine follows what is usable: StarNet2 is picked when only it is
// installed and accepted, while DeepSNR without acceptance leaves NoiseXTerminator chosen but not
// found. An explicit choice stands even if its program is absent. Names are compared with case, so
// "StarNet2" falls back to the default and "CPU" selects the GPU. An explicit path that cannot be
// executed is not replaced by a search, although rc-astro is on the PATH; an empty path does
// search.
INSTANTIATE_TEST_SUITE_P(
    Cases, Configuration,
    ::testing::Values(
        ConfigurationCase{"EmptyWithRcAstro", nlohmann::json::object(), true, false, false, false,
                          StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator,
                          PreviewRendererSetting::metal, true, true},
        ConfigurationCase{"FreeToolsOnlyStarNet2Accepted", nlohmann::json::object(), false, true, true, true,
                          StarRemovalEngine::starNet2, DenoiseEngine::noiseXTerminator,
                          PreviewRendererSetting::metal, true, false},
        ConfigurationCase{"StarNet2ChosenButAbsent", {{"starRemovalEngine", "starnet2"}}, true, false, false, false,
                          StarRemovalEngine::starNet2, DenoiseEngine::noiseXTerminator,
                          PreviewRendererSetting::metal, false, true},
        ConfigurationCase{"EngineInWrongCaseIsUnknown", {{"starRemovalEngine", "StarNet2"}}, true, true, false, true,
                          StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator,
                          PreviewRendererSetting::metal, true, true},
        ConfigurationCase{"DeepSNRChosen", {{"denoiseEngine", "deepsnr"}}, false, false, true, false,
                          StarRemovalEngine::starXTerminator, DenoiseEngine::deepSNR, PreviewRendererSetting::metal,
                          false, true},
        ConfigurationCase{"CpuSelectsTheCpu", {{"previewRenderer", "cpu"}}, false, false, false, false,
                          StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator,
                          PreviewRendererSetting::cpu, false, false},
        ConfigurationCase{"UpperCaseCpuSelectsTheGpu", {{"previewRenderer", "CPU"}}, false, false, false, false,
                          StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator,
                          PreviewRendererSetting::metal, false, false},
        ConfigurationCase{"EmptyRendererSelectsTheGpu", {{"previewRenderer", ""}}, false, false, false, false,
                          StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator,
                          PreviewRendererSetting::metal, false, false},
        ConfigurationCase{"EmptyToolPathSearches", {{"starlessToolPath", ""}}, true, false, false, false,
                          StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator,
                          PreviewRendererSetting::metal, true, true},
        ConfigurationCase{"NonExecutablePathIsNotFound", {{"starlessToolPath", "<not executable>"}}, true, false,
                          false, false, StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator,
                          PreviewRendererSetting::metal, false, false}),
    [](const ::testing::TestParamInfo<ConfigurationCase>& info) { return info.param.name; });

// A value of the wrong type, here the number 12 for a path, counts as missing just like an empty
// string. The paths need not exist for the configuration to keep them.
TEST_F(Configuration, PathsAndCacheFolderAreReadAndEmptyOnesCountAsMissing) {
    writeDefaults({{"starNet2ToolPath", "/opt/free/starnet2"},
                   {"deepSNRToolPath", ""},
                   {"cacheDirectory", "/mnt/cache"},
                   {"starlessToolPath", 12}});
    auto configuration = PipelineConfiguration::current(Settings(), LicenseAcceptances::standard());
    EXPECT_EQ(configuration.tools.starNet2Path, "/opt/free/starnet2");
    EXPECT_FALSE(configuration.tools.deepSNRPath);
    EXPECT_EQ(configuration.cacheDirectoryPath, "/mnt/cache");
    EXPECT_FALSE(configuration.starlessToolPath);

    writeDefaults({{"cacheDirectory", ""}});
    configuration = PipelineConfiguration::current(Settings(), LicenseAcceptances::standard());
    EXPECT_FALSE(configuration.cacheDirectoryPath);

    // The pipeline must carry over the tool selection and the explicit path unchanged.
    const auto pipeline = configuration.pipeline();
    EXPECT_EQ(pipeline.tools, configuration.tools);
    EXPECT_EQ(pipeline.starlessToolPath, configuration.starlessToolPath);
}

TEST_F(Configuration, RelativeAndEmptyPathEntriesAreNeverSearched) {
    const fs::path relative = "velnor-relative-bin";
    const auto previous = fs::current_path();
    // Moving into the temporary folder makes both the relative entry and the current directory
    // lead to an executable rc-astro, so a search that followed either would find it.
    fs::current_path(dir.path());
    fs::create_directories(relative);
    fs::copy_file(velnor::test::fakeRcAstro(), relative / "rc-astro");
    fs::copy_file(velnor::test::fakeRcAstro(), dir / "rc-astro");
    fs::permissions(relative / "rc-astro", fs::perms::owner_all);
    fs::permissions(dir / "rc-astro", fs::perms::owner_all);
    {
        // Gives "velnor-relative-bin::", one relative entry followed by empty ones, which Unix
        // shells read as the current directory. The scope ends before the working directory is
        // restored.
        test::ScopedEnv relativePath{"PATH", relative.string() + "::"};
        writeDefaults(nlohmann::json::object());
        const auto configuration = PipelineConfiguration::current(Settings(), LicenseAcceptances::standard());
        EXPECT_FALSE(configuration.starRemovalToolFound());
    }
    // The working directory belongs to the whole process, and the temporary folder is about to be
    // removed.
    fs::current_path(previous);
}
