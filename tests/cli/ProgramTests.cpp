#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tools/StarNetLicense.hpp"
#include "core/tools/StarNetTools.hpp"
#include "tests/cli/ProgramRunner.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

const std::string golden = [] {
    return test::readFile(fs::path(VELNOR_SOURCE_DIR) / "tests/cli/fixtures/help.txt");
}();

std::string replaced(std::string text, const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

struct ProgramCase {
    std::string name;
    std::vector<std::string> args;
    /// Exact streams; "{dir}" stands for the working folder, "{help}" for the help text.
    std::string standardOutput;
    std::string standardError;
    int status;
};

class VelnorStackProgram : public testing::TestWithParam<ProgramCase> {};

TEST_P(VelnorStackProgram, PrintsAndExitsAsSpecified) {
    const auto& c = GetParam();
    test::TempDir home;
    const fs::path dir = fs::canonical(home.path());
    test::writeFile(dir / "a.fits", "not read");
    test::writeFile(dir / "b.fits", "not read");
    test::writeFile(dir / "master.tiff", "not read");
    fs::create_directory(dir / "plain");

    const auto expand = [&](const std::string& text) {
        return replaced(replaced(text, "{help}", golden), "{dir}", dir.string());
    };
    const auto outcome = test::runProgram(c.args, dir, dir);
    EXPECT_EQ(outcome.standardOutput, expand(c.standardOutput));
    EXPECT_EQ(outcome.standardError, expand(c.standardError));
    EXPECT_EQ(outcome.status, c.status);
    // No check writes a picture.
    EXPECT_EQ(test::readFile(dir / "master.tiff"), "not read");
    EXPECT_FALSE(fs::exists(dir / "master.preview.tiff"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VelnorStackProgram,
    testing::ValuesIn(std::vector<ProgramCase>{
        {"NoArguments", {}, "", "Need at least 2 input frames. See --help.\n", 1},
        {"Help", {"--help"}, "{help}", "", 0},
        {"ShortHelpWinsOverLaterMistakes", {"a.fits", "-h", "--kappa", "x"}, "{help}", "", 0},
        {"HelpAfterFailingChecks", {"--palette", "hubble", "-o", "x.psd", "--help"}, "{help}", "", 0},
        {"MistakeBeforeHelpFailsFirst", {"--kappa", "x", "--help"}, "", "--kappa needs a number\n", 1},
        {"MissingNumber", {"a.fits", "b.fits", "--kappa"}, "", "--kappa needs a number\n", 1},
        {"KappaMustBePositive", {"a.fits", "b.fits", "--kappa", "0"}, "", "--kappa needs a number\n", 1},
        {"SigmaMustBeFinite", {"a.fits", "b.fits", "--sigma", "inf"}, "", "--sigma needs a number\n", 1},
        {"UnknownSensor", {"--sensor", "foo"}, "",
         "--sensor: unknown sensor 'foo' (known: a7iii, a7iv, a7rv, imx662, rec709)\n", 1},
        {"LevelOutOfRange", {"--black-level", "0.6"}, "",
         "--black-level needs a display value 0-0.5 that becomes black\n", 1},
        {"StarStretchOutOfRange", {"a.fits", "b.fits", "--star-stretch", "2.5"}, "",
         "--star-stretch needs 0.0-2.0 with --star-rendering scene\n", 1},
        {"LayerStarStretch", {"--star-rendering", "layer", "--star-stretch", "1.5", "a.fits", "b.fits"}, "",
         "--star-stretch needs 0.0-1.0 with --star-rendering layer\n", 1},
        {"GradientDegreeWarnsBeforeFileNotFound", {"--gradient-degree", "3", "missing.fits", "b.fits"}, "",
         "--gradient-degree is ignored: the sky surface is degree 2\nFile not found: {dir}/missing.fits\n", 1},
        {"FolderWithoutMosaic", {"--mosaic", "plain"}, "",
         "{dir}/plain is not a mosaic session: no shotsInfo.json with a mosaicInfo block\n", 1},
        {"PsdNeedsRestretchAndStarless", {"-o", "picture.PSD", "a.fits", "b.fits"}, "",
         "A .psd output writes the layered Photoshop file; it requires --restretch and --starless\n", 1},
        {"SaveRecipeNeedsRestretch", {"--save-recipe", "a.fits", "b.fits"}, "", "--save-recipe requires --restretch\n",
         1},
        {"AcceptNeedsAFreeEngine", {"--accept-starnet-license", "a.fits", "b.fits"}, "",
         "--accept-starnet-license needs --star-engine starnet2 or --denoise-engine deepsnr\n", 1},
        {"RestretchNeverOverwritesItsMaster", {"--restretch", "master.tiff"}, "",
         "The output {dir}/master.tiff would overwrite the input {dir}/master.tiff; choose another path with --out\n",
         1},
        {"StackNeverOverwritesALight", {"a.fits", "b.fits", "-o", "./b.fits"}, "",
         "The output {dir}/b.fits would overwrite the input {dir}/b.fits; choose another path with --out\n", 1},
    }),
    [](const testing::TestParamInfo<ProgramCase>& info) { return info.param.name; });

// ---- Licence acceptance ----

class LicenceAcceptance : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::canonical(home.path());
        fs::create_directories(dir / "tool" / "bin");
        program = dir / "tool" / "bin" / "starnet2";
        test::writeFile(program, "#!/bin/sh\nexit 0\n");
        fs::permissions(program, fs::perms::owner_all);
    }
    nlohmann::json record() const {
        if (!fs::exists(dir / "accepted.json")) return nlohmann::json::object();
        return nlohmann::json::parse(test::readFile(dir / "accepted.json"));
    }
    test::TempDir home;
    fs::path dir;
    fs::path program;
};

TEST_F(LicenceAcceptance, ShowsTheTextsDigestThenRecordsIt) {
    const fs::path license = dir / "tool" / "bin" / "LICENSE.txt";
    const std::string text = "StarNet2 terms\r\nUse freely.\n";
    test::writeFile(license, text);
    fs::create_directories(dir / "links");
    fs::create_symlink(program, dir / "links" / "starnet2");
    test::writeFile(dir / "links" / "LICENSE.txt", "a decoy beside the link");

    const auto outcome = test::runProgram(
        {"--star-engine", "starnet2", "--starnet-tool", (dir / "links" / "starnet2").string(),
         "--accept-starnet-license"},
        dir, dir);
    const std::string digest = sha256Hex(text);
    EXPECT_EQ(outcome.standardOutput, "StarNet2 license: " + license.string() + " (SHA-256 " + digest +
                                          ")\nStarNet2 license accepted: " + license.string() + "\n");
    EXPECT_EQ(outcome.standardError, "Need at least 2 input frames. See --help.\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(record(), (nlohmann::json{{"starnet2", digest}}));
}

TEST_F(LicenceAcceptance, TakesOnlyTheTextBesideTheProgram) {
    fs::create_directories(dir / "tool" / "share" / "doc" / "starnet2");
    test::writeFile(dir / "tool" / "share" / "doc" / "starnet2" / "LICENSE.txt", "elsewhere");

    const auto outcome = test::runProgram(
        {"--star-engine", "starnet2", "--starnet-tool", program.string(), "--accept-starnet-license"}, dir, dir);
    EXPECT_EQ(outcome.standardOutput, "");
    EXPECT_EQ(outcome.standardError,
              "Error: " + StarNetToolError::licenseNotFound(StarNetTool::starNet2).description() + "\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_FALSE(fs::exists(dir / "accepted.json"));
}

TEST_F(LicenceAcceptance, NeedsTheProgram) {
    const auto outcome = test::runProgram({"--denoise-engine", "deepsnr", "--deepsnr-tool",
                                           (dir / "nowhere" / "deepsnr").string(), "--accept-starnet-license"},
                                          dir, dir);
    EXPECT_EQ(outcome.standardError,
              "Error: " + StarNetToolError::notFound(StarNetTool::deepSNR).description() + "\n");
    EXPECT_EQ(outcome.status, 1);
}

}  // namespace
}  // namespace velnor
