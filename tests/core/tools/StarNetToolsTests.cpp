/*
 * Covers the way from finding a free star tool to getting an image back from it. A run locates the
 * program, wants its licence accepted, asks the program what it supports and checks the image
 * size, and creates the work folder after that. The FreeTools fixture points PATH, the data
 * folder, the acceptance record and a call log into one temporary folder, while FAKE_STARNET
 * variables steer the fake program, so a test can tell which starts took place. The plain tests at
 * the end cover the range scaling, the blending and the report parsing by themselves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/image/LinearFITS.hpp"
#include "core/tools/StarNetInstaller.hpp"
#include "core/tools/StarNetLicense.hpp"
#include "core/tools/StarNetTools.hpp"
#include "tests/support/BuiltPaths.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

using namespace velnor;
namespace fs = std::filesystem;
using velnor::test::ScopedEnv;

namespace {

// A private world for the free programs: an empty PATH folder, an empty
// install root, no standard places, an acceptance record in the test folder
// and a log of every start of the stand-in.
class FreeTools : public ::testing::Test {
protected:
    // An empty list means no standard places at all, so a copy installed on the machine cannot be
    // picked up by a test.
    void SetUp() override {
        fs::create_directories(pathFolder);
        StarNetTools::setStandardFolders(std::vector<fs::path>{});
    }
    // The list is shared by the whole process, so the override has to be cleared or it would reach
    // later tests.
    void TearDown() override { StarNetTools::setStandardFolders(std::nullopt); }

    // Copies the stand-in (and, when asked, its licence) into `folder` under the tool's name.
    fs::path install(StarNetTool tool, const fs::path& folder, bool withLicense = true) {
        fs::create_directories(folder);
        const fs::path program = folder / std::string(toString(tool));
        // A copy and not a link: the licence search follows links to the real file, so a link
        // would lead it to the folder of the built fake program instead of `folder`.
        fs::copy_file(velnor::test::fakeStarNet(), program, fs::copy_options::overwrite_existing);
        fs::permissions(program, fs::perms::owner_all);
        if (withLicense) fs::copy_file(velnor::test::fakeStarNetLicence(), folder / "LICENSE.txt", fs::copy_options::overwrite_existing);
        return program;
    }
    // The program must have been installed with its licence. Otherwise find returns nothing, and
    // there is no value to dereference.
    void accept(StarNetTool tool, const fs::path& program) {
        LicenseAcceptances::standard().accept(*StarNetLicense::find(tool, program));
    }
    // A log that was never created reads as an empty list, which is how a test shows that nothing
    // was started.
    std::vector<std::string> calls() const {
        std::ifstream in(dir / "calls.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // A ramp over all samples from `lo` to `hi`: with the defaults the first sample is 0.1 and the
    // last 0.9. Neighbouring samples differ, so mixed-up pixels would show. The image needs more
    // than one sample, because `n` is the divisor.
    static ImageBuffer image(std::int64_t w, std::int64_t h, float lo = 0.1f, float hi = 0.9f) {
        ImageBuffer img(w, h);
        const auto n = static_cast<float>(img.pixels.size() - 1);
        for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = lo + (hi - lo) * static_cast<float>(i) / n;
        return img;
    }
    // The parameters `path` and `record` hide the fixture members of the same names. Left empty,
    // they make the run search for the program and use the standard acceptance record.
    ImageBuffer runStarNet(const ImageBuffer& input, const std::optional<std::string>& path = std::nullopt,
                           std::optional<LicenseAcceptances> record = std::nullopt) {
        return StarNetTools::run(StarNetTool::starNet2, input, path, work, record, nullptr, nullptr);
    }

    // Must stay the first member: the paths and variables below are built from it in order of
    // declaration. They are also destroyed before it, so the environment is restored while the
    // folder still exists.
    test::TempDir dir;
    fs::path pathFolder = dir / "path";
    // Not created here. Whether it exists afterwards shows how far a run got.
    fs::path work = dir / "work" / "layer";
    ScopedEnv path{"PATH", pathFolder.string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    ScopedEnv record{"VELNOR_ACCEPTED_LICENSES", (dir / "accepted.json").string()};
    ScopedEnv callLog{"FAKE_STARNET_CALLS", (dir / "calls.txt").string()};
};

// Other exception types pass through and fail the test. When nothing is thrown the failure is
// already recorded, so the returned `failed` just completes the function and cannot make a test
// pass by chance.
StarNetToolError::Kind kindOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const StarNetToolError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no StarNetToolError";
    return StarNetToolError::Kind::failed;
}

}  // namespace

TEST_F(FreeTools, NothingStartsBeforeTheTermsAreAccepted) {
    const fs::path program = install(StarNetTool::starNet2, pathFolder);
    // Both sides meet the minimum of 512, so size cannot be the reason for a refusal. They differ,
    // so swapped sides would show.
    const ImageBuffer input = image(512, 520);
    try {
        runStarNet(input);
        ADD_FAILURE();
    } catch (const StarNetToolError& e) {
        EXPECT_EQ(e.kind(), StarNetToolError::Kind::termsNotAccepted);
        EXPECT_EQ(e.description(), "StarNet2's license terms are not accepted yet (" + (pathFolder / "LICENSE.txt").string() + ").");
    }
    EXPECT_EQ(StarNetTools::status(StarNetTool::starNet2, std::nullopt),
              StarNetTools::Status::termsNotAccepted(program.string()));
    // A record of another file that holds nothing does not help either.
    EXPECT_EQ(kindOf([&] { runStarNet(input, std::nullopt, LicenseAcceptances(dir / "other.json")); }),
              StarNetToolError::Kind::termsNotAccepted);
    // Two runs and a status query were made by now. Even the status query must stop at the terms,
    // without asking the program for its version.
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(fs::exists(work));

    accept(StarNetTool::starNet2, program);
    const auto stored = nlohmann::json::parse(test::readFile(dir / "accepted.json"));
    // The record holds 64 lower case hex digits, not the licence text itself.
    EXPECT_TRUE(std::regex_match(stored.at("starnet2").get<std::string>(), std::regex("[0-9a-f]{64}")));

    std::vector<std::string> log;
    const ImageBuffer result =
        StarNetTools::run(StarNetTool::starNet2, input, std::nullopt, work, std::nullopt,
                          [&](std::string_view line) { log.emplace_back(line); }, nullptr);
    ASSERT_EQ(result.width, 512);
    ASSERT_EQ(result.height, 520);
    // The fake program halves the samples. Values from 0.1 to 0.9 already lie in the unit range,
    // so no scaling shows in the result. A step of 997 checks about 800 of the 798720 samples.
    for (std::size_t i = 0; i < input.pixels.size(); i += 997) EXPECT_FLOAT_EQ(result.pixels[i], input.pixels[i] * 0.5f);
    EXPECT_EQ(log, (std::vector<std::string>{"StarNet2: " + program.string() + " (512x520 linear 32f)"}));
    // Two starts are enough: one asks what the program supports, the other does the work. No
    // separate version query is needed when the report is good.
    EXPECT_EQ(calls(), (std::vector<std::string>{"--machine-info", "--input"}));
    EXPECT_TRUE(fs::is_empty(work));  // the three work files are gone

    // A changed licence text needs a new acceptance.
    test::writeFile(pathFolder / "LICENSE.txt", "New terms.\n");
    // The record still holds the checksum of the earlier text, which no longer matches.
    EXPECT_EQ(kindOf([&] { runStarNet(input); }), StarNetToolError::Kind::termsNotAccepted);
}

TEST_F(FreeTools, AProgramWithoutItsLicenceTextNeverRuns) {
    install(StarNetTool::deepSNR, pathFolder, false);
    try {
        // At 600x600 the image is large enough, so the missing text is the one thing left to
        // object to.
        StarNetTools::run(StarNetTool::deepSNR, image(600, 600), std::nullopt, work, std::nullopt, nullptr, nullptr);
        ADD_FAILURE();
    } catch (const StarNetToolError& e) {
        EXPECT_EQ(e.description(), "DeepSNR's license text (LICENSE.txt) was not found with the program, so its terms "
                                   "cannot be shown. Install it again from www.starnetastro.com.");
    }
    EXPECT_TRUE(calls().empty());
}

TEST_F(FreeTools, StatusFollowsTheProgramsOwnReport) {
    const fs::path program = install(StarNetTool::starNet2, pathFolder);
    accept(StarNetTool::starNet2, program);
    using Status = StarNetTools::Status;
    // For the optional members, nullopt leaves the variable unset and the fake program uses its
    // default, while an empty string sets it to nothing. The first two rows depend on that
    // difference: 2.7 against an empty version.
    struct Case {
        std::string machineInfo;
        std::optional<std::string> version;
        std::optional<std::string> versionText;
        bool versionFails;
        Status expected;
    };
    const std::string p = program.string();
    // Only a readable report that names the needed feature gives `ready`; the version number does
    // not decide. That is why a program calling itself 3.0 beta is still too old when its report
    // fails. Without a report the version comes from the printed text: "version:  \t3.0 beta " is
    // trimmed to "3.0 beta", while a blank value, or a line with other words before the label,
    // gives none.
    const std::vector<Case> cases = {
        {"supported", std::nullopt, std::nullopt, false, Status::ready(p, "2.7")},
        {"supported", "", std::nullopt, false, Status::ready(p, "")},
        {"unsupported", "2.4", std::nullopt, false, Status::tooOld(p, "2.4")},
        {"badjson", "2.5", std::nullopt, false, Status::tooOld(p, "2.5")},
        {"failing", "2.5", std::nullopt, false, Status::tooOld(p, "2.5")},
        {"failing", std::nullopt, "starnet2 Version: 2.5\n", false, Status::tooOld(p, std::nullopt)},
        {"failing", std::nullopt, "banner\nversion:  \t3.0 beta \n\n", false, Status::tooOld(p, "3.0 beta")},
        {"failing", std::nullopt, "version:   \n", false, Status::tooOld(p, std::nullopt)},
        {"failing", std::nullopt, std::nullopt, true, Status::tooOld(p, std::nullopt)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The four variables are restored at the end of each pass, so no row sees the settings of
        // another.
        ScopedEnv mode("FAKE_STARNET_MACHINE_INFO", c.machineInfo);
        ScopedEnv version("FAKE_STARNET_VERSION", c.version);
        ScopedEnv text("FAKE_STARNET_VERSION_TEXT", c.versionText);
        ScopedEnv fails("FAKE_STARNET_VERSION_FAIL", c.versionFails ? std::optional<std::string>("1") : std::nullopt);
        EXPECT_EQ(StarNetTools::status(StarNetTool::starNet2, std::nullopt), c.expected) << i;
    }
    // The folder on PATH holds just the other tool, and that one must not be taken for this tool.
    EXPECT_EQ(StarNetTools::status(StarNetTool::deepSNR, std::nullopt), Status::notInstalled());
}

TEST_F(FreeTools, LocatesExplicitThenDownloadedThenSearchedPrograms) {
    const fs::path onPath = install(StarNetTool::starNet2, pathFolder);
    // Used here for the places where downloads belong; the copy below is put there by the fixture.
    const StarNetInstaller downloads(StarNetInstaller::standardRoot(), nullptr);
    EXPECT_EQ(StarNetTools::locate(StarNetTool::starNet2, std::nullopt, downloads), onPath);

    const fs::path downloaded = install(StarNetTool::starNet2, downloads.folder(StarNetTool::starNet2));
    EXPECT_EQ(downloaded, downloads.program(StarNetTool::starNet2));
    // Both copies exist now, and the downloaded one wins over PATH.
    EXPECT_EQ(StarNetTools::locate(StarNetTool::starNet2, std::nullopt, downloads), downloaded);
    // An explicit path wins over the downloaded copy as well.
    EXPECT_EQ(StarNetTools::locate(StarNetTool::starNet2, onPath.string(), downloads), onPath);

    // An explicit path that is not executable is the only candidate.
    test::writeFile(dir / "plain", "data");
    // The copies in the download folder and on PATH are still there, so an empty result shows that
    // a bad explicit path does not fall back to them.
    EXPECT_FALSE(StarNetTools::locate(StarNetTool::starNet2, (dir / "plain").string(), downloads));
    EXPECT_EQ(StarNetTools::status(StarNetTool::starNet2, (dir / "plain").string()), StarNetTools::Status::notInstalled());
    try {
        runStarNet(image(512, 512), (dir / "plain").string());
        ADD_FAILURE();
    } catch (const StarNetToolError& e) {
        EXPECT_EQ(e.description(), "StarNet2 not found. Download it in Settings, Tools, or install it from www.starnetastro.com.");
    }

    // Standard places come after PATH.
    StarNetTools::setStandardFolders(std::vector<fs::path>{dir / "standard"});
    // The places are worked out from the folder list alone; nothing is installed there yet.
    EXPECT_EQ(StarNetTools::standardLocations(StarNetTool::deepSNR), (std::vector<fs::path>{dir / "standard" / "deepsnr"}));
    const fs::path standard = install(StarNetTool::deepSNR, dir / "standard");
    EXPECT_EQ(StarNetTools::locate(StarNetTool::deepSNR, std::nullopt, downloads), standard);
}

TEST_F(FreeTools, RunChecksComeInOrderAndFailuresKeepTheWorkFiles) {
    const fs::path program = install(StarNetTool::starNet2, pathFolder);
    accept(StarNetTool::starNet2, program);
    const ImageBuffer input = image(512, 512);
    {
        ScopedEnv mode("FAKE_STARNET_MACHINE_INFO", "unsupported");
        ScopedEnv version("FAKE_STARNET_VERSION", "2.4");
        try {
            // This image is too small and the program too old. The error names the version, so
            // that check comes before the size check.
            runStarNet(image(100, 100));
            ADD_FAILURE();
        } catch (const StarNetToolError& e) {
            EXPECT_EQ(e.description(), "StarNet2 is too old. Version 2.4 is installed. Version 2.6 or newer is needed. "
                                       "Download it in Settings, Tools.");
        }
    }
    {
        ScopedEnv mode("FAKE_STARNET_MACHINE_INFO", "failing");
        ScopedEnv fails("FAKE_STARNET_VERSION_FAIL", "1");
        // Without a known version the sentence about the installed one is left out. The minimum
        // depends on the tool: 1.3 here, 2.6 above.
        EXPECT_EQ(std::string(StarNetToolError::tooOld(StarNetTool::deepSNR, std::nullopt).what()),
                  "DeepSNR is too old. Version 1.3 or newer is needed. Download it in Settings, Tools.");
        EXPECT_EQ(kindOf([&] { runStarNet(input); }), StarNetToolError::Kind::tooOld);
    }
    try {
        // One short side is enough for a refusal, although 511x4000 has far more pixels than
        // 512x512.
        runStarNet(image(511, 4000));
        ADD_FAILURE();
    } catch (const StarNetToolError& e) {
        EXPECT_EQ(e.description(), "StarNet2 needs an image of at least 512 px on each side; this one is 511x4000.");
    }
    // All refusals so far came before any work file was written.
    EXPECT_FALSE(fs::exists(work));

    {
        ScopedEnv exit("FAKE_STARNET_EXIT", "2");
        // The blank line is skipped and the last three lines are joined with spaces, so alpha is
        // missing from the message.
        ScopedEnv text("FAKE_STARNET_STDERR", "alpha\n\nbeta\ngamma\ndelta\n");
        try {
            runStarNet(input);
            ADD_FAILURE();
        } catch (const StarNetToolError& e) {
            EXPECT_EQ(e.description(), "StarNet2 failed: beta gamma delta");
        }
    }
    {
        // The program ends without an error but writes nothing, so its exit code alone must not
        // count as success.
        ScopedEnv other("FAKE_STARNET_NO_OUTPUT", "1");
        try {
            runStarNet(input);
            ADD_FAILURE();
        } catch (const StarNetToolError& e) {
            EXPECT_EQ(e.description(), "StarNet2 produced no output at " + (work / "starnet2-output.fits").string());
        }
        // The input and the log stay behind after a failure, so that the user can look into it.
        EXPECT_TRUE(fs::exists(work / "starnet2-input.fits"));
        EXPECT_TRUE(fs::exists(work / "starnet2-tool.log"));
    }
    {
        // The output is one row short, 512x511. Its size has to be compared with the input before
        // the result is handed on.
        ScopedEnv wrong("FAKE_STARNET_WRONG_SIZE", "1");
        try {
            runStarNet(input);
            ADD_FAILURE();
        } catch (const StarNetToolError& e) {
            EXPECT_EQ(e.description(), "StarNet2 failed: output size 512x511 != input");
        }
    }
    {
        // The callback asks for cancellation from its first call, while the program would take
        // five seconds. Cancellation has its own exception type and is not reported as a tool
        // failure.
        ScopedEnv slow("FAKE_STARNET_DELAY_MS", "5000");
        EXPECT_THROW(StarNetTools::run(StarNetTool::starNet2, input, std::nullopt, work, std::nullopt, nullptr,
                                       [] { return true; }),
                     CancellationError);
    }
    // The next run replaces what the failed ones left.
    EXPECT_NO_THROW(runStarNet(input));
    for (const char* name : {"starnet2-input.fits", "starnet2-output.fits", "starnet2-tool.log"})
        EXPECT_FALSE(fs::exists(work / name)) << name;
}

TEST_F(FreeTools, ImagesAreScaledIntoUnitRangeAndBack) {
    const fs::path program = install(StarNetTool::starNet2, pathFolder);
    accept(StarNetTool::starNet2, program);
    // One range reaches below 0, one above 1 and one does both.
    for (const auto& [lo, hi] : std::vector<std::pair<float, float>>{{-0.5f, 0.25f}, {0.2f, 3.0f}, {-2.0f, 5.0f}}) {
        const ImageBuffer input = image(512, 512, lo, hi);
        const UnitRange range = UnitRange::of(input);
        const ImageBuffer result = runStarNet(input);  // the stand-in refuses values outside 0…1
        for (std::size_t i = 0; i < input.pixels.size(); i += 4099) {
            const float v = input.pixels[i];
            // The halving happens in the scaled values, so the offset is not halved. For -2 to 5
            // the lower bound is -2 and the span 7: a sample of 1.5 becomes 0.5, is halved to 0.25
            // and returns as 0.25 * 7 - 2 = -0.25.
            EXPECT_NEAR(result.pixels[i], ((v - range.lower) / range.span) * 0.5f * range.span + range.lower, 1e-5f);
        }
    }
}

TEST_F(FreeTools, PipelineStepsUseTheRun) {
    // Both tools share one folder and so one LICENSE.txt. The second install writes the same text
    // again, which keeps the first acceptance valid.
    for (auto tool : allStarNetTools) accept(tool, install(tool, pathFolder));
    const ImageBuffer input = image(512, 512);
    auto [starless, stars] = StarNetSeparator{}.separate(input, work, nullptr, nullptr);
    EXPECT_FLOAT_EQ(starless.pixels[100], input.pixels[100] * 0.5f);
    // The star layer is what the separation took away: input minus starless.
    EXPECT_FLOAT_EQ(stars.pixels[100], input.pixels[100] - starless.pixels[100]);
    const ImageBuffer denoised = DeepSNRDenoiser{}.denoise(input, 0.5, work, nullptr, nullptr);
    // At strength 0.5 half the input is mixed with half the output. The output is 0.5 of the
    // input, so 0.5 + 0.5 * 0.5 = 0.75 remains.
    EXPECT_FLOAT_EQ(denoised.pixels[100], input.pixels[100] * 0.75f);
}

TEST(UnitRange, MatchesTheExamples) {
    struct Case {
        std::vector<float> values;
        float lower, span;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The lower bound is the smallest finite value, but at most 0; the span reaches from there to
    // the largest one, but is at least 1. So -0.5 to 0.25 covers just 0.75 and still gets a span
    // of 1. NaN and infinity are left out, and an image with no finite value gets 0 and 1.
    const std::vector<Case> cases = {
        {{0.2f, 3.0f, 1.0f}, 0.0f, 3.0f},
        {{-0.5f, 0.25f, 0.0f}, -0.5f, 1.0f},
        {{0.1f, 0.9f, 0.5f}, 0.0f, 1.0f},
        {{nan, 2.0f, -inf}, 0.0f, 2.0f},
        {{nan, nan, nan}, 0.0f, 1.0f},
    };
    for (const auto& c : cases) {
        const ImageBuffer img(1, 1, c.values);
        const UnitRange range = UnitRange::of(img);
        EXPECT_EQ(range, (UnitRange{c.lower, c.span}));
        const ImageBuffer back = range.undone(range.applied(img));
        // Scaling there and back must return the finite samples. The others are skipped, as NaN
        // compares equal to nothing.
        for (std::size_t i = 0; i < 3; ++i)
            if (std::isfinite(c.values[i])) {
                EXPECT_NEAR(back.pixels[i], c.values[i], 1e-6f);
            }
    }
    // An image without samples gets the default range, not an error.
    EXPECT_EQ(UnitRange::of(ImageBuffer()), UnitRange{});
    const ImageBuffer shifted = UnitRange{-0.5f, 1.0f}.applied(ImageBuffer(1, 1, {-0.5f, 0.25f, 0.0f}));
    EXPECT_EQ(shifted.pixels, (std::vector<float>{0.0f, 0.75f, 0.5f}));
}

TEST(DeepSNRBlend, MixesByStrength) {
    const ImageBuffer input(1, 1, {0.4f, 0.4f, 0.4f});
    const ImageBuffer output(1, 1, {0.2f, 0.2f, 0.2f});
    // 0.75 * 0.4 + 0.25 * 0.2 = 0.35.
    EXPECT_NEAR(DeepSNRDenoiser::blend(input, output, 0.25).pixels[0], 0.35f, 1e-7f);
    EXPECT_EQ(DeepSNRDenoiser::blend(input, output, 1.5), output);
    // A strength this close to 1 must give the output exactly, with no rounding from a blend.
    EXPECT_EQ(DeepSNRDenoiser::blend(input, output, 1.0 - 1e-12), output);
    EXPECT_EQ(DeepSNRDenoiser::blend(input, output, -1).pixels, input.pixels);
    // NaN counts as strength 0, so it cannot spread into the pixels.
    EXPECT_EQ(DeepSNRDenoiser::blend(input, output, std::nan("")).pixels, input.pixels);
    EXPECT_EQ(DeepSNRDenoiser::blend(ImageBuffer(), ImageBuffer(), 0.5), ImageBuffer());
    // Images of different sizes are refused, while two empty ones, as above, are a valid pair.
    EXPECT_THROW(DeepSNRDenoiser::blend(input, ImageBuffer(2, 1), 0.5), PreconditionError);
}

TEST(StarNetMachineInfo, DecodesOnlyWellFormedDocuments) {
    using StarNetTools::Info;
    // Unknown members such as "x" are ignored, so a report may carry more than is read here.
    EXPECT_EQ(StarNetTools::parseInfo(R"({"version":"2.7","features":{"linear_mtf":{"supported":true}},"x":[1]})"),
              (Info{"2.7", true}));
    EXPECT_EQ(StarNetTools::parseInfo(R"({"version":"2.7","features":{"linear_mtf":{"supported":false}}})"),
              (Info{"2.7", false}));
    // A missing feature, or a missing "features" member as in the next check, means unsupported
    // and is no error.
    EXPECT_EQ(StarNetTools::parseInfo(R"({"version":"2.5","features":{}})"), (Info{"2.5", false}));
    EXPECT_EQ(StarNetTools::parseInfo(R"({"version":""})"), (Info{"", false}));
    // A member that is present must have the right shape: the version must exist and be a string,
    // "features" an object, and "supported" a real true or false. Syntax errors and wrong types
    // share the base class that is expected here.
    for (const char* bad : {R"({"features":{"linear_mtf":{"supported":true}}})", R"({"version":2.7})",
                            R"({"version":"2","features":{"linear_mtf":{}}})",
                            R"({"version":"2","features":{"linear_mtf":{"supported":"yes"}}})",
                            R"({"version":"2","features":[]})", R"(["2.7"])", "version: 2.7"})
        EXPECT_THROW(StarNetTools::parseInfo(bad), nlohmann::json::exception) << bad;
}
