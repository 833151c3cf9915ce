/*
 * Holds the help text to two promises: its wording equals a stored copy, and the options it lists
 * are ones the command line accepts. The second check reads the option names out of the help
 * itself, pairs them with sample values from a table and runs them through CommandLine::scan one
 * at a time. Help, table, parser and the final count therefore have to change together.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "cli/CommandLine.hpp"
#include "cli/HelpText.hpp"
#include "core/develop/Recipe.hpp"
#include "tests/support/BuiltPaths.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

const std::filesystem::path helpGoldenFile = std::filesystem::path(velnor::test::sourceDir()) / "tests/cli/fixtures/help.txt";

// The newline is added because the stored file ends with one and HelpText::text() does not.
TEST(HelpText, MatchesTheGoldenText) { EXPECT_EQ(HelpText::text() + "\n", test::readFile(helpGoldenFile)); }

TEST(HelpText, EveryOptionItNamesParses) {
    // A value for every option the help documents; an option added to the help
    // without one here fails the test.
    test::TempDir dir;
    const std::string recipe = (dir / "r.recipe.json").string();
    Recipe().write(recipe);
    // Maps an option to the words that follow it; an empty list marks an option without a value.
    // The "-5" of --shadow-tint-red also checks that a value starting with a dash is still taken
    // as a value.
    const std::map<std::string, std::vector<std::string>> values{
        {"-o", {"x.tiff"}}, {"--out", {"x.tiff"}}, {"--kappa", {"2.5"}}, {"--sigma", {"4"}},
        {"--calibrate", {"lib"}}, {"--dark", {"d.fits"}}, {"--flat", {"f.fits"}}, {"--bias", {"b.fits"}},
        {"--darks", {"d"}}, {"--flats", {"f"}}, {"--biases", {"b"}}, {"--flat-from-lights", {}},
        {"--sensor", {"imx662"}}, {"--sky-target", {"0.2"}}, {"--stretch", {"flat"}}, {"--black-level", {"0.1"}},
        {"--contrast", {"1.5"}}, {"--dust-contrast", {"0.5"}}, {"--color-grip", {"0.5"}}, {"--starless", {}},
        {"--starless-tool", {"/x/rc-astro"}}, {"--star-engine", {"starnet2"}}, {"--denoise-engine", {"deepsnr"}},
        {"--starnet-tool", {"/x/starnet2"}}, {"--deepsnr-tool", {"/x/deepsnr"}}, {"--accept-starnet-license", {}},
        {"--star-stretch", {"0.5"}}, {"--palette", {"hubble"}}, {"--oiii-strength", {"2"}},
        {"--star-definition", {"3"}}, {"--star-rendering", {"layer"}}, {"--denoise", {"0.5"}},
        {"--sharpen", {"0.3"}}, {"--no-sharpen", {}}, {"--no-ring-repair", {}}, {"--no-fill-lift", {}},
        {"--restretch", {}}, {"--auto-tone", {}}, {"--remove-gradient", {}}, {"--sky-sample", {"1,2,sky"}},
        {"--auto-crop", {"0.8"}}, {"--no-auto-crop", {}}, {"--cache-dir", {"/tmp"}}, {"--defringe", {}},
        {"--dehalo", {}}, {"--temperature", {"1.5"}}, {"--tint", {"0.8"}}, {"--remove-green", {"0.5"}},
        {"--saturation", {"0.5"}}, {"--smooth-color", {"3"}}, {"--save-recipe", {}}, {"--recipe", {recipe}},
        {"--rotate", {"90"}},
        {"--crop", {"1,2,3,4"}}, {"--mosaic", {"m"}}, {"-h", {}}, {"--help", {}},
        {"--no-quality-gate", {}}, {"--floor-lift", {"0.1"}}, {"--balance-red", {"1.2"}},
        {"--balance-blue", {"0.9"}}, {"--shadow-tint-red", {"-5"}}, {"--shadow-tint-blue", {"3"}},
        {"--sky-by-hand", {}}, {"--gradient-degree", {"3"}},
    };
    // In "  -o, --out" group 1 is "-o" and group 3 is "--out"; a lone option leaves group 3
    // unmatched. Exactly two spaces may precede the dash, so lines indented deeper are skipped.
    const std::regex entry(R"(^  (-[-a-z]+)(, (--[-a-z]+))?)");
    std::istringstream lines(HelpText::text());
    std::string line;
    int options = 0;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (!std::regex_search(line, match, entry)) continue;
        for (int group : {1, 3}) {
            if (!match[group].matched) continue;
            const std::string option = match[group];
            SCOPED_TRACE(option);
            ++options;
            const auto value = values.find(option);
            // This has to end the test, since the lines below read through the iterator.
            ASSERT_NE(value, values.end()) << "no sample value for " << option;
            std::vector<std::string> args{option};
            args.insert(args.end(), value->second.begin(), value->second.end());
            StackSettings settings;
            const auto scan = CommandLine::scan(args, settings, {});
            EXPECT_EQ(scan == CommandLine::Scan::help, option == "-h" || option == "--help");
            EXPECT_TRUE(settings.inputs.empty()) << "the value was not taken";
        }
    }
    // The table has 65 entries as well, -o and --out counted apart, so an option dropped from the
    // help fails here, as does a pattern that no longer matches.
    EXPECT_EQ(options, 65);
}

}  // namespace
}  // namespace velnor
