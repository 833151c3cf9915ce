// A recipe's copied command line, read back by the program's own scanner and
// checks, gives the recipe again, with values outside an option's range at the
// nearest end of that range.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/CommandLine.hpp"
#include "cli/StackSettings.hpp"
#include "core/develop/Recipe.hpp"
#include "core/tools/ToolSelection.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

/// The command's words after the program name, split by /bin/sh exactly as a shell would.
std::vector<std::string> shellWords(const std::string& command) {
    // The name is matched at the start of the command and then cut off, so the rest, from the
    // space on, becomes the arguments of printf.
    const std::string program = "velnor-stack";
    EXPECT_EQ(command.rfind(program, 0), 0u) << command;
    // printf repeats its format for each argument, so each word comes out followed by a zero byte.
    // No shell word can contain that byte, so spaces, quotes and line breaks inside a word stay
    // part of it.
    const std::string script = "printf '%s\\0'" + command.substr(program.size());
    FILE* pipe = ::popen(script.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    // The count is passed to append because the output holds zero bytes, at which a plain C string
    // would end.
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0);
    std::vector<std::string> words;
    std::size_t start = 0;
    // `start` is the first byte of the current word. For "a\0bc\0" the word "a" is cut at i = 1
    // and `start` becomes 2, then "bc" is cut at i = 4. An empty argument gives an empty word
    // instead of vanishing.
    for (std::size_t i = 0; i < output.size(); ++i)
        if (output[i] == '\0') words.push_back(output.substr(start, i - start)), start = i + 1;
    return words;
}

struct Replay {
    const char* label;
    std::function<void(Recipe&)> recipe;     // the recipe copied
    // Applied to a copy of the copied recipe, so a row names just the fields that come back
    // changed.
    std::function<void(Recipe&)> replayed;   // what differs in the recipe read back (nothing when empty)
    ToolSelection tools = ToolSelection(StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator,
                                        std::nullopt, std::nullopt, std::nullopt);
};

