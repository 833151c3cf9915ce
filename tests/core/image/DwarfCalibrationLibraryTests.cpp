/*
 * Tests how a dark's capture settings are read from its file name, and how a dark, flat and bias
 * are picked for one light frame. The fixture builds a library of placeholder files sorted by kind
 * and camera. Each test then writes a light with chosen header cards and passes both to select,
 * which combines the light's header with the names in the library. Expected paths are built by the
 * same folder scheme that placed the files.
 */
#include "core/image/DwarfCalibrationLibrary.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/image/FITSReader.hpp"
#include "tests/core/stacking/CalibrationFrames.hpp"
#include "tests/support/BuiltPaths.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using test::FitsHeader;
using test::TempDir;
using DarkName = DwarfCalibrationLibrary::DarkName;

struct DarkNameCase {
    const char* name;
    // Empty when the name must not be taken for a dark. The four values are exposure, gain,
    // temperature and stack count. The bin number is part of the pattern but is not kept, which is
    // what lets two darks tie completely further down.
    std::optional<DarkName> expected;
};

class DarkNameTest : public ::testing::TestWithParam<DarkNameCase> {};

TEST_P(DarkNameTest, ReadsTheCaptureSettings) {
    EXPECT_EQ(DwarfCalibrationLibrary::darkName(GetParam().name), GetParam().expected);
}

// The folder and the extension may be there or not, but the rest of the name has to match to its
// end, so "_old" rules it out. "1.2.5" consists of digits and points yet is no number, and that
// too gives no result instead of a partial one.
INSTANTIATE_TEST_SUITE_P(
    Names, DarkNameTest,
    ::testing::Values(DarkNameCase{"dark_exp_10_gain_80_bin_1_-5C_stack_30.FITS", DarkName{10, 80, -5, 30}},
                      DarkNameCase{"dark_exp_10_gain_80_bin_1_-5C_stack_30", DarkName{10, 80, -5, 30}},
                      // The form the telescope maker documents for its newer model.
                      DarkNameCase{"dark_exp_30.000000_gain_60_bin_1_34C_stack_10.fits", DarkName{30, 60, 34, 10}},
                      DarkNameCase{"dark_exp_10_gain_80_bin_1_-5C_stack_30_old.fits", std::nullopt},
                      DarkNameCase{"dark_exp_1.2.5_gain_80_bin_1_-5C_stack_30.fits", std::nullopt},
                      DarkNameCase{"flat_exp_10_gain_80_bin_1_-5C_stack_30.fits", std::nullopt},
                      DarkNameCase{"/lib/dark/cam_0/dark_exp_2.5_gain_0_bin_2_12C_stack_5.fits", DarkName{2.5, 0, 12, 5}}));

// A library in the telescope's layout; every master is a placeholder file, as
// selection reads names only.
class LibraryTest : public ::testing::Test {
protected:
    // The names marked as wrong would win if their one defect were overlooked: they claim -4C and
    // 99 frames, which beats the usable darks on frames and, for a light at -2 or -1.5, on
    // temperature. Both cameras get the same names, so the folder in the chosen path shows which
    // camera was used.
    void SetUp() override {
        for (const char* camera : {"cam_0", "cam_1"}) {
            place("dark", camera, "dark_exp_10_gain_80_bin_1_-5C_stack_30.FITS");
            place("dark", camera, "dark_exp_10_gain_80_bin_1_-7C_stack_40.fits");
            place("dark", camera, "dark_exp_10.02_gain_80_bin_1_-4C_stack_99.fits");  // exposure 0.02 s off
            place("dark", camera, "dark_exp_10_gain_60_bin_1_-4C_stack_99.fits");     // other gain
            place("dark", camera, "dark_exp_10_gain_80_bin_1_-4C_stack_99_old.fits");  // not the pattern
            place("dark", camera, "dark_exp_10_gain_80_bin_1_-4C_stack_99.txt");       // not a master
            // Three flats of one gain that differ in the ir number alone; the cases below tie that
            // number to the light's FILTER card.
            for (const char* flat : {"flat_gain_80_ir_0.fits", "flat_gain_80_ir_1.fits", "flat_gain_80_ir_2.fits"})
                place("flat", camera, flat);
            place("bias", camera, "bias_gain_80.fits");
        }
        // A folder named like a master is not a file.
        fs::create_directories(dir / "library" / "dark" / "cam_0" / "dark_exp_10_gain_80_bin_1_-4C_stack_500.fits");
    }

