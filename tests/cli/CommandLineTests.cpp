/*
 * Feeds argument lists to the command line code and compares the settings, messages and paths that
 * come out, without starting the program. Most tests take the same path: a scan turns the
 * arguments into a StackSettings, then one of the checks looks at those settings and the files on
 * disk and throws CommandLineError for what it refuses. Small helpers turn such a throw into its
 * text and a normal return into "(no failure)", so accepted and refused cases can share a table.
 * Values that depend on several options, such as the default sky target, are read after the check
 * has run. Tests that need files make them in a temporary folder.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "cli/CommandLine.hpp"
#include "cli/StackSettings.hpp"
#include "core/develop/Recipe.hpp"
#include "core/develop/RecipeFile.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/TIFFWriter.hpp"
#include "core/project/ProjectPackage.hpp"
#include "core/tools/StarNetTools.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

// Scans into settings that start from their defaults. Warnings arrive as views and are copied into
// strings to outlast the callback; with a null list they are dropped. A CommandLineError passes
// through to the caller.
StackSettings scanned(const std::vector<std::string>& args, std::vector<std::string>* warnings = nullptr) {
    StackSettings settings;
    CommandLine::scan(args, settings, [warnings](std::string_view line) {
        if (warnings) warnings->emplace_back(line);
    });
    return settings;
}

// Catches CommandLineError alone, so an exception of another type still fails the test instead of
// passing for a message. The text is copied into the returned string before the error object goes
// away.
std::string scanFailure(const std::vector<std::string>& args) {
    try {
        scanned(args);
    } catch (const CommandLineError& error) {
        return error.what();
    }
    return "(no failure)";
}

TEST(CommandLineNumbers, ReadsWholeArgumentsOnly) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    // One character too many, even a space at either end, refuses the whole argument. "0x1p2" is
    // hexadecimal with a binary exponent, 1 x 2^2 = 4. "1e999" is past the range of a double and
    // reads as infinity instead of being refused, so an option that needs a finite number has to
    // test for that itself.
    const std::vector<Case> cases{
        {"3", 3.0},          {"-2.5", -2.5},    {"+1e2", 100.0},  {".5", 0.5},   {"0x1p2", 4.0},
        {"1e999", INFINITY}, {"INF", INFINITY}, {"-Infinity", -INFINITY},          {"", std::nullopt},
        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1,5", std::nullopt}, {"x", std::nullopt},
        {"--1", std::nullopt}, {"+-1", std::nullopt}, {"1e", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CommandLine::number(c.text), c.value);
    }
    // NaN is not equal to itself, so it cannot sit in the table above, which compares with
    // EXPECT_EQ.
    const auto nan = CommandLine::number("nan");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(CommandLineNumbers, ReadsIntegersAndPrintsMessageNumbers) {
    EXPECT_EQ(CommandLine::integer("+90"), 90);
    EXPECT_EQ(CommandLine::integer("-90"), -90);
    // The largest 64-bit value is read exactly; one more, in the list below, is refused and
    // neither wraps nor is clamped.
    EXPECT_EQ(CommandLine::integer("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    // Hexadecimal and exponent forms are refused here, although the reader of decimal numbers
    // takes such forms.
    for (const char* bad : {"", "+", "9223372036854775808", "1.0", " 1", "+-1", "0x10", "1e2"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(CommandLine::integer(bad));
    }
    // Whole values keep a ".0", and other values get as many digits as it takes to read back the
    // same double, which is why 0.1 + 0.2 shows seventeen decimals.
    EXPECT_EQ(CommandLine::messageNumber(0.25), "0.25");
    EXPECT_EQ(CommandLine::messageNumber(4), "4.0");
    EXPECT_EQ(CommandLine::messageNumber(10), "10.0");
    EXPECT_EQ(CommandLine::messageNumber(0.1 + 0.2), "0.30000000000000004");
}

// The name also becomes part of the test's name, with other characters turned into underscores, so
// two names must still differ after that. The function makes its own assertions on the scanned
// settings.
struct ScanCase {
    std::string name;
    std::vector<std::string> args;
    std::function<void(const StackSettings&)> expect;
};

class CommandLineScan : public testing::TestWithParam<ScanCase> {};

// Runs the scan without the checks that follow it in real use, so the cases can name frames that
// do not exist.
TEST_P(CommandLineScan, SetsTheSettings) {
    const auto& c = GetParam();
    GetParam().expect(scanned(c.args));
}

// Relative inputs are expected as absolute paths under the working folder. It is read once, when
// the test program starts, so a test that changed the folder would upset these cases. Being at
// namespace scope, it can be used by the lambdas below without a capture.
const fs::path cwd = fs::current_path();

// Lets Recipe work out the red and blue trims from temperature and tint, so the expected values
// follow its formula instead of being copied here as numbers.
Recipe trims(double temperature, double tint) {
    Recipe recipe;
    recipe.setTemperature(temperature);
    recipe.setTint(tint);
    return recipe;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineScan,
    testing::ValuesIn(std::vector<ScanCase>{
        {"defaults", {}, [](const StackSettings& s) {
             // An empty argument list is no failure at this stage; the need for two frames is
             // raised later, by the check.
             EXPECT_EQ(s.outPath, "master.tiff");
             EXPECT_EQ(s.kappa, 3.0);
             EXPECT_EQ(s.autoCropFrac, 0.7);
             EXPECT_TRUE(s.autoCrop);
             EXPECT_EQ(s.currentRecipe(), Recipe());
         }},
        {"denoise takes a number in range", {"--denoise", "0.5", "f.fits"}, [](const StackSettings& s) {
             // The word after --denoise is taken as its strength when it is a number in range. The
             // next two cases show what happens otherwise.
             EXPECT_EQ(s.denoiseStrength, 0.5);
             EXPECT_EQ(s.inputs, std::vector<fs::path>{cwd / "f.fits"});
         }},
        {"denoise leaves a frame alone", {"--denoise", "f.fits"}, [](const StackSettings& s) {
             // "f.fits" is no number, so the strength becomes 0.9 and the word stays in the list
             // as a frame.
             EXPECT_EQ(s.denoiseStrength, 0.9);
             EXPECT_EQ(s.inputs, std::vector<fs::path>{cwd / "f.fits"});
         }},
        {"denoise out of range is an input", {"--denoise", "2"}, [](const StackSettings& s) {
             // 2 is a number but out of range, so it is treated as a file name and raises no
             // error.
             EXPECT_EQ(s.denoiseStrength, 0.9);
             EXPECT_EQ(s.inputs, std::vector<fs::path>{cwd / "2"});
         }},
        {"sharpen without a value", {"--sharpen"}, [](const StackSettings& s) { EXPECT_EQ(s.sharpenAmount, 0.5); }},
        {"no-sharpen lifts sharpen", {"--sharpen", "0.2", "--no-sharpen"},
         [](const StackSettings& s) { EXPECT_FALSE(s.sharpenAmount); }},
        {"auto-crop below range", {"--auto-crop", "0.4"}, [](const StackSettings& s) {
             // The same rule as for --denoise: 0.4 is too low to be a fraction for this option, so
             // 0.7 stays and "0.4" becomes an input. The next case shows that 0.5 is accepted.
             EXPECT_EQ(s.autoCropFrac, 0.7);
             EXPECT_EQ(s.inputs, std::vector<fs::path>{cwd / "0.4"});
         }},
        {"auto-crop in range", {"--no-auto-crop", "--auto-crop", "0.5"}, [](const StackSettings& s) {
             // The later option wins, so --auto-crop undoes the --no-auto-crop before it.
             EXPECT_TRUE(s.autoCrop);
             EXPECT_EQ(s.autoCropFrac, 0.5);
         }},
        {"crop drops unreadable parts", {"--crop", "10,x,20,300,200"}, [](const StackSettings& s) {
             // The x is dropped first and the parts are counted afterwards: 10, 20, 300 and 200
             // remain and make a rectangle. Five readable numbers are refused, as the failure
             // table shows.
             EXPECT_EQ(s.cropRect, (CropRect{10, 20, 300, 200}));
             EXPECT_EQ(s.currentRecipe().crop, (CropRect{10, 20, 300, 200}));
         }},
        {"stretch is lowercased", {"--stretch", "GHS"}, [](const StackSettings& s) {
             EXPECT_EQ(s.stretchMode, StretchMode::ghs);
             // The mode by itself could not tell a requested contrast from the default contrast.
             // That difference matters with --starless, which gives ghs unless a mode was asked
             // for.
             EXPECT_TRUE(s.stretchModeSet);
         }},
        {"sensor is stored lowercased", {"--sensor", "A7III"},
         [](const StackSettings& s) { EXPECT_EQ(s.currentRecipe().sensor, "a7iii"); }},
        {"temperature and tint combine", {"--temperature", "2", "--tint", "0.5"}, [](const StackSettings& s) {
             // Two separate options must give the same trims as one recipe with both values set,
             // so the second may not discard what the first did.
             const Recipe expected = trims(2, 0.5);
             EXPECT_EQ(s.balanceTrimRed, expected.balanceTrimRed);
             EXPECT_EQ(s.balanceTrimBlue, expected.balanceTrimBlue);
         }},
        {"balance-blue after temperature", {"--temperature", "2", "--balance-blue", "4.0"},
         [](const StackSettings& s) {
             // Tint 1 is neutral, so red is still the trim that temperature 2 gives, while the
             // later --balance-blue replaces the blue one. 4.0 is the upper end of its range and
             // is accepted.
             EXPECT_EQ(s.balanceTrimRed, trims(2, 1).balanceTrimRed);
             EXPECT_EQ(s.balanceTrimBlue, 4.0);
         }},
        {"values may begin with a dash", {"--shadow-tint-red", "-5", "--out", "--kappa"},
         [](const StackSettings& s) {
             // An option that needs a value takes the next word whatever it starts with. Here
             // --out takes "--kappa" as its path, so kappa keeps its default and no missing number
             // is reported.
             EXPECT_EQ(s.shadowTintRed, -5);
             EXPECT_EQ(s.outPath, "--kappa");
             EXPECT_EQ(s.kappa, 3.0);
         }},
        {"hexadecimal kappa", {"--kappa", "0x1p2"}, [](const StackSettings& s) { EXPECT_EQ(s.kappa, 4.0); }},
        {"sky samples accumulate", {"--sky-sample", "10,-20,object", "--sky-sample", ",5,,6,sky,"},
         [](const StackSettings& s) {
             // Each --sky-sample adds to the list in the order given. Empty parts are dropped, so
             // ",5,,6,sky," reads as 5, 6, sky; negative coordinates are kept.
             EXPECT_EQ(s.skySamples, (std::vector<SkySample>{{10, -20, SkySample::Kind::object},
                                                             {5, 6, SkySample::Kind::sky}}));
         }},
        {"rotation", {"--rotate", "+270"},
         [](const StackSettings& s) { EXPECT_EQ(s.rotation, QuarterTurn::counterclockwise); }},
        {"starless tool implies starless", {"--starless-tool", "/x/rc-astro"}, [](const StackSettings& s) {
             // Naming the tool is enough to turn starless on, with no --starless in the arguments.
             EXPECT_TRUE(s.starless);
             EXPECT_EQ(s.starlessTool, "/x/rc-astro");
         }},
        {"engines and free-tool paths", {"--star-engine", "starnet2", "--denoise-engine", "deepsnr", "--starnet-tool",
                                         "/a/s", "--deepsnr-tool", "/a/d"},
         [](const StackSettings& s) {
             EXPECT_EQ(s.tools.starRemoval, StarRemovalEngine::starNet2);
             EXPECT_EQ(s.tools.denoise, DenoiseEngine::deepSNR);
             EXPECT_EQ(s.tools.starNet2Path, "/a/s");
             EXPECT_EQ(s.tools.deepSNRPath, "/a/d");
         }},
        {"help stops the scan", {"f.fits", "-h", "--kappa", "x"},
         [](const StackSettings& s) { EXPECT_EQ(s.inputs.size(), 1u); }},
        {"a single-dash word is an input", {"-kapa", "2"},
         [](const StackSettings& s) {
             // Unlike "--kapa", which is refused as unknown, "-kapa" is taken for a file name, and
             // so is the 2 after it.
             EXPECT_EQ(s.inputs, (std::vector<fs::path>{cwd / "-kapa", cwd / "2"}));
         }},
        {"double dash ends the options", {"--kappa", "2", "--", "--kappa", "-o", "--", "-h", "a.fits"},
         [](const StackSettings& s) {
             // Options before the first "--" still count. After it even -o, -h and a second "--"
             // are plain file names, so a frame with such a name can be given.
             EXPECT_EQ(s.kappa, 2.0);
             EXPECT_EQ(s.outPath, "master.tiff");
             EXPECT_EQ(s.inputs, (std::vector<fs::path>{cwd / "--kappa", cwd / "-o", cwd / "--", cwd / "-h",
                                                        cwd / "a.fits"}));
         }},
    }),
    [](const testing::TestParamInfo<ScanCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so spaces and
        // dashes are replaced. The cast is needed because isalnum is undefined for a negative
        // char.
        std::string name;
        for (char c : info.param.name) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
        return name;
    });

TEST(CommandLineScanFailures, GiveTheOptionsMessages) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Zero, negative, NaN and infinite values get the same message as a missing one, so kappa has
    // to be positive and finite; 1e999 fails because it reads as infinity. Engine names are
    // matched with their case, unlike stretch modes. In "10, 20,300,200" the space makes " 20"
    // unreadable, which leaves three numbers where four are needed. "1.0" is refused for
    // --star-definition because the rounds are read as an integer.
    const std::vector<Case> cases{
        {{"--kappa"}, "--kappa needs a number"},
        {{"--kappa", "x"}, "--kappa needs a number"},
        {{"--kappa", "0"}, "--kappa needs a number"},
        {{"--kappa", "-3"}, "--kappa needs a number"},
        {{"--kappa", "nan"}, "--kappa needs a number"},
        {{"--kappa", "inf"}, "--kappa needs a number"},
        {{"--sigma", "1e999"}, "--sigma needs a number"},
        {{"--sigma", "0"}, "--sigma needs a number"},
        {{"--star-engine", "SXT"}, "--star-engine needs one of: sxt, starnet2"},
        {{"--denoise-engine", "x"}, "--denoise-engine needs one of: nxt, deepsnr"},
        {{"--sensor", "foo"}, "--sensor: unknown sensor 'foo' (known: a7iii, a7iv, a7rv, imx662, rec709)"},
        {{"--sensor"}, "--sensor needs a name"},
        {{"--crop", "0,0,100,0"}, "--crop needs x,y,w,h (non-negative, size at least 1x1)"},
        {{"--crop", "10,20,300,200,5"}, "--crop needs x,y,w,h (non-negative, size at least 1x1)"},
        {{"--crop", "10, 20,300,200"}, "--crop needs x,y,w,h (non-negative, size at least 1x1)"},
        {{"--crop"}, "--crop needs x,y,w,h"},
        {{"--rotate", "45"}, "--rotate needs 0, 90, 180 or 270"},
        {{"--rotate", "-90"}, "--rotate needs 0, 90, 180 or 270"},
        {{"--shadow-tint-blue", "11"},
         "--shadow-tint-blue needs levels of 255, -10.0 to 10.0 (0 = neutral darks, negative red = teal darks)"},
        {{"--balance-blue", "4.5"},
         "--balance-blue needs a value 0.25-4.0 (1 = the white balance measured on the stars, untouched)"},
        {{"--tint", "3"}, "--tint needs a value 0.5-2.0 (1 = the white balance measured on the stars, untouched)"},
        {{"--black-level", "nan"}, "--black-level needs a display value 0-0.5 that becomes black"},
        {{"--floor-lift", "0.31"}, "--floor-lift needs a display value 0-0.3 that black is lifted to"},
        {{"--smooth-color", "0"}, "--smooth-color needs a radius 1-64 (pixels)"},
        {{"--star-definition", "1.0"}, "--star-definition needs a number of rounds 0-10 (0 = off)"},
        {{"--sky-sample", "1,2"}, "--sky-sample needs x,y,sky or x,y,object (master pixels)"},
        {{"--sky-sample", "1,2,Sky"}, "--sky-sample needs x,y,sky or x,y,object (master pixels)"},
        {{"--sky-sample"}, "--sky-sample needs x,y,sky or x,y,object"},
        {{"--gradient-degree"}, "--gradient-degree needs a number (ignored)"},
        {{"--recipe"}, "--recipe needs a path to a .recipe.json"},
        {{"--star-rendering", "Scene"}, "--star-rendering needs 'scene' or 'layer'"},
        {{"--kapa", "2"}, "Unknown option --kapa; see --help"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(scanFailure(c.args), c.message);
    }
}

// The option still asks for a value but does nothing with it beyond switching gradient removal on.
// The notice comes through the warning callback, so the scan goes on.
TEST(CommandLineScanOptions, GradientDegreeWarnsAndTurnsRemovalOn) {
    std::vector<std::string> warnings;
    const auto s = scanned({"--gradient-degree", "3"}, &warnings);
    EXPECT_TRUE(s.removeGradient);
    EXPECT_EQ(warnings, std::vector<std::string>{"--gradient-degree is ignored: the sky surface is degree 2"});
}

TEST(CommandLineScanOptions, RecipeReplacesEarlierOptionsAndLaterOptionsOverrideIt) {
    test::TempDir dir;
    Recipe stored;
    stored.stretchMode = StretchMode::ghs;
    stored.skyTarget = 0.33;
    stored.sensor = "a7iv";
    stored.crop = CropRect{1, 2, 30, 40};
    stored.denoiseStrength = 0.4;
    const fs::path file = dir / "r.recipe.json";
    stored.write(file);
    // Both frames have to exist, as the check refuses a missing file and fewer than two inputs.
    test::writeFile(dir / "a.fits", "a");
    test::writeFile(dir / "b.fits", "b");
    const std::string a = (dir / "a.fits").string(), b = (dir / "b.fits").string();

    // The recipe comes after --stretch flat and replaces it with ghs. Kappa, which was also given
    // earlier, keeps its 2.
    auto before = scanned({"--stretch", "flat", "--kappa", "2", "--recipe", file.string(), a, b});
    EXPECT_EQ(before.kappa, 2.0);
    CommandLine::check(before, {});
    // Compared after the check, so this also shows that the defaults filled in there leave the
    // recipe's values alone.
    EXPECT_EQ(before.currentRecipe(), stored);

    auto after = scanned({"--recipe", file.string(), "--stretch", "flat", "--starless", a, b});
    CommandLine::check(after, {});
    EXPECT_EQ(after.stretchMode, StretchMode::flat);
    // Flat would bring a default of 0.25, but the recipe's 0.33 counts as a value that was given
    // and stays.
    EXPECT_EQ(after.skyTarget, 0.33);
}

TEST(CommandLineScanOptions, RecipeFailures) {
    test::TempDir dir;
    Recipe unknown;
    // --sensor lowercases its value, but a name inside a recipe file is taken as written, so the
    // capitals make it unknown.
    unknown.sensor = "A7IV";
    unknown.write(dir / "u.recipe.json");
    // Valid JSON with a string where a number belongs, so the failure comes from the type and not
    // from the syntax.
    test::writeFile(dir / "bad.recipe.json", "{\"skyTarget\": \"high\"}");

    EXPECT_EQ(scanFailure({"--recipe", (dir / "u.recipe.json").string()}),
              "--recipe: unknown sensor 'A7IV' (known: a7iii, a7iv, a7rv, imx662, rec709)");
    const std::string bad = scanFailure({"--recipe", (dir / "bad.recipe.json").string()});
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test of the prefix.
    EXPECT_EQ(bad.rfind("--recipe: cannot read " + (dir / "bad.recipe.json").string() + ": ", 0), 0u) << bad;
    // Some reason must follow the prefix; its wording is left open.
    EXPECT_GT(bad.size(), ("--recipe: cannot read " + (dir / "bad.recipe.json").string() + ": ").size());
}

// A recipe file past the size a recipe may have is said to be too large, in
// one sentence that names it; one just within the size is read as JSON.
TEST(CommandLineScanOptions, ARecipeTooLargeIsSaidToBe) {
    test::TempDir dir;
    const struct {
        const char* name;
        std::uintmax_t bytes;
        bool tooLarge;
    } cases[] = {
        {"limit.recipe.json", RecipeFile::byteLimit, false},
        {"past.recipe.json", RecipeFile::byteLimit + 1, true},
        {"five.recipe.json", 5'000'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        // A recipe padded with spaces to the size.
        const std::string recipe = "{\"skyTarget\": 0.2}";
        // The text is the same valid recipe in each case and only the trailing spaces differ, so
        // size alone decides. The subtraction is unsigned, so each size in the table must be at
        // least the length of the recipe text.
        test::writeFile(file, recipe + std::string(c.bytes - recipe.size(), ' '));
        const std::string failure = scanFailure({"--recipe", file.string()});
        if (c.tooLarge)
            EXPECT_EQ(failure, "--recipe: the recipe file " + file.string() + " is too large to be read.");
        else
            EXPECT_EQ(failure, "(no failure)");
    }
}

// ---- Checks ----

std::string checkFailure(StackSettings& settings) {
    try {
        CommandLine::check(settings, {});
    } catch (const CommandLineError& error) {
        return error.what();
    }
    return "(no failure)";
}

// Gives each test two existing files to serve as frames. One letter of content is enough, since
// the checks tested here do not need pictures.
class CommandLineChecks : public testing::Test {
protected:
    void SetUp() override {
        a = dir / "a.fits";
        b = dir / "b.fits";
        test::writeFile(a, "a");
        test::writeFile(b, "b");
    }
    // The frames go behind the case's own options, so a case must not end in an option that still
    // needs a value, or that option would take the first frame.
    StackSettings withFrames(std::vector<std::string> args) {
        args.push_back(a.string());
        args.push_back(b.string());
        return scanned(args);
    }
    test::TempDir dir;
    fs::path a, b;
};

TEST_F(CommandLineChecks, ModeDefaultsOfTheSkyTarget) {
    struct Case {
        std::vector<std::string> args;
        StretchMode mode;
        double skyTarget;
    };
    // The default depends on both the mode and --starless: contrast gets 0.15 normally but 0.25
    // when starless, and --starless alone also moves the mode to ghs with 0.2. A target that was
    // given is kept as it is, even -7, so no range is applied to it here.
    const std::vector<Case> cases{
        {{}, StretchMode::contrast, 0.15},
        {{"--starless"}, StretchMode::ghs, 0.2},
        {{"--starless", "--stretch", "contrast"}, StretchMode::contrast, 0.25},
        {{"--stretch", "flat"}, StretchMode::flat, 0.25},
        {{"--stretch", "flat", "--sky-target", "0.5"}, StretchMode::flat, 0.5},
        {{"--sky-target", "-7"}, StretchMode::contrast, -7},
    };
    for (const auto& c : cases) {
        auto s = withFrames(c.args);
        CommandLine::check(s, {});
        EXPECT_EQ(s.stretchMode, c.mode);
        EXPECT_EQ(s.skyTarget, c.skyTarget);
    }
}

TEST_F(CommandLineChecks, FailInTheirOrder) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Several cases break two or more rules at once, and the message shows which is tested first:
    // the .psd rule, matched whatever its case, comes before the one on --auto-tone, and that one
    // before --save-recipe. "--sharpen 0" still counts as sharpening for the exclusive pair. The
    // limit of --star-stretch follows the rendering, so 1.5 is refused for layer, which ends at
    // 1.0, while scene goes up to 2.0.
    const std::vector<Case> cases{
        {{"-o", "picture.PSD", "--auto-tone"},
         "A .psd output writes the layered Photoshop file; it requires --restretch and --starless"},
        {{"--auto-tone", "--save-recipe"}, "--auto-tone requires --restretch"},
        {{"--accept-starnet-license"},
         "--accept-starnet-license needs --star-engine starnet2 or --denoise-engine deepsnr"},
        {{"--sharpen", "0", "--star-definition", "2", "--palette", "hubble"},
         "--sharpen and --star-definition are exclusive: BlurXTerminator already tightens the stars"},
        {{"--palette", "hubble"},
         "--palette hubble needs --starless: it recolors the starless layer, the stars keep their color"},
        {{"--restretch", "--auto-tone", "--star-stretch", "9"},
         "--auto-tone needs --stretch flat or ghs (contrast has no black point)"},
        {{"--star-rendering", "layer", "--star-stretch", "1.5", "--save-recipe"},
         "--star-stretch needs 0.0-1.0 with --star-rendering layer"},
        {{"--star-stretch", "nan"}, "--star-stretch needs 0.0-2.0 with --star-rendering scene"},
        {{"--save-recipe"}, "--save-recipe requires --restretch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto s = withFrames(c.args);
        EXPECT_EQ(checkFailure(s), c.message);
    }
}

TEST_F(CommandLineChecks, InputsMustExist) {
    // Settings that were never scanned have no inputs, so the count is what fails.
    StackSettings none;
    EXPECT_EQ(checkFailure(none), "Need at least 2 input frames. See --help.");
    // The missing file stands between two that exist, so there are enough frames and the message
    // has to name the right one.
    auto missing = scanned({a.string(), (dir / "nope.fits").string(), b.string()});
    EXPECT_EQ(checkFailure(missing), "File not found: " + (dir / "nope.fits").string());
    // The minimum of two frames belongs to stacking; with --restretch even an empty list gets
    // through this check.
    auto restretchNothing = scanned({"--restretch"});
    EXPECT_EQ(checkFailure(restretchNothing), "(no failure)");
}

TEST_F(CommandLineChecks, OutputsNeverOverwriteInputs) {
    const fs::path master = dir / "m.tiff";
    test::writeFile(master, "m");
    // A second name for the same file. Comparing the paths as text would miss that writing m.tiff
    // destroys the input given as link.tiff.
    const fs::path link = dir / "link.tiff";
    fs::create_symlink(master, link);
    test::writeFile(dir / "m.preview.tiff", "p");

    test::writeFile(dir / "m.starless.tiff", "s");
    struct Case {
        std::vector<std::string> args;
        fs::path output;  // empty: no failure
        fs::path input;
    };
    // The second case reaches m.tiff through ".." and through the link; its message gives the
    // output resolved but the input as typed. With --starless the output m.tiff also brings
    // m.starless.tiff, which is the input there, while the .jpg output does not clash with it. The
    // last case shows that a calibration master counts as an input and that the preview written
    // beside the output counts as an output.
    const std::vector<Case> cases{
        {{"--restretch", master.string(), "-o", master.string()}, master, master},
        {{"--restretch", link.string(), "-o", (dir / "x" / ".." / "m.tiff").string()}, master, link},
        {{"--restretch", master.string(), "-o", (dir / "out.tiff").string()}, {}, {}},
        {{"--restretch", (dir / "m.starless.tiff").string(), "-o", master.string(), "--starless"},
         dir / "m.starless.tiff", dir / "m.starless.tiff"},
        {{"--restretch", (dir / "m.starless.tiff").string(), "-o", (dir / "m.jpg").string(), "--starless"}, {}, {}},
        {{a.string(), b.string(), "-o", a.string()}, a, a},
        {{a.string(), b.string(), "-o", (dir / "m").string(), "--dark", (dir / "m.preview.tiff").string()},
         dir / "m.preview.tiff", dir / "m.preview.tiff"},
    };
    for (const auto& c : cases) {
        // Reads the second and fourth arguments directly, so a case needs at least four.
        SCOPED_TRACE(c.args[1] + " -o " + c.args[3]);
        auto s = scanned(c.args);
        const std::string expected = c.output.empty() ? "(no failure)"
                                                      : "The output " + c.output.string() +
                                                            " would overwrite the input " + c.input.string() +
                                                            "; choose another path with --out.";
        EXPECT_EQ(checkFailure(s), expected);
    }
}

// ---- Files that belong to other masters ----

std::string companionFailure(const StackSettings& settings) {
    try {
        CommandLine::checkCompanions(settings);
    } catch (const CommandLineError& error) {
        return error.what();
    }
    return "(no failure)";
}

// An earlier run wrote a master and the files that belong to it; a later run
// never replaces one of them, whichever name either run gave.
struct EarlierAndLater {
    /// The earlier run's master (a float TIFF) in the folder; its preview, recipe and record beside it.
    std::string earlier;
    /// The later run's arguments after the two lights ("{dir}" the folder).
    std::vector<std::string> later;
    /// The earlier file the later run would replace; empty: no failure.
    std::string replaced;
};

TEST_F(CommandLineChecks, ARunNeverReplacesAFileOfAnotherMaster) {
    // The preview's name drops the master's extension, so x, x.tif and x.tiff all share
    // x.preview.tiff, and a run under one spelling would replace the preview of another. Repeating
    // the same spelling is allowed, as those files are the run's own. A name that merely begins
    // alike is no clash: xy.tiff has xy.preview.tiff.
    const std::vector<EarlierAndLater> cases{
        {"x", {"-o", "{dir}/x.tiff"}, "x.preview.tiff"},
        {"x", {"-o", "{dir}/x.tif"}, "x.preview.tiff"},
        {"x.tiff", {"-o", "{dir}/x.tif"}, "x.preview.tiff"},
        {"x.tif", {"-o", "{dir}/x.tiff"}, "x.preview.tiff"},
        {"x.tiff", {"-o", "{dir}/x"}, "x.preview.tiff"},
        {"x.TIFF", {"-o", "{dir}/x.tiff"}, "x.preview.tiff"},
        {"x", {"-o", "{dir}/x.tiff", "--starless"}, "x.preview.tiff"},
        // The master itself would be the earlier master's preview.
        {"y.tiff", {"-o", "{dir}/y.preview.tiff"}, "y.preview.tiff"},
        {"y", {"-o", "{dir}/y.preview.tiff"}, "y.preview.tiff"},
        // A developed picture written over another master's preview or its star layers.
        {"y.tiff", {"--restretch", "{dir}/z.tiff", "-o", "{dir}/y.preview.tiff"}, "y.preview.tiff"},
        {"y.tiff", {"--restretch", "{dir}/z.tiff", "-o", "{dir}/y.preview.tiff", "--starless"}, "y.preview.tiff"},
        // The recipe kept beside the master developed is another master's too.
        {"z", {"--restretch", "{dir}/z.tiff", "-o", "{dir}/z.jpg", "--save-recipe"}, "z.recipe.json"},
        // Its own files are the run's to replace.
        {"x.tiff", {"-o", "{dir}/x.tiff"}, ""},
        {"x", {"-o", "{dir}/x"}, ""},
        {"x.tiff", {"-o", "{dir}/xy.tiff"}, ""},
        {"x.tiff", {"-o", "{dir}/x.preview.tiff.tiff"}, ""},
        {"z.tiff", {"--restretch", "{dir}/z.tiff", "-o", "{dir}/z.preview.tiff", "--save-recipe"}, ""},
        {"y.tiff", {"--restretch", "{dir}/z.tiff", "-o", "{dir}/y.jpg"}, ""},
    };
    for (const auto& c : cases) {
        const fs::path folder = dir / "earlier";
        // The folder is emptied for each case, or masters left by an earlier one would still claim
        // their files.
        fs::remove_all(folder);
        fs::create_directories(folder);
        const fs::path earlier = folder / c.earlier;
        TIFFWriter().writeLinear32F(ImageBuffer(4, 3), earlier);
        // The paths come from the program's own naming, so the test follows it if a companion is
        // added or renamed.
        for (const fs::path& companion : CommandLine::companionsOf(earlier)) test::writeFile(companion, "earlier");
        // The --restretch cases develop z.tiff, so it has to be there. If the earlier master is
        // z.tiff it is left alone; if it is "z", the folder then holds two masters that share
        // z.recipe.json.
        if (!fs::exists(folder / "z.tiff")) TIFFWriter().writeLinear32F(ImageBuffer(4, 3), folder / "z.tiff");

        std::vector<std::string> args;
        for (const std::string& arg : c.later) {
            std::string spelled = arg;
            // "{dir}" is five characters long, and what follows it, slash included, is kept. It is
            // replaced only at the start of an argument.
            if (spelled.starts_with("{dir}")) spelled = folder.string() + spelled.substr(5);
            args.push_back(spelled);
        }
        const bool restretch = c.later.front() == "--restretch";
        // A stacking run needs its two lights in front; a --restretch run already names its input.
        if (!restretch) args.insert(args.begin(), {a.string(), b.string()});
        SCOPED_TRACE(c.earlier + " then " + c.later.back());
        const auto settings = scanned(args);
        const fs::path out = CommandLine::location(settings.outPath);
        std::string expected = "(no failure)";
        // There are two messages. If the output itself is the earlier file, as with
        // y.preview.tiff, it is said to belong to the other master; if the clash is with a file
        // written beside the output, as with x.tiff and x.preview.tiff, both paths are named.
        if (!c.replaced.empty())
            expected = folder / c.replaced == out
                           ? "The output " + out.string() + " belongs to the master " + earlier.string() +
                                 "; choose another path with --out."
                           : "Writing " + out.string() + " would replace " + (folder / c.replaced).string() +
                                 ", which belongs to the master " + earlier.string() +
                                 "; choose another path with --out.";
        EXPECT_EQ(companionFailure(settings), expected);
    }
}

// A run never writes the master of a version its project lists: it says which
// version, and the next number free for a new master.
TEST(CommandLineProjectVersions, AListedVersionsMasterIsNeverReplaced) {
    test::TempDir dir;
    const ProjectPackage package(dir / "M31.velnor");
    fs::create_directories(package.mastersURL());
    test::writeFile(package.projectFileURL(), R"({"highestVersionNumber": 3, "versions": [{"number": 1}, {"number": 3}]})");
    // Versions 1 and 3 are listed and have files; 4 has a file but is not listed. The next free
    // number is therefore 5: the highest number 3 gives 4, but that master already exists.
    for (const std::int64_t n : {1, 3, 4}) test::writeFile(package.masterURL(n), "master");
    // The scan is inside the try as well, so a mistake in a case's arguments shows up as an
    // unexpected message.
    const auto failure = [&](const std::vector<std::string>& args) {
        try {
            CommandLine::checkListedVersion(scanned(args));
        } catch (const CommandLineError& error) {
            return std::string(error.what());
        }
        return std::string("(no failure)");
    };
    const auto listed = [&](std::int64_t n) {
        return "Version " + std::to_string(n) +
               " of M31.velnor is listed in its project, so its master is not replaced; write the new master as "
               "version 5 with --out " +
               package.masterURL(5).string() + ".";
    };
    struct Case {
        std::string out;
        bool restretch;
        std::string message;
    };
    // Paths are resolved before they are compared, so x/../v1.tiff is found to be version 1, and
    // the rule holds for --restretch too. Only the exact name in the masters folder counts:
    // v03.tiff, v3 without its extension and a v3.tiff beside the package all pass.
    const std::vector<Case> cases{
        {package.masterURL(3).string(), false, listed(3)},
        {(package.mastersURL() / "x" / ".." / "v1.tiff").string(), false, listed(1)},
        {package.masterURL(1).string(), true, listed(1)},
        // Not listed, or not a version's master file.
        {package.masterURL(2).string(), false, "(no failure)"},
        {package.masterURL(5).string(), false, "(no failure)"},
        {(package.mastersURL() / "v03.tiff").string(), false, "(no failure)"},
        {(package.mastersURL() / "v3").string(), false, "(no failure)"},
        {(dir / "v3.tiff").string(), false, "(no failure)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        // None of these input files exist, which does not matter because this check looks at the
        // output and the project.
        std::vector<std::string> args = c.restretch ? std::vector<std::string>{"--restretch", (dir / "m.tiff").string()}
                                                    : std::vector<std::string>{"a.fits", "b.fits"};
        args.insert(args.end(), {"-o", c.out});
        EXPECT_EQ(failure(args), c.message);
    }

    // A project file that cannot be read cannot tell: nothing is written.
    test::writeFile(package.projectFileURL(), "{not json");
    // Version 2 passed above while the project could be read. Now the same output is refused,
    // because the list can no longer rule it out.
    const std::string unreadable = failure({"a.fits", "b.fits", "-o", package.masterURL(2).string()});
    EXPECT_TRUE(unreadable.starts_with("Nothing was written, as the project file of M31.velnor could not be read to "
                                       "tell whether it lists version 2: "))
        << unreadable;
    // Without a project file nothing is listed.
    fs::remove(package.projectFileURL());
    // Version 3 was refused above and its file is still there, so it is the listing that protects
    // a master here, not the file's existence.
    EXPECT_EQ(failure({"a.fits", "b.fits", "-o", package.masterURL(3).string()}), "(no failure)");
}

TEST(CommandLineFailure, AddsTheLicenceHintOnlyForTermsNotAccepted) {
    const auto terms = StarNetToolError::termsNotAccepted(StarNetTool::starNet2, "/x/LICENSE.txt");
    EXPECT_EQ(CommandLine::failureMessage(terms),
              std::string("Error: ") + terms.what() +
                  "\nRead the terms, then accept them in Velnor's Settings (Tools) or pass --accept-starnet-license.");
    // The same error class with another cause, so the hint has to depend on the kind of failure
    // and not on the type caught.
    const auto missing = StarNetToolError::notFound(StarNetTool::deepSNR);
    EXPECT_EQ(CommandLine::failureMessage(missing), std::string("Error: ") + missing.what());
}

TEST(CommandLinePaths, PreviewAndLocation) {
    // The last extension makes way for .preview.tiff; a name without one, as in the next line,
    // simply gets it added.
    EXPECT_EQ(CommandLine::previewLocation("/d/out/m31.tiff"), fs::path("/d/out/m31.preview.tiff"));
    EXPECT_EQ(CommandLine::previewLocation("/d/m31"), fs::path("/d/m31.preview.tiff"));
    // The ".." is resolved and the slash at the end is dropped, so two spellings of a path compare
    // equal.
    EXPECT_EQ(CommandLine::location("/a/b/../c/"), fs::path("/a/c"));
    EXPECT_EQ(CommandLine::location("x"), fs::current_path() / "x");
    // The root is its own edge case: dropping its slash would leave an empty path.
    EXPECT_EQ(CommandLine::location("/"), fs::path("/"));
}

}  // namespace
}  // namespace velnor