// Each row makes a recipe, turns it into a command with cliCommand, splits that with shellWords,
// feeds the words to scan and check, and compares the recipe the settings then give with the
// expected one.
TEST(RecipeReplay, TheCopiedCommandLineAlwaysReplays) {
    test::TempDir dir("velnor-replay");
    // The space and the apostrophe in the name make the replay fail unless the command quotes its
    // paths for the shell.
    const fs::path master = dir / "M42 night's.tiff";
    test::writeFile(master, "not read by the scan");
    const fs::path out = dir / "M42-render.tiff";
    const ToolSelection freeTools(StarRemovalEngine::starNet2, DenoiseEngine::deepSNR, std::nullopt, std::nullopt,
                                  std::nullopt);

    const std::vector<Replay> table = {
        {"the default recipe", [](Recipe&) {}, {}},
        {"values inside their ranges",
         [](Recipe& r) {
             r.stretchMode = StretchMode::ghs;
             r.skyTarget = 0.2;
             r.colorGrip = 0.5;
             r.balanceTrimRed = 1.25;
             r.balanceTrimBlue = 0.8;
             r.shadowTintRed = -2.5;
             r.shadowTintBlue = 1.5;
             r.removeGreen = 0.3;
             r.saturation = 0.4;
             r.blackLevel = 0.05;
             r.floorLift = 0.1;
             r.contrast = 1.3;
             r.dustContrast = 0.2;
             r.sensor = "imx662";
             r.denoiseStrength = 0.9;
             r.sharpenAmount = 0.5;
             r.ringRepair = false;
             r.liftDarkFill = false;
             r.rotation = QuarterTurn::counterclockwise;
             r.crop = CropRect{10, 20, 300, 200};
             r.removeGradient = true;
             r.skyMaskByHand = true;
             // One sample of each of two kinds, so that the kind has to survive the command line
             // along with the position.
             r.skySamples = {SkySample{120, 340, SkySample::Kind::object}, SkySample{5, 6, SkySample::Kind::sky}};
             r.defringe = true;
             r.dehalo = true;
             r.smoothColorRadius = 3;
         },
         {}},
        {"stars apart with the free engines",
         [](Recipe& r) {
             r.starless = true;
             r.palette = Palette::hubble;
             r.oiiiStrength = 2.5;
             r.starStretch = 0.3;
             r.starRendering = StarRendering::layer;
             r.starDefinition = 3;
             r.denoiseStrength = 0.4;
         },
         {}, freeTools},
        {"sharpening and denoising beyond the tools' ranges",
         [](Recipe& r) {
             // With the default tools, sharpening comes back as 0.7 and denoising as 1.0, so the
             // two upper ends differ.
             r.sharpenAmount = 0.9;
             r.denoiseStrength = 1.5;
         },
         [](Recipe& r) {
             r.sharpenAmount = 0.7;
             r.denoiseStrength = 1.0;
         }},
        {"slider values beyond their ranges",
         [](Recipe& r) {
             r.contrast = 3.0;
             r.colorGrip = -0.5;
             // The two trims go out at opposite ends: 9 comes back as 4 and 0.1 as 0.25. The
             // shadow tints do the same at -10 and 10.
             r.balanceTrimRed = 9;
             r.balanceTrimBlue = 0.1;
             r.shadowTintRed = -40;
             r.shadowTintBlue = 40;
             r.removeGreen = 2;
             r.saturation = 1.5;
             r.blackLevel = 0.9;
             r.floorLift = 0.5;
             r.dustContrast = -1;
             r.starStretch = 5;
             r.smoothColorRadius = 500;
         },
         [](Recipe& r) {
             r.contrast = 2.0;
             r.colorGrip = 0;
             r.balanceTrimRed = 4;
             r.balanceTrimBlue = 0.25;
             r.shadowTintRed = -10;
             r.shadowTintBlue = 10;
             r.removeGreen = 1;
             r.saturation = 1;
             r.blackLevel = 0.5;
             r.floorLift = 0.3;
             r.dustContrast = 0;
             r.starStretch = 2;
             r.smoothColorRadius = 64;
         }},
        {"star values beyond their ranges",
         [](Recipe& r) {
             r.starless = true;
             r.palette = Palette::hubble;
             r.oiiiStrength = 7;
             r.starRendering = StarRendering::layer;
             // The upper end of the star stretch depends on the other settings: 1.5 comes back as
             // 1 here, while the row above, without starless or the star layer, brings 5 back as
             // 2.
             r.starStretch = 1.5;
             r.starDefinition = 40;
         },
         [](Recipe& r) {
             r.oiiiStrength = 3;
             r.starStretch = 1;
             r.starDefinition = 10;
         }},
        {"a sensor the weights table does not know, and a radius below 0",
         [](Recipe& r) {
             r.sensor = "IMX662 mono";
             r.smoothColorRadius = -4;
         },
         [](Recipe& r) {
             // An unknown sensor name comes back as the default one, taken from a fresh Recipe so
             // that the row holds if the default changes.
             r.sensor = Recipe().sensor;
             r.smoothColorRadius = 0;
         }},
    };

    for (const Replay& row : table) {
        Recipe recipe;
        row.recipe(recipe);
        Recipe expected = recipe;
        if (row.replayed) row.replayed(expected);
        const std::string command = recipe.cliCommand(master.string(), out.string(), row.tools);

        // Fresh settings for each row, so that no option scanned for an earlier row leaks into
        // this one.
        StackSettings settings;
        try {
            // A wrong scan result ends the whole test, because ASSERT returns from it, whereas a
            // CommandLineError is recorded and the next row still runs.
            ASSERT_EQ(CommandLine::scan(shellWords(command), settings, {}), CommandLine::Scan::run) << row.label;
            CommandLine::check(settings, [](std::string_view) {});
        } catch (const CommandLineError& e) {
            ADD_FAILURE() << row.label << ": " << e.what() << "\n" << command;
            continue;
        }
        EXPECT_TRUE(settings.restretch) << row.label;
        EXPECT_EQ(settings.inputs, std::vector<fs::path>{master}) << row.label;
        EXPECT_EQ(fs::path(settings.outPath), out) << row.label;
        EXPECT_EQ(settings.tools.starRemoval, row.tools.starRemoval) << row.label;
        const Recipe replayed = settings.currentRecipe();
        EXPECT_EQ(replayed, expected) << row.label << "\n" << command << "\n"
                                      << replayed.jsonText() << "\nexpected\n" << expected.jsonText();
    }
}

}  // namespace
}  // namespace velnor