    void place(const char* kind, const char* camera, const char* name) {
        const fs::path folder = dir / "library" / kind / camera;
        fs::create_directories(folder);
        test::writeFile(folder / name, "Dummy");
    }

    // The counter gives each light its own file, so a test that writes several does not overwrite
    // an earlier one.
    fs::path light(const FitsHeader& header) {
        return test::writeConstantFrame(dir / ("light" + std::to_string(lights++) + ".fits"), 4, 4, 100, header);
    }

    fs::path master(const char* kind, const char* camera, const char* name) const {
        return dir / "library" / kind / camera / name;
    }

    TempDir dir;
    // googletest builds a new fixture for each test, so numbering starts at 0 again, in a folder
    // of its own.
    int lights = 0;
};

TEST_F(LibraryTest, PicksByTheRules) {
    // An empty dark means none may be chosen. rejectedDifference is set when a dark fits in
    // exposure and gain but is too far off in temperature; the selection must then report that
    // dark and the distance in degrees.
    struct Case {
        const char* name;
        FitsHeader header;
        std::optional<const char*> dark;
        std::optional<double> rejectedDifference;
        const char* flat;
        const char* camera;
    };
    // Exposure 10 and gain 80 match the usable darks, so the cases built from this differ in
    // temperature. Without a value the DET-TEMP card is left out altogether, which is not the same
    // as 0 degrees.
    auto header = [](std::optional<double> temperature) {
        FitsHeader h;
        h.addReal("EXPTIME", 10.0).addInteger("GAIN", 80).addString("FILTER", "Astro");
        if (temperature) h.addReal("DET-TEMP", *temperature);
        return h;
    };
    // At -4.5 the -5C dark is 0.5 away and the -7C one 2.5. Three degrees, from -2 to -5, is still
    // accepted and 3.5 is not. Without a temperature the larger stack wins, 40 over 30. A missing
    // exposure, or a gain written as a real number, gives no dark and no rejected one either,
    // while flat and bias are still found. No FILTER leads to ir_0, Astro to ir_1, and a name with
    // both Duo and Astro to ir_2.
    const std::vector<Case> cases{
        {"closestTemperature", header(-4.5), "dark_exp_10_gain_80_bin_1_-5C_stack_30.FITS", std::nullopt,
         "flat_gain_80_ir_1.fits", "cam_0"},
        {"threeDegreesTaken", header(-2.0), "dark_exp_10_gain_80_bin_1_-5C_stack_30.FITS", std::nullopt,
         "flat_gain_80_ir_1.fits", "cam_0"},
        {"threeAndAHalfRefused", header(-1.5), std::nullopt, 3.5, "flat_gain_80_ir_1.fits", "cam_0"},
        {"noTemperatureTakesMostFrames", header(std::nullopt), "dark_exp_10_gain_80_bin_1_-7C_stack_40.fits",
         std::nullopt, "flat_gain_80_ir_1.fits", "cam_0"},
        {"noExposure", FitsHeader().addInteger("GAIN", 80).addReal("DET-TEMP", -5.0), std::nullopt, std::nullopt,
         "flat_gain_80_ir_0.fits", "cam_0"},
        {"gainWithAPoint", FitsHeader().addReal("EXPTIME", 10.0).addReal("GAIN", 80.0), std::nullopt, std::nullopt,
         "flat_gain_80_ir_0.fits", "cam_0"},
        {"duoAndAstro", header(-5.0).addString("FILTER", "Duo-Band Astro"),
         "dark_exp_10_gain_80_bin_1_-5C_stack_30.FITS", std::nullopt, "flat_gain_80_ir_2.fits", "cam_0"},
        {"wideCamera", header(-7.0).addString("CAMERA", "wide"), "dark_exp_10_gain_80_bin_1_-7C_stack_40.fits",
         std::nullopt, "flat_gain_80_ir_1.fits", "cam_1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto selection = DwarfCalibrationLibrary::select(dir / "library", light(c.header));
        if (c.dark)
            EXPECT_EQ(selection.dark, master("dark", c.camera, *c.dark));
        else
            EXPECT_FALSE(selection.dark);
        if (c.rejectedDifference) {
            // Stops here when nothing was reported, since the next lines dereference the value.
            // The dark reported is the nearest one: for -1.5 that is -5C at 3.5 degrees, not -7C
            // at 5.5.
            ASSERT_TRUE(selection.rejectedDark);
            EXPECT_EQ(selection.rejectedDark->url, master("dark", c.camera, "dark_exp_10_gain_80_bin_1_-5C_stack_30.FITS"));
            EXPECT_DOUBLE_EQ(selection.rejectedDark->temperatureDifferenceC, *c.rejectedDifference);
        } else {
            EXPECT_FALSE(selection.rejectedDark);
        }
        EXPECT_EQ(selection.flat, master("flat", c.camera, c.flat));
        EXPECT_EQ(selection.bias, master("bias", c.camera, "bias_gain_80.fits"));
    }
}

TEST_F(LibraryTest, FullTiesGoToTheFirstListed) {
    const fs::path folder = dir / "tie";
    // The two names differ in the bin number alone, so exposure, gain, temperature distance and
    // stack count are all equal and nothing but listing order can decide.
    for (const char* name : {"dark_exp_5_gain_60_bin_1_10C_stack_20.fits", "dark_exp_5_gain_60_bin_2_10C_stack_20.fits"}) {
        fs::create_directories(folder / "dark" / "cam_0");
        test::writeFile(folder / "dark" / "cam_0" / name, "Dummy");
    }
    // The order of a directory listing is unspecified, so the expected winner is asked from the
    // file system instead of assuming bin_1. No file may be added to this folder between here and
    // the selection.
    const fs::path first = fs::directory_iterator(folder / "dark" / "cam_0")->path();
    const auto selection = DwarfCalibrationLibrary::select(
        folder, light(FitsHeader().addReal("EXPTIME", 5.0).addInteger("GAIN", 60).addReal("DET-TEMP", 11.0)));
    EXPECT_EQ(selection.dark, first);
    EXPECT_FALSE(selection.flat);
    EXPECT_FALSE(selection.bias);
}

TEST_F(LibraryTest, MissingFoldersAndUnreadableLights) {
    // A library folder that does not exist is no error and gives an empty selection. A light that
    // cannot be read is one, even when the library is complete.
    const auto selection = DwarfCalibrationLibrary::select(
        dir / "nowhere", light(FitsHeader().addReal("EXPTIME", 10.0).addInteger("GAIN", 80)));
    EXPECT_EQ(selection, DwarfCalibrationLibrary::Selection{});
    test::writeFile(dir / "dummy.fits", "Dummy");
    EXPECT_THROW(DwarfCalibrationLibrary::select(dir / "library", dir / "dummy.fits"), FITSReadError);
    // Opening a pipe for reading normally waits for a writer, and there is none here, so the light
    // has to be refused without such a wait.
    ASSERT_EQ(::mkfifo((dir / "fifo.fits").c_str(), 0600), 0);
    EXPECT_THROW(DwarfCalibrationLibrary::select(dir / "library", dir / "fifo.fits"), FITSReadError);
}

// A real DWARF II sub header writes its exposure as "EXP", not "EXPTIME": no
// dark is chosen for it, while flat and bias still are.
TEST_F(LibraryTest, RealTelescopeSubHeader) {
    std::ifstream in(std::string(velnor::test::sourceDir()) + "/tests/fixtures/real/capture-software-headers/dwarf2_tele_sub_bin2.txt");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A stream that failed to open reads as empty text, so a wrong fixture path stops the test
    // here instead of showing up as a strange selection.
    ASSERT_FALSE(text.empty());
    const fs::path sub = test::writeHeaderText(dir / "0000.fits", text);
    const auto selection = DwarfCalibrationLibrary::select(dir / "library", sub);
    EXPECT_FALSE(selection.dark);
    EXPECT_FALSE(selection.rejectedDark);
    EXPECT_EQ(selection.flat, master("flat", "cam_0", "flat_gain_80_ir_0.fits"));
    EXPECT_EQ(selection.bias, master("bias", "cam_0", "bias_gain_80.fits"));
}

}  // namespace
}  // namespace velnor
