// What the stacking road prints before it stacks: the "Calibration:" block when the
// masters come from a calibration library, and the frame-cache fallback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/ProgramRunner.hpp"
#include "tests/core/stacking/CalibrationFrames.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

// Creates library/kind/cam_0 if needed and puts the file there. The content is not FITS data, so a
// run that picks this master fails once it tries to load it.
void place(const fs::path& library, const char* kind, const char* name) {
    const fs::path folder = library / kind / "cam_0";
    fs::create_directories(folder);
    test::writeFile(folder / name, "Dummy");  // selection reads names only
}

// Exposure 10 and gain 80 match the numbers in the dark's file name, which leaves the temperature
// to decide whether that dark is taken. Without a filter the FILTER card is left out altogether,
// not written empty.
test::FitsHeader lightHeader(double temperature, bool filter) {
    test::FitsHeader h;
    h.addString("BAYERPAT", "RGGB").addReal("EXPTIME", 10.0).addInteger("GAIN", 80).addReal("DET-TEMP", temperature);
    if (filter) h.addString("FILTER", "Astro");
    return h;
}

}  // namespace

TEST(StackingRoadCalibration, LibraryChoicesArePrintedAsTheCalibrationBlock) {
    struct Case {
        const char* name;
        double temperature;
        bool filter;
        // When false no flat folder is made, and the block must say which filter had no flat.
        bool libraryFlats;
        std::vector<std::string> extra;
        std::string block;
    };
    // The one dark in the library, at -5 C. A light at 2 C is 2 - (-5) = 7 C away, past the 3 C
    // limit, so it is refused; lights at -4 C and -5 C are 1 C and 0 C away and take it.
    const std::string nearest = "dark_exp_10_gain_80_bin_1_-5C_stack_30.fits";
    const std::vector<Case> cases{
        {"dark refused 7 C away", 2.0, true, true, {},
         "Calibration:\n"
         "  dark: none, nearest " + nearest + " is 7 C off (limit 3 C); the bias is subtracted instead\n"
         "  flat: flat_gain_80_ir_1.fits\n"
         "  bias: bias_gain_80.fits\n"},
        {"dark taken, no flat for the filter", -4.0, true, false, {},
         "Calibration:\n"
         "  dark: " + nearest + "\n"
         "  flat: none in the library for filter Astro\n"
         "  bias: bias_gain_80.fits\n"},
        {"no FILTER card", -5.0, false, false, {},
         "Calibration:\n"
         "  dark: " + nearest + "\n"
         "  flat: none in the library for filter no FILTER card\n"
         "  bias: bias_gain_80.fits\n"},
        {"explicit dark wins over the refused one", 2.0, true, true, {"--dark", "own-dark.fits"},
         "Calibration:\n"
         "  dark: own-dark.fits\n"
         "  flat: flat_gain_80_ir_1.fits\n"
         "  bias: bias_gain_80.fits\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so flats placed for one case cannot be found by the next.
        test::TempDir home("velnor-cli-library");
        const fs::path dir = fs::canonical(home.path());
        const fs::path library = dir / "library";
        place(library, "dark", nearest.c_str());
        place(library, "bias", "bias_gain_80.fits");
        // The three flats differ only in the ir number. The expected block names ir_1 for filter
        // Astro, so taking simply the first or last name would fail.
        if (c.libraryFlats)
            for (const char* flat : {"flat_gain_80_ir_0.fits", "flat_gain_80_ir_1.fits", "flat_gain_80_ir_2.fits"})
                place(library, "flat", flat);
        test::writeFile(dir / "own-dark.fits", "Dummy");
        for (const char* light : {"l1.fits", "l2.fits"})
            test::writeConstantFrame(dir / light, 8, 8, 1000, lightHeader(c.temperature, c.filter));
        std::vector<std::string> args{"l1.fits", "l2.fits", "--calibrate", "library"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto outcome = test::runProgram(args, dir, dir);
        // The placeholder masters cannot be loaded; the block comes first.
        EXPECT_EQ(outcome.standardOutput, c.block);
        EXPECT_TRUE(outcome.standardError.starts_with("Calibration error: ")) << outcome.standardError;
        EXPECT_EQ(outcome.status, 1);
    }
}

// With nothing to choose from, the whole block must be absent, not printed with "none" lines. The
// exit status is left unchecked.
TEST(StackingRoadCalibration, LibraryWithoutMastersPrintsNoBlock) {
    test::TempDir home("velnor-cli-library");
    const fs::path dir = fs::canonical(home.path());
    fs::create_directories(dir / "library");
    fs::create_directories(dir / "tmp");
    for (const char* light : {"l1.fits", "l2.fits"})
        test::writeConstantFrame(dir / light, 8, 8, 1000, lightHeader(2.0, true));
    const auto outcome =
        test::runProgram({"l1.fits", "l2.fits", "--calibrate", "library"}, dir, dir, {{"TMPDIR", (dir / "tmp").string()}});
    EXPECT_EQ(outcome.standardOutput.find("Calibration:"), std::string::npos) << outcome.standardOutput;
    // Searched for separately, to catch a dark line printed without its heading.
    EXPECT_EQ(outcome.standardOutput.find("  dark: none"), std::string::npos) << outcome.standardOutput;
}

TEST(StackingRoadCacheFolder, MissingCacheFolderFallsBackAndSaysSoBeforeStacking) {
    test::TempDir home("velnor-cli-cache");
    const fs::path dir = fs::canonical(home.path());
    fs::create_directories(dir / "tmp");
    for (const char* light : {"l1.fits", "l2.fits"}) test::writeConstantFrame(dir / light, 64, 64, 1000);
    const auto outcome = test::runProgram({"l1.fits", "l2.fits", "--cache-dir", "missing"}, dir, dir,
                                          {{"TMPDIR", (dir / "tmp").string()}});
    // The missing folder is named as it was typed, the fallback by the full path given in TMPDIR.
    const std::string line = "Frame cache folder missing is not there (disk not mounted?); using " + (dir / "tmp").string() + "\n";
    const auto at = outcome.standardOutput.find(line);
    ASSERT_NE(at, std::string::npos) << outcome.standardOutput;
    // Searching on from one character past the first match finds a second copy, if there is one.
    EXPECT_EQ(outcome.standardOutput.find(line, at + 1), std::string::npos) << "printed once";
    const auto pass1 = outcome.standardOutput.find("Pass 1: detecting stars in 2 frames");
    ASSERT_NE(pass1, std::string::npos) << outcome.standardOutput;
    // Both offsets are into the same output, so the smaller one was printed first.
    EXPECT_LT(at, pass1);
}

}  // namespace velnor
