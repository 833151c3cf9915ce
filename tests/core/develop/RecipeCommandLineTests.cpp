/*
 * Checks the shell command that reproduces a render from a recipe: its fixed beginning and end,
 * the options between them, and the spelling of numbers and paths. Apart from the stretch and sky
 * target, a default recipe adds no options, and a setting is left out when another makes it void.
 * One case hands the command to a real shell and reads back the words it sees. The last follows
 * the command into the recipe file and reads the recipe back.
 */
#include "core/develop/RecipeCommandLine.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/develop/Recipe.hpp"
#include "core/tools/ToolSelection.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

ToolSelection defaultTools() {
    return ToolSelection(StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator, std::nullopt, std::nullopt,
                         std::nullopt);
}
// Unlike the default engines, these are named in the command, though not while the recipe gives
// them nothing to do.
ToolSelection freeTools() {
    return ToolSelection(StarRemovalEngine::starNet2, DenoiseEngine::deepSNR, std::nullopt, std::nullopt, std::nullopt);
}

/// The words between the opening seven and the closing "--out <path>".
std::string options(const Recipe& r, const ToolSelection& tools = defaultTools()) {
    // The recipe must keep the contrast stretch and a sky target of 0.15, or this beginning no
    // longer matches. What remains after cutting is either empty or starts with a space.
    const std::string head = "velnor-stack /m.tiff --restretch --stretch contrast --sky-target 0.15";
    const std::string tail = " --out /o.tiff";
    std::string command = r.cliCommand("/m.tiff", "/o.tiff", tools);
    EXPECT_EQ(command.rfind(head, 0), 0u) << command;
    EXPECT_EQ(command.substr(command.size() - tail.size()), tail) << command;
    return command.substr(head.size(), command.size() - head.size() - tail.size());
}

/// Runs the command through /bin/sh with a NUL-separated printf in place of the program, and returns the words.
std::vector<std::string> wordsAsTheShellSeesThem(const std::string& command, const std::filesystem::path& dir) {
    const std::string program = "velnor-stack";
    EXPECT_EQ(command.rfind(program, 0), 0u);
    // The shell's printf reuses its format for each argument and ends each with a NUL, which
    // cannot occur inside an argument, so spaces and newlines in a word stay unambiguous. The cd
    // comes first so that a file created by a stray command lands in the test's own folder.
    const std::string script = "cd '" + dir.string() + "' && printf '%s\\0'" + command.substr(program.size());
    FILE* pipe = ::popen(script.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0);
    std::vector<std::string> words;
    std::size_t start = 0;
    // The comma operator puts both the cut and the move of start under the same if. An empty
    // argument still yields a word, because two NULs then stand side by side.
    for (std::size_t i = 0; i < output.size(); ++i)
        if (output[i] == '\0') words.push_back(output.substr(start, i - start)), start = i + 1;
    return words;
}

TEST(RecipeCommandLine, DefaultRecipeGoldenText) {
    EXPECT_EQ(Recipe().cliCommand("/data/M42.tiff", "/data/M42-render.tiff", defaultTools()),
              "velnor-stack /data/M42.tiff --restretch --stretch contrast --sky-target 0.15 --out /data/M42-render.tiff");
}

