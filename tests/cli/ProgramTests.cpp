/*
 * Starts the real program in a throwaway folder and compares its exact streams, its exit status
 * and the files it leaves with what is expected. Two tables of cases feed two parameterised tests:
 * one for parsing and option checks, one for checks on paths and frame kinds that must fail before
 * a frame is read. Further tests cover locks, companion files, project versions, memory and
 * licence acceptance. The folder serves as working folder and home at once, so temporary files,
 * caches and the licence record would show up in it too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/image/ImageBuffer.hpp"
#include "core/image/TIFFWriter.hpp"
#include "core/tools/StarNetLicense.hpp"
#include "core/util/OutputLock.hpp"
#include "core/tools/StarNetTools.hpp"
#include "tests/cli/ProgramRunner.hpp"
#include "tests/support/BuiltPaths.hpp"
#include "tests/support/FitsFileWriter.hpp"
#include "tests/support/HostileFiles.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

// Read once, before the tests start. The stored text already ends in the newline the program
// prints after its help, so it is compared as it stands.
const std::string golden = [] {
    return test::readFile(fs::path(velnor::test::sourceDir()) / "tests/cli/fixtures/help.txt");
}();

// The search resumes after the inserted value, so a value that itself contains the key is not
// expanded again and the loop ends. The key must not be empty, as an empty one is found at every
// position.
std::string replaced(std::string text, const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// One command line and its expected result, shared by both tables. The name becomes part of the
// test's name, so it has to be unique within its table and made of letters, digits and
// underscores.
struct ProgramCase {
    std::string name;
    std::vector<std::string> args;
    /// Exact streams; "{dir}" stands for the working folder, "{help}" for the help text.
    std::string standardOutput;
    // Compared whole, so a warning printed ahead of the error has to be listed as well, in order.
    std::string standardError;
    int status;
};

// Empty, because the cases differ in their data alone; the folder is set up in the test body.
class VelnorStackProgram : public testing::TestWithParam<ProgramCase> {};

TEST_P(VelnorStackProgram, PrintsAndExitsAsSpecified) {
    const auto& c = GetParam();
    test::TempDir home;
    // The expected messages hold resolved paths, so a temporary folder reached through a symbolic
    // link has to be resolved here as well.
    const fs::path dir = fs::canonical(home.path());
    // These files exist but are not pictures: a case that gets past the checks would fail with a
    // reader's message instead of the expected one.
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

// The order of words matters in several cases. Options are scanned from left to right, so "-h
// --kappa x" prints the help while "--kappa x --help" stops at the number. Checks that weigh
// options against each other come after the scan, which is why --help still wins behind "-o
// x.psd". A star stretch of 1.5 lies within the scene limit of 2.0 but beyond the layer limit of
// 1.0, and it is refused although --star-rendering comes first. "./b.fits" must be recognised as
// the input b.fits.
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
         "The output {dir}/master.tiff would overwrite the input {dir}/master.tiff; choose another path with --out.\n",
         1},
        {"StackNeverOverwritesALight", {"a.fits", "b.fits", "-o", "./b.fits"}, "",
         "The output {dir}/b.fits would overwrite the input {dir}/b.fits; choose another path with --out.\n", 1},
    }),
    [](const testing::TestParamInfo<ProgramCase>& info) { return info.param.name; });

// ---- Checks before any frame is read ----

/// Every name in a folder, hidden ones included.
std::set<std::string> namesIn(const fs::path& folder) {
    // A set, because the order of directory entries is unspecified. Subfolders count by name
    // alone, so what appears inside them has to be checked separately.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

/// A FITS file whose header is whole but whose data is missing: reading it as
/// a frame fails, so a run that reports anything else never read it.
void writeHeaderOnly(const fs::path& path, const std::string& card, const std::string& kind) {
    // The exposure and gain cards make it look like an ordinary frame; an empty card name would
    // leave the frame's kind unstated.
    test::FitsHeader header;
    header.addReal("EXPTIME", 15.0).addInteger("GAIN", 80);
    if (!card.empty()) header.addString(card, kind);
    test::writeFile(path, test::FitsFileWriter::headerBlocks(16, 16, header));
}

/// A night of mistakes: lights, darks and a bias frame (all header only), a
/// folder of raw darks that are no pictures, an empty calibration library and
/// a folder for output.
class CheckedBeforeWork : public testing::TestWithParam<ProgramCase> {
protected:
    // Runs anew for each case, so a file left by one case cannot reach the next. The kinds are
    // spelled differently on purpose of coverage: "Dark Frame" and "DARK" under IMAGETYP, "Bias"
    // under FRAME.
    void SetUp() override {
        dir = fs::canonical(home.path());
        for (const char* light : {"l1.fits", "l2.fits", "l3.fits"}) writeHeaderOnly(dir / light, "IMAGETYP", "Light Frame");
        writeHeaderOnly(dir / "d1.fits", "IMAGETYP", "Dark Frame");
        writeHeaderOnly(dir / "d2.fits", "IMAGETYP", "DARK");
        writeHeaderOnly(dir / "b1.fits", "FRAME", "Bias");
        writeHeaderOnly(dir / "f1.fits", "IMAGETYP", "FLAT");
        fs::create_directories(dir / "darks");
        // Has the extension of a camera raw file but no picture in it, so the run must refuse the
        // folder without decoding this.
        test::writeFile(dir / "darks" / "dark1.cr2", "not read");
        fs::create_directories(dir / "library");
        fs::create_directories(dir / "out");
        test::writeFile(dir / "master.tiff", "not read");
    }
    // Holds the folder for as long as the fixture lives; dir is its resolved path, valid from
    // SetUp on.
    test::TempDir home;
    fs::path dir;
};

TEST_P(CheckedBeforeWork, FailsBeforeAnyFrameIsRead) {
    const auto& c = GetParam();
    // Taken after SetUp and before the run, so any name added or removed at the top level shows as
    // a difference.
    const auto before = namesIn(dir);
    const auto outcome = test::runProgram(c.args, dir, dir);
    EXPECT_EQ(outcome.standardOutput, replaced(c.standardOutput, "{dir}", dir.string()));
    EXPECT_EQ(outcome.standardError, replaced(c.standardError, "{dir}", dir.string()));
    EXPECT_EQ(outcome.status, c.status);
    // Nothing written and nothing left: no master, no preview, no temporary
    // file, no frame cache (the temporary folder is `dir` too).
    EXPECT_EQ(namesIn(dir), before);
    // The comparison above does not look into subfolders, so the output folder needs its own
    // check.
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    EXPECT_EQ(test::readFile(dir / "master.tiff"), "not read");
}

// Messages about --out repeat the name as typed, others give the resolved path, and the expected
// texts keep that difference. "out/../l1.fits" resolves to l1.fits and so counts as given twice. A
// lone folder is reported as a folder, not as too few frames. "out/master.JPG" is refused for a
// stack, while --restretch accepts .jpg among its formats, so the two modes have separate
// messages. An unknown option ahead of --help fails, as the scan reaches it first.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckedBeforeWork,
    testing::ValuesIn(std::vector<ProgramCase>{
        {"MissingOutputFolder", {"l1.fits", "l2.fits", "-o", "nowhere/m.tiff"}, "",
         "Cannot write the output into {dir}/nowhere: No such file or directory\n", 1},
        {"OutputInsideAFile", {"l1.fits", "l2.fits", "-o", "master.tiff/m.tiff"}, "",
         "Cannot write the output into {dir}/master.tiff: Not a directory\n", 1},
        {"FolderAsOutput", {"l1.fits", "l2.fits", "-o", "out/"}, "",
         "The output {dir}/out is a folder: give --out a file name.\n", 1},
        {"FitsOutput", {"l1.fits", "l2.fits", "-o", "out/master.fits"}, "",
         "--out out/master.fits: the stacked master is a 32-bit TIFF, so its name must end in .tif or .tiff\n", 1},
        {"JpegOutput", {"l1.fits", "l2.fits", "-o", "out/master.JPG"}, "",
         "--out out/master.JPG: the stacked master is a 32-bit TIFF, so its name must end in .tif or .tiff\n", 1},
        {"RestretchToAnUnknownFormat", {"--restretch", "master.tiff", "-o", "out/m.fits"}, "",
         "--out out/m.fits: the picture is written as TIFF, JPEG, PNG or PSD, so its name must end in .tif, .tiff, "
         ".jpg, .jpeg, .png or .psd\n",
         1},
        {"RawCalibrationFoldersWithFitsLights", {"l1.fits", "l2.fits", "--darks", "darks", "-o", "out/m.tiff"}, "",
         "FITS frames take FITS calibration masters, not RGB calibration: l1.fits\n", 1},
        {"MissingCalibrationLibrary", {"l1.fits", "l2.fits", "--calibrate", "lib", "-o", "out/m.tiff"}, "",
         "--calibrate: {dir}/lib does not exist\n", 1},
        {"CalibrationLibraryIsAFile", {"l1.fits", "l2.fits", "--calibrate", "d1.fits", "-o", "out/m.tiff"}, "",
         "--calibrate: {dir}/d1.fits is not a folder\n", 1},
        {"UnknownOption", {"l1.fits", "l2.fits", "--drak", "d1.fits"}, "", "Unknown option --drak; see --help\n", 1},
        {"UnknownOptionBeforeHelp", {"--no-gate", "--help"}, "", "Unknown option --no-gate; see --help\n", 1},
        {"FolderAmongTheInputs", {"l1.fits", "darks", "l2.fits"}, "",
         "{dir}/darks is a folder: give the frames inside it\n", 1},
        {"OnlyAFolder", {"darks"}, "", "{dir}/darks is a folder: give the frames inside it\n", 1},
        {"SameFileTwice", {"l1.fits", "l2.fits", "out/../l1.fits"}, "",
         "{dir}/l1.fits is given more than once: give each frame once\n", 1},
        // What a shell makes of `--dark d*.fits`: the first dark is the
        // master, the others land among the lights.
        {"DarkFramesAmongTheLights", {"--dark", "d1.fits", "d2.fits", "l1.fits", "l2.fits"}, "",
         "{dir}/d2.fits is a dark frame (IMAGETYP 'DARK'), not a light: only light frames are stacked, and --dark "
         "takes one master file\n",
         1},
        {"BiasFrameByItsFrameCard", {"l1.fits", "l2.fits", "b1.fits"}, "",
         "{dir}/b1.fits is a bias frame (FRAME 'Bias'), not a light: only light frames are stacked, and --bias takes "
         "one master file\n",
         1},
        {"FlatFrameAmongTheLights", {"f1.fits", "l1.fits", "l2.fits"}, "",
         "{dir}/f1.fits is a flat frame (IMAGETYP 'FLAT'), not a light: only light frames are stacked, and --flat "
         "takes one master file\n",
         1},
    }),
    [](const testing::TestParamInfo<ProgramCase>& info) { return info.param.name; });

// Permission bits do not stop root from writing, so under root the program has to run as another
// user for this refusal to happen at all; where that cannot be arranged the test is skipped.
TEST_F(CheckedBeforeWork, ReadOnlyOutputFolderFailsBeforeAnyFrameIsRead) {
    if (!test::canRunUnprivileged()) GTEST_SKIP() << "running as root without setpriv";
    // The program may run as another user: let it into the folder, but not write in "locked".
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir / "locked");
    // Read and enter but no write, for owner, group and others alike, so the result is the same
    // whichever user the program runs as.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    test::ProgramOptions options;
    // Has an effect only when the tests run as root; otherwise the program starts as the current
    // user.
    options.unprivileged = true;
    // Standard error is kept apart in a file the program may not write itself: the runner opens it.
    const auto outcome =
        test::startProgram({"l1.fits", "l2.fits", "-o", "locked/m.tiff"}, dir, dir, options)->wait();
    EXPECT_EQ(outcome.standardOutput, "");
    EXPECT_EQ(outcome.standardError, "Cannot write the output into " + (dir / "locked").string() +
                                         ": Permission denied\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(fs::is_empty(dir / "locked"));
    // Gives write permission back before the temporary folder is cleared, since an ordinary user
    // cannot delete entries from a folder without it.
    fs::permissions(dir / "locked", fs::perms::owner_all);
}

// Two runs given the same output: the second is refused before it reads
// anything, and the first one's lock file goes with the first run.
TEST_F(CheckedBeforeWork, ASecondRunOnTheSameOutputIsRefused) {
    const fs::path out = dir / "out/m.tiff";
    {
        // Held by the test's own process, which stands in for the first run. The inner block ends
        // its life before the last check, which expects the lock file to be gone.
        const OutputLock held(out);
        // A stack and a re-stretch have to respect the same lock, and "out/../out/m.tiff" has to
        // resolve to the same output as "out/m.tiff".
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"l1.fits", "l2.fits", "-o", "out/m.tiff"},
              std::vector<std::string>{"--restretch", "master.tiff", "-o", "out/../out/m.tiff"}}) {
            const auto outcome = test::runProgram(args, dir, dir);
            EXPECT_EQ(outcome.standardError, "Another run is writing " + out.string() +
                                                 "; wait for it to end or choose another path with --out.\n");
            EXPECT_EQ(outcome.status, 1);
            // The lock of "m.tiff" is the hidden file ".m.tiff.lock" beside it. The refused run
            // must neither remove it nor add one of its own.
            EXPECT_EQ(namesIn(dir / "out"), std::set<std::string>{".m.tiff.lock"});
        }
        // Another output in the same folder is free.
        EXPECT_NO_THROW(OutputLock(dir / "out/other.tiff"));
    }
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// Runs whose outputs meet only in a companion file: "-o x" and "-o x.tiff"
// both make "x.preview.tiff", so while one runs the other is refused; and a
// run never replaces as its preview the master an earlier "-o y.preview.tiff"
// wrote.
TEST_F(CheckedBeforeWork, RunsWhoseCompanionFilesMeetAreKeptApart) {
    // Names the shared preview and not the master asked for, because the preview is the file on
    // which the two runs meet.
    const std::string busy = "Another run is writing " + (dir / "out/x.preview.tiff").string() +
                             "; wait for it to end or choose another path with --out.\n";
    {
        // The two files a run with "-o out/x" would write, locked together as that run would lock
        // them.
        const std::vector<fs::path> first = {dir / "out/x", dir / "out/x.preview.tiff"};
        const OutputLock held(first);
        // Its master out/x.tiff is free; the clash comes from the preview, as ".tiff" gives way to
        // ".preview.tiff" and yields out/x.preview.tiff again.
        const auto outcome = test::runProgram({"l1.fits", "l2.fits", "-o", "out/x.tiff"}, dir, dir);
        EXPECT_EQ(outcome.standardError, busy);
        EXPECT_EQ(outcome.status, 1);
        // The refused run let go of the lock it had taken on its own master.
        EXPECT_EQ(namesIn(dir / "out"), (std::set<std::string>{".x.lock", ".x.preview.tiff.lock"}));
    }
    EXPECT_TRUE(fs::is_empty(dir / "out"));

    const fs::path earlier = dir / "out/y.preview.tiff";
    // A genuine linear 32-bit TIFF, written by the program's own writer, so that it can be told
    // for a master in spite of its preview-like name.
    TIFFWriter().writeLinear32F(ImageBuffer(4, 3), earlier);
    const std::string bytes = test::readFile(earlier);
    const auto outcome = test::runProgram({"l1.fits", "l2.fits", "-o", "out/y.tiff"}, dir, dir);
    EXPECT_EQ(outcome.standardError, "Writing " + (dir / "out/y.tiff").string() + " would replace the master " +
                                         earlier.string() +
                                         " that another run wrote; choose another path with --out.\n");
    EXPECT_EQ(outcome.status, 1);
    // Comparing the bytes also catches a file rewritten under the same name, which the listing
    // below would miss.
    EXPECT_EQ(test::readFile(earlier), bytes);
    EXPECT_EQ(namesIn(dir / "out"), std::set<std::string>{"y.preview.tiff"});
}

// A later run never replaces a file of an earlier run's master: "-o x" made
// x and x.preview.tiff, so "-o x.tiff" is refused before anything is read.
TEST_F(CheckedBeforeWork, AnEarlierMastersPreviewIsNeverReplaced) {
    // The master has no extension, so it must be found as the owner of x.preview.tiff without
    // relying on one.
    TIFFWriter().writeLinear32F(ImageBuffer(4, 3), dir / "out/x");
    // Plain text, so nothing inside this file can say whose preview it is; the refusal has to come
    // from the master beside it.
    test::writeFile(dir / "out/x.preview.tiff", "x's preview");
    const auto outcome = test::runProgram({"l1.fits", "l2.fits", "-o", "out/x.tiff"}, dir, dir);
    EXPECT_EQ(outcome.standardError, "Writing " + (dir / "out/x.tiff").string() + " would replace " +
                                         (dir / "out/x.preview.tiff").string() + ", which belongs to the master " +
                                         (dir / "out/x").string() + "; choose another path with --out.\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(test::readFile(dir / "out/x.preview.tiff"), "x's preview");
    EXPECT_EQ(namesIn(dir / "out"), (std::set<std::string>{"x", "x.preview.tiff"}));
}

// The master of a version the project lists is never replaced: the run says
// which version, and the next free number, and writes nothing.
TEST_F(CheckedBeforeWork, AListedVersionsMasterIsRefusedAndNothingIsWritten) {
    const fs::path package = dir / "M31.velnor";
    fs::create_directories(package / "masters");
    fs::create_directories(package / "previews");
    // Version 2 is missing from the list on purpose of the check: the advice must be one above the
    // highest number, 3 + 1 = 4, and not the gap at 2.
    test::writeFile(package / "project.json", R"({"highestVersionNumber": 3, "versions": [{"number": 1}, {"number": 3}]})");
    for (const char* master : {"v1.tiff", "v3.tiff"}) TIFFWriter().writeLinear32F(ImageBuffer(4, 3), package / "masters" / master);
    test::writeFile(package / "masters/v3.preview.tiff", "its preview");
    test::writeFile(package / "previews/v3.jpg", "its stored preview");
    // Copies taken after the set-up and before the run, to be compared byte for byte below.
    const std::string project = test::readFile(package / "project.json");
    const std::string master = test::readFile(package / "masters/v3.tiff");

    const auto outcome = test::runProgram({"l1.fits", "l2.fits", "-o", "M31.velnor/masters/v3.tiff"}, dir, dir);
    EXPECT_EQ(outcome.standardOutput, "");
    // The package appears by its folder name, while the suggested path is written in full even
    // though --out was given as a relative one.
    EXPECT_EQ(outcome.standardError, "Version 3 of M31.velnor is listed in its project, so its master is not "
                                     "replaced; write the new master as version 4 with --out " +
                                         (package / "masters/v4.tiff").string() + ".\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(test::readFile(package / "project.json"), project);
    EXPECT_EQ(test::readFile(package / "masters/v3.tiff"), master);
    EXPECT_EQ(test::readFile(package / "previews/v3.jpg"), "its stored preview");
    // No v4.tiff, lock or temporary file may appear: the run suggests the next version but does
    // not create it.
    EXPECT_EQ(namesIn(package / "masters"), (std::set<std::string>{"v1.tiff", "v3.tiff", "v3.preview.tiff"}));
}

// Lights too large for the memory at hand (here a machine of 64 MiB) are
// refused in one sentence before any work starts, instead of the system
// ending the run part way.
TEST_F(CheckedBeforeWork, AStackTooLargeForTheMemoryIsRefusedBeforeItStarts) {
    test::FitsHeader header;
    header.addString("IMAGETYP", "Light Frame");
    // Lights of every kind whose headers claim 2000 × 2000 pixels.
    const std::string fits = test::FitsFileWriter::headerBlocks(2000, 2000, header);
    // A real 16 × 16 JPEG whose header is changed to claim more, so the estimate has to come from
    // the claimed size and not from the length of the file.
    const std::string jpeg = test::withClaimedSize(test::flatJpeg(16, 16, 3, false, false), 2000, 2000);
    // The length is passed because the bytes contain zeros; without it the string would end at the
    // first of them, after eight bytes.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x07\xd0\0\0\x07\xd0\x08\x02\0\0\0\0\0\0\0", 33);
    for (const auto& [extension, bytes] : {std::pair{".fits", fits}, std::pair{".jpg", jpeg}, std::pair{".png", png}}) {
        // Two lights, since a single one would be refused for being too few. The names differ per
        // format, so files from an earlier round do not get in the way.
        const std::string first = std::string("big1") + extension, second = std::string("big2") + extension;
        for (const std::string& light : {first, second}) test::writeFile(dir / light, bytes);
        test::ProgramOptions options;
        options.extraEnvironment["LD_PRELOAD"] = velnor::test::smallMemoryLibrary();
        // In an address sanitizer build the runtime insists on being loaded first, which the
        // preloaded library would break; this turns that check off. The runner appends it to
        // sanitizer options already set.
        options.extraEnvironment["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        const auto outcome = test::startProgram({first, second, "-o", "out/m.tiff"}, dir, dir, options)->wait();
        // An empty standard output shows that the refusal came before the stack wrote its first
        // log line.
        EXPECT_EQ(outcome.standardOutput, "") << extension;
        EXPECT_EQ(outcome.standardError, "Error: Not enough memory to stack the frames.\n") << extension;
        EXPECT_EQ(outcome.status, 1) << extension;
        EXPECT_TRUE(fs::is_empty(dir / "out")) << extension;
    }
}

TEST_F(CheckedBeforeWork, SaysWhenNothingInTheLibraryMatchesTheFirstLight) {
    // The library folder exists but is empty. That earns a notice and the run goes on, unlike a
    // missing library, which ends the run in the table above.
    const auto outcome = test::runProgram({"l1.fits", "l2.fits", "--calibrate", "library", "-o", "out/m.tiff"}, dir, dir);
    // The line comes first, before the stack's own log.
    EXPECT_TRUE(outcome.standardOutput.starts_with("No dark, flat or bias in " +
                                                   (dir / "library").string() + " matched l1.fits\n"))
        << outcome.standardOutput;
    // The header-only lights then fail to load.
    EXPECT_TRUE(outcome.standardError.starts_with("Error: ")) << outcome.standardError;
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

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
    // Reads the record at the place the runner names in VELNOR_ACCEPTED_LICENSES. A missing file
    // gives an empty object, so a test that expects an entry fails on the comparison and not on an
    // exception.
    nlohmann::json record() const {
        if (!fs::exists(dir / "accepted.json")) return nlohmann::json::object();
        return nlohmann::json::parse(test::readFile(dir / "accepted.json"));
    }
    test::TempDir home;
    fs::path dir;
    fs::path program;
};

// The tool is given through a symbolic link with another licence text beside it. The text that
// counts is the one next to the file the link points to, so both printed lines must name
// tool/bin/LICENSE.txt.
TEST_F(LicenceAcceptance, ShowsTheTextsDigestThenRecordsIt) {
    const fs::path license = dir / "tool" / "bin" / "LICENSE.txt";
    // The mixed line endings matter: the digest is taken over the bytes as stored, so reading the
    // text with "\r\n" turned into "\n" would give another value.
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
    // Acceptance is complete before the inputs are counted, so it is recorded although the run
    // then ends for lack of frames.
    EXPECT_EQ(outcome.standardError, "Need at least 2 input frames. See --help.\n");
    EXPECT_EQ(outcome.status, 1);
    // Compares the whole object, so an entry for a tool that was not accepted would fail as well.
    EXPECT_EQ(record(), (nlohmann::json{{"starnet2", digest}}));
}

TEST_F(LicenceAcceptance, TakesOnlyTheTextBesideTheProgram) {
    // A place where packages commonly install licence texts. The text must not be taken from
    // there, as it does not lie beside the program.
    fs::create_directories(dir / "tool" / "share" / "doc" / "starnet2");
    test::writeFile(dir / "tool" / "share" / "doc" / "starnet2" / "LICENSE.txt", "elsewhere");

    const auto outcome = test::runProgram(
        {"--star-engine", "starnet2", "--starnet-tool", program.string(), "--accept-starnet-license"}, dir, dir);
    EXPECT_EQ(outcome.standardOutput, "");
    // The expected text comes from the error type itself, so the test pins which error is raised
    // and leaves its wording free.
    EXPECT_EQ(outcome.standardError,
              "Error: " + StarNetToolError::licenseNotFound(StarNetTool::starNet2).description() + "\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_FALSE(fs::exists(dir / "accepted.json"));
}

// Uses the other tool, as the one acceptance option serves both engines. The path does not exist,
// and that is reported ahead of the missing input frames.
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