TEST(RecipeCommandLine, NumberWords) {
    // Whole numbers keep a decimal, 1 as 1.0. Below 0.0001 an exponent of at least two digits
    // takes over: 0.00005 gives 5e-05 while 0.0001 stays. The sum 0.1 + 0.2 needs its 17 digits to
    // read back as the same double.
    const std::pair<double, const char*> cases[] = {
        {0.15, "0.15"}, {1, "1.0"}, {2.5, "2.5"}, {-3, "-3.0"}, {0.00005, "5e-05"}, {0, "0.0"},
        {0.0001, "0.0001"}, {0.1 + 0.2, "0.30000000000000004"}, {-1.5e-7, "-1.5e-07"}, {123456.75, "123456.75"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(RecipeCommandLine::number(value), text);
}

TEST(RecipeCommandLine, QuotingOfPaths) {
    // Letters outside ASCII and marks such as + = : , @ need no quotes. A space, newline, $ or
    // leading ~ brings single quotes, in which a quote has to close the string, add an escaped
    // quote and open it again. An empty path becomes '' so that it still counts as a word, and a
    // byte that is not valid UTF-8 is quoted too.
    const std::pair<const char*, const char*> cases[] = {
        {"/data/M42.tiff", "/data/M42.tiff"},
        {"/Volumes/Data/M42 night.tiff", "'/Volumes/Data/M42 night.tiff'"},
        {"/data/it's.tiff", "'/data/it'\\''s.tiff'"},
        {"/data/Ångström/M42.tiff", "/data/Ångström/M42.tiff"},
        {"/data/天体/M42_v2+x=y:z,a@b.tiff", "/data/天体/M42_v2+x=y:z,a@b.tiff"},
        {"", "''"},
        {"$HOME", "'$HOME'"},
        {"a\nb", "'a\nb'"},
        {"~/x", "'~/x'"},
        {"\xff.tiff", "'\xff.tiff'"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(RecipeCommandLine::quoted(text), expected) << text;
}

TEST(RecipeCommandLine, OptionGroups) {
    struct Case {
        const char* name;
        std::function<void(Recipe&)> change;
        const char* expected;
        bool freeEngines = false;
    };
    // Dependent settings drop out with what they depend on: a palette needs the separated stars,
    // samples need the gradient removal, and star definition gives way to sharpening. A denoise
    // strength of 0 is still written, since it was set, but its engine is not named.
    const Case cases[] = {
        {"hubble without stars", [](Recipe& r) { r.palette = Palette::hubble, r.oiiiStrength = 2; }, ""},
        {"hubble default strength", [](Recipe& r) { r.palette = Palette::hubble, r.starless = true; },
         " --palette hubble --starless"},
        {"hubble strength", [](Recipe& r) { r.palette = Palette::hubble, r.starless = true, r.oiiiStrength = 2; },
         " --palette hubble --oiii-strength 2.0 --starless"},
        {"sharpen beats definition", [](Recipe& r) { r.starDefinition = 3, r.sharpenAmount = 0.5; }, " --sharpen 0.5"},
        {"definition", [](Recipe& r) { r.starDefinition = 3; }, " --star-definition 3"},
        {"denoise zero deepsnr", [](Recipe& r) { r.denoiseStrength = 0; }, " --denoise 0.0", true},
        {"denoise deepsnr", [](Recipe& r) { r.denoiseStrength = 0.9; }, " --denoise 0.9 --denoise-engine deepsnr", true},
        {"denoise nxt", [](Recipe& r) { r.denoiseStrength = 0.9; }, " --denoise 0.9"},
        {"samples without gradient", [](Recipe& r) { r.skySamples = {{120, 340, SkySample::Kind::object}}; }, ""},
        {"samples with gradient",
         [](Recipe& r) {
             r.removeGradient = true, r.skyMaskByHand = true;
             r.skySamples = {{120, 340, SkySample::Kind::object}, {-1, 5, SkySample::Kind::sky}};
         },
         " --remove-gradient --sky-by-hand --sky-sample 120,340,object --sky-sample -1,5,sky"},
        {"rotation and crop", [](Recipe& r) { r.rotation = QuarterTurn::counterclockwise, r.crop = CropRect{10, 20, 300, 200}; },
         " --rotate 270 --crop 10,20,300,200"},
        {"starnet without stars", [](Recipe&) {}, "", true},
        {"starnet with stars", [](Recipe& r) { r.starless = true; }, " --starless --star-engine starnet2", true},
        {"layer rendering", [](Recipe& r) { r.starRendering = StarRendering::layer, r.starStretch = 0.6; },
         " --star-stretch 0.6 --star-rendering layer"},
        {"everything in order",
         [](Recipe& r) {
             // The strengths are doubles and show a decimal, as in -2.0, while the smoothing
             // radius shows as a plain 4.
             r.colorGrip = 0.5, r.balanceTrimRed = 1.2, r.balanceTrimBlue = 0.9, r.shadowTintRed = -2, r.shadowTintBlue = 3;
             r.removeGreen = 0.4, r.saturation = 0.3, r.blackLevel = 0.05, r.floorLift = 0.02, r.contrast = 1.5;
             r.dustContrast = 0.25, r.sensor = "a7iv", r.ringRepair = false, r.liftDarkFill = false;
             r.defringe = true, r.dehalo = true, r.smoothColorRadius = 4;
         },
         " --color-grip 0.5 --balance-red 1.2 --balance-blue 0.9 --shadow-tint-red -2.0 --shadow-tint-blue 3.0"
         " --remove-green 0.4 --saturation 0.3 --black-level 0.05 --floor-lift 0.02 --contrast 1.5"
         " --dust-contrast 0.25 --sensor a7iv --no-ring-repair --no-fill-lift --defringe --dehalo --smooth-color 4"},
    };
    for (const Case& c : cases) {
        Recipe r;
        c.change(r);
        EXPECT_EQ(options(r, c.freeEngines ? freeTools() : defaultTools()), c.expected) << c.name;
    }
}

TEST(RecipeCommandLine, ShellSeesEachValueAsOneWordAndRunsNothingElse) {
    test::TempDir dir;
    Recipe r;
    // Combines a closing quote, command substitution in both spellings, a backslash, a newline and
    // a glob star. Each touch names its own file, which would tell where quoting failed.
    r.sensor = "x'; touch pwned; echo '$(touch pwned2)`touch pwned3` \"q\" \\ \n*";
    // Unlike the sensor, both paths do appear in the command, so they are what puts the quoting to
    // the test here.
    const std::string master = dir.path().string() + "/it's a $(touch pwned4).tiff";
    const std::string out = "/tmp/out;touch pwned5";
    const auto words = wordsAsTheShellSeesThem(r.cliCommand(master, out, defaultTools()), dir.path());
    // A sensor the weights table does not know weighs like the default, so the copied line leaves it out.
    const std::vector<std::string> expected = {master, "--restretch", "--stretch", "contrast", "--sky-target", "0.15",
                                               "--out", out};
    EXPECT_EQ(words, expected);
    for (const char* name : {"pwned", "pwned2", "pwned3", "pwned4", "pwned5"})
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
}

TEST(RecipeCommandLine, WrittenFileEmbedsTheCommandAndReadsBack) {
    test::TempDir dir;
    Recipe r;
    r.saturation = 0.5;
    const auto file = dir / "M42.recipe.json";
    // The output name replaces a .tiff ending or is appended to a bare name, so both masters lead
    // to M42-render.tiff. The second pass also writes over the file left by the first.
    for (const char* master : {"/data/M42", "/data/M42.tiff"}) {
        r.write(file, master, defaultTools());
        const auto json = nlohmann::json::parse(test::readFile(file));
        EXPECT_EQ(json["cliCommand"], std::string("velnor-stack ") + master +
                                          " --restretch --stretch contrast --sky-target 0.15 --saturation 0.5 --out "
                                          "/data/M42-render.tiff");
        EXPECT_EQ(Recipe::read(file), r);
    }
}

}  // namespace
}  // namespace velnor
