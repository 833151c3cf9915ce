/*
 * Runs the stacking program as a child process, mostly on small generated nights, and judges it by
 * its exit status, the text it prints and the files it leaves. The StackingRoad tests share one
 * folder and one master, stacked before the first of them, so each writes its own output under
 * other names; the remaining tests build a folder of their own. Tests that kill or interrupt the
 * program start it without waiting, watch its folder or its output for the right moment, send the
 * signal and only then collect the outcome. Sizes and sample formats are read back from the
 * written TIFFs, so that the messages can be held against the files themselves.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <thread>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "core/develop/Recipe.hpp"
#include "core/image/TIFFReader.hpp"
#include "core/project/ProjectPackage.hpp"
#include "tests/cli/ProgramRunner.hpp"
#include "tests/support/BuiltPaths.hpp"
#include "tests/support/FitsFileWriter.hpp"
#include "tests/support/SampleNight.hpp"
#include "tests/support/Sanitizers.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

/// Bits per sample, samples per pixel and sample format of a TIFF.
struct TIFFLayout {
    // All fields stay 0 when the file cannot be opened, so a check such as bits == 32 also proves
    // that the file is there and is a TIFF.
    int bits = 0, samples = 0, format = 0;
    std::uint32_t width = 0, height = 0;
};

// Reads just the tags of the first image in the file, not its pixels. The smart pointer closes the
// file on return.
TIFFLayout layoutOf(const fs::path& file) {
    TIFFLayout layout;
    std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(file.c_str(), "r"), [](TIFF* t) {
        if (t) TIFFClose(t);
    });
    if (!tiff) return layout;
    // libtiff stores these three tags through pointers to 16-bit values, so they are read into
    // locals of that size and widened afterwards. Width and height are 32-bit and go straight into
    // the layout.
    std::uint16_t bits = 0, samples = 0, format = SAMPLEFORMAT_UINT;
    TIFFGetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    // The defaulted call gives the standard's value, unsigned integer, when a file carries no
    // sample format tag.
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &layout.width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &layout.height);
    layout.bits = bits;
    layout.samples = samples;
    layout.format = format;
    return layout;
}

// A width of 512 gives 60 stars and a nebula; another width, such as the mosaic's 900, gives 200
// stars and no nebula. Callers change single fields, such as the number of lights, before
// generating the night.
test::SampleNight::Parameters nightParameters(std::int64_t width) {
    test::SampleNight::Parameters p;
    p.width = width;
    p.height = 384;
    p.lights = 6;
    // With no darks, flats or biases the night consists of lights alone, so the runs stack
    // uncalibrated frames.
    p.darks = 0;
    p.flats = 0;
    p.biases = 0;
    p.starCount = width == 512 ? 60 : 200;
    p.nebula = width == 512;
    p.defects = {};
    p.seed = 7;
    return p;
}

/// One shared night of six 512 × 384 lights with 60 stars, stacked once.
class StackingRoad : public testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite, so the tests share the cost
    // of one stack. The outcome is only stored here; tests that need the shared master check its
    // status first.
    static void SetUpTestSuite() {
        home = std::make_unique<test::TempDir>("velnor-cli-run");
        // Links in the temporary path are resolved because the expected messages compare this path
        // letter by letter with what the program prints.
        dir = fs::canonical(home->path());
        const test::SampleNight night(nightParameters(512));
        const auto written = night.write(dir / "night");
        // The lights become f1.fits to f6.fits in the folder the program runs in, so the tests can
        // name them by short relative paths.
        for (std::size_t i = 0; i < written.lights.size(); ++i)
            fs::copy_file(written.lights[i], dir / ("f" + std::to_string(i + 1) + ".fits"));
        fs::create_directory(dir / "out");
        stacked = test::runProgram({"f1.fits", "f2.fits", "f3.fits", "f4.fits", "f5.fits", "f6.fits", "-o",
                                    "out/m.tiff", "--no-quality-gate"},
                                   dir, dir);
    }
    // Lets go of the folder after the last test of the suite instead of at the exit of the test
    // program.
    static void TearDownTestSuite() { home.reset(); }

    // These are static because GoogleTest makes a new fixture object for each test; ordinary
    // members would lose the stacked master between tests.
    static inline std::unique_ptr<test::TempDir> home;
    static inline fs::path dir;
    static inline test::ProgramOutcome stacked;
};

TEST_F(StackingRoad, WritesTheMasterAndPreviewAndReportsThem) {
    ASSERT_EQ(stacked.status, 0) << stacked.standardError << stacked.standardOutput;
    EXPECT_EQ(stacked.standardError, "");
    // The expected report is built from this layout, so the size the program prints has to agree
    // with the file it wrote. The lights are 512 wide, and more than 400 columns have to remain.
    const TIFFLayout master = layoutOf(dir / "out" / "m.tiff");
    EXPECT_EQ(master.bits, 32);
    EXPECT_EQ(master.samples, 3);
    EXPECT_EQ(master.format, SAMPLEFORMAT_IEEEFP);
    EXPECT_GT(master.width, 400u);
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "m.preview.tiff"));

    // The pattern is tied to the end of the output, so nothing may follow the report. From 3 to 6
    // aligned frames are accepted, while the exclusions must read "none" because the quality gate
    // is off.
    const std::regex report("\nDone in [0-9]+\\.[0-9]s\n"
                            "  aligned:   [3-6]/6 frames\n"
                            "  excluded:  none \\(quality gate; --no-quality-gate disables\\)\n"
                            "  skipped:   [^\n]+\n"
                            "  master:    " +
                            (dir / "out" / "m.tiff").string() + " \\(" + std::to_string(master.width) + "\u00D7" +
                            std::to_string(master.height) +
                            ", 32-bit float linear\\)\n"
                            "  preview:   " +
                            (dir / "out" / "m.preview.tiff").string() + " \\(auto-stretched\\)\n$");
    EXPECT_TRUE(std::regex_search(stacked.standardOutput, report)) << stacked.standardOutput;
}

// A preview that cannot be made (here the star-removal program fails) leaves
// the new master in place, and the message says that the master was written
// and why the preview was not.
TEST_F(StackingRoad, APreviewThatCannotBeMadeSaysTheMasterWasWritten) {
    fs::create_directories(dir / "blocked");
    // The script exits with 1 whatever arguments it gets, so the star-removal step fails while the
    // stacking before it can succeed.
    test::writeFile(dir / "blocked/fail.sh", "#!/bin/sh\nexit 1\n");
    fs::permissions(dir / "blocked/fail.sh", fs::perms::owner_all);
    const auto outcome = test::runProgram({"f1.fits", "f2.fits", "f3.fits", "-o", "blocked/m.tiff", "--no-quality-gate",
                                           "--starless-tool", (dir / "blocked/fail.sh").string()},
                                          dir, dir);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.standardError.find("Error: The master " + (dir / "blocked/m.tiff").string() +
                                         " was written, but its preview was not: "),
              std::string::npos)
        << outcome.standardError;
    // A depth of 32 shows that the master opens as a TIFF, since layoutOf gives 0 for a file it
    // cannot open.
    EXPECT_EQ(layoutOf(dir / "blocked/m.tiff").bits, 32);
    EXPECT_FALSE(fs::exists(dir / "blocked/m.preview.tiff"));
}

TEST_F(StackingRoad, RestretchReportsAutoToneAndSavesTheRecipeBesideTheMaster) {
    ASSERT_EQ(stacked.status, 0);
    const auto outcome = test::runProgram(
        {"--restretch", "out/m.tiff", "-o", "out/m.png", "--stretch", "ghs", "--auto-tone", "--save-recipe"}, dir, dir);
    ASSERT_EQ(outcome.status, 0) << outcome.standardError;
    EXPECT_EQ(outcome.standardError, "");
    const Recipe saved = Recipe::read(dir / "out" / "m.recipe.json");
    EXPECT_EQ(saved.stretchMode, StretchMode::ghs);
    // Three numbers are captured: the sky target and black level of the auto tone line, then the
    // sky target of the line about the preview.
    const std::regex lines("Auto tone: --sky-target ([0-9.]+) --black-level ([0-9.]+)\n"
                           "Re-stretched preview: " +
                           (dir / "out" / "m.png").string() + " \\(ghs stretch, sky target ([0-9.e-]+)\\)\n" +
                           "Recipe saved: " + (dir / "out" / "m.recipe.json").string() + "\n$");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(outcome.standardOutput, match, lines)) << outcome.standardOutput;
    // The sky target must be printed with enough digits to read back as exactly the saved value.
    // The black level may differ by 0.000005, half a unit in the fifth decimal place.
    EXPECT_EQ(std::stod(match[3]), saved.skyTarget);
    EXPECT_NEAR(std::stod(match[2]), saved.blackLevel, 5e-6);
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "m.png"));
}

// The finished pictures of the night, whose master keeps the border the
// drift left: developed with gradient removal its corners stay at the sky, and
// the automatic black level clips no more than it promises in the 8-bit
// picture and leaves the sky well above black.
TEST_F(StackingRoad, RestretchedPicturesKeepTheCornersAndClipWhatTheyPromise) {
    ASSERT_EQ(stacked.status, 0);
    // A picture that cannot be read is reported and replaced by an empty buffer, because ASSERT
    // cannot be used in a lambda that returns a value.
    const auto read = [&](const char* name) {
        auto picture = TIFFReader::read(dir / "out" / name);
        EXPECT_TRUE(picture.has_value()) << name;
        return picture ? picture->image : ImageBuffer();
    };

    const auto ghs = test::runProgram(
        {"--restretch", "out/m.tiff", "-o", "out/gradient.tiff", "--remove-gradient", "--stretch", "ghs", "--auto-tone"},
        dir, dir);
    ASSERT_EQ(ghs.status, 0) << ghs.standardError;
    // Had the program left the gradient fit out, the corner check below would say nothing about
    // gradient removal, so that message must be absent.
    EXPECT_EQ(ghs.standardOutput.find("Gradient fit not applied"), std::string::npos) << ghs.standardOutput;
    const ImageBuffer developed = read("gradient.tiff");
    // More than 24 columns keep the left and right corner blocks, 12 wide each, from overlapping.
    ASSERT_GT(developed.width, 24);
    std::vector<float> green;
    // Pixels are stored as three interleaved values, so 3 * i + 1 is the green one of pixel i.
    for (std::int64_t i = 0; i < developed.pixelCount(); ++i) green.push_back(developed.pixels[3 * i + 1]);
    std::sort(green.begin(), green.end());
    // The median serves as the sky level because the few bright pixels of stars hardly move it, as
    // they would a mean.
    const double sky = green[green.size() / 2];
    std::vector<double> deviations;
    for (float value : green) deviations.push_back(std::abs(value - sky));
    std::nth_element(deviations.begin(), deviations.begin() + deviations.size() / 2, deviations.end());
    // The median distance from the median, times 1.4826, equals the standard deviation for
    // normally distributed noise and is little affected by stars. A median distance of 0.01 gives
    // a sigma of about 0.0148.
    const double sigma = 1.4826 * deviations[deviations.size() / 2];
    ASSERT_GT(sigma, 0.0);
    // These are the first column and row of the last 12: a picture 500 wide has its right blocks
    // at columns 488 to 499.
    const std::int64_t right = developed.width - 12, bottom = developed.height - 12;
    for (auto [x0, y0] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {right, 0}, {0, bottom}, {right, bottom}}) {
        double sum = 0;
        for (std::int64_t y = y0; y < y0 + 12; ++y)
            for (std::int64_t x = x0; x < x0 + 12; ++x) sum += developed.pixels[static_cast<std::size_t>(developed.index(x, y) + 1)];
        // 144 is the pixel count of a 12 × 12 block. Only a corner darker than the sky can fail:
        // with sky 0.25 and sigma 0.0148, a mean of 0.22 is 2.0 sigma below and passes, while 0.20
        // is 3.4 below and fails. A brighter corner gives a negative number.
        EXPECT_LT((sky - sum / 144) / sigma, 3.0) << "corner block at " << x0 << ", " << y0;
    }

    // Black as the picture is seen and exported at 8 bits: every channel
    // rounds to 0. The sky is the median brightest channel.
    const std::vector<std::vector<std::string>> tones{
        {"--stretch", "flat"}, {"--stretch", "flat", "--color-grip", "1"}, {"--stretch", "ghs"}};
    for (const auto& tone : tones) {
        // Each tone overwrites the same toned.tiff, so the picture is read and judged before the
        // next run begins.
        std::vector<std::string> arguments{"--restretch", "out/m.tiff", "-o", "out/toned.tiff", "--auto-tone"};
        arguments.insert(arguments.end(), tone.begin(), tone.end());
        const auto toned = test::runProgram(arguments, dir, dir);
        ASSERT_EQ(toned.status, 0) << toned.standardError;
        const ImageBuffer exported = read("toned.tiff");
        std::vector<float> peaks;
        for (std::int64_t i = 0; i < exported.pixelCount(); ++i)
            peaks.push_back(std::max({exported.pixels[3 * i], exported.pixels[3 * i + 1], exported.pixels[3 * i + 2]}));
        // 0.5 / 255 is about 0.00196. When the brightest channel lies below it, the other two do
        // as well, so testing the peak is enough.
        const auto black = std::count_if(peaks.begin(), peaks.end(), [](float peak) { return peak < 0.5f / 255; });
        // At most one pixel in ten thousand may be black. The division is between integers: 196608
        // pixels, a full 512 × 384 frame, allow 19.
        EXPECT_LE(black, exported.pixelCount() / 10000) << toned.standardOutput;
        // Only the middle value is needed, so the peaks are partly ordered around it instead of
        // fully sorted. A median above 0.1 is about 25 of 255 levels.
        std::nth_element(peaks.begin(), peaks.begin() + peaks.size() / 2, peaks.end());
        EXPECT_GT(peaks[peaks.size() / 2], 0.1f) << toned.standardOutput;
    }
}

TEST_F(StackingRoad, RestretchSavesIntoTheProjectVersion) {
    ASSERT_EQ(stacked.status, 0);
    // Version 3 enters the project without a recipe, so a recipe found there afterwards must come
    // from the run. Its master is a copy of the shared one, which saves a second stack.
    const ProjectPackage package(dir / "M31.velnor");
    package.appendVersion(ProjectVersion(3, StackRecord(), std::nullopt), {});
    fs::copy_file(dir / "out" / "m.tiff", package.masterURL(3));

    const auto outcome = test::runProgram(
        {"--restretch", package.masterURL(3).string(), "-o", "out/v3.jpg", "--stretch", "flat", "--save-recipe"}, dir,
        dir);
    ASSERT_EQ(outcome.status, 0) << outcome.standardError;
    EXPECT_TRUE(outcome.standardOutput.ends_with("Recipe saved: " + package.projectFileURL().string() +
                                                 " (version 3)\n"))
        << outcome.standardOutput;
    const auto version = package.read().versionNumbered(3);
    ASSERT_TRUE(version && version->recipe);
    EXPECT_EQ(version->recipe->stretchMode, StretchMode::flat);
    // The run is given no sky target, so the saved recipe has to carry the value 0.25 itself.
    EXPECT_EQ(version->recipe->skyTarget, 0.25);
    // For a master inside a project the recipe goes into the project file alone; a second copy
    // beside the master could come to disagree with it.
    EXPECT_FALSE(fs::exists(Recipe::sidecarURL(package.masterURL(3))));
}

// Two inputs and no input at all must both give the same sentence and status 1.
TEST_F(StackingRoad, RestretchNeedsExactlyOneMaster) {
    const auto outcome = test::runProgram({"--restretch", "f1.fits", "f2.fits", "-o", "out/x.tiff"}, dir, dir);
    EXPECT_EQ(outcome.standardError, "--restretch takes exactly one master TIFF input.\n");
    EXPECT_EQ(outcome.status, 1);
    const auto none = test::runProgram({"--restretch"}, dir, dir);
    EXPECT_EQ(none.standardError, "--restretch takes exactly one master TIFF input.\n");
    EXPECT_EQ(none.status, 1);
}

/// A mosaic session of two panels cut from one wider night: the panels share 124 columns.
TEST(MosaicRoad, StacksEachPanelAndJoinsThem) {
    test::TempDir home("velnor-cli-mosaic");
    const fs::path dir = fs::canonical(home.path());
    const test::SampleNight night(nightParameters(900));
    const fs::path session = dir / "session";
    // Panel 1 takes columns 0 to 511 and panel 2 columns 388 to 899, so the second ends exactly at
    // the night's 900th column.
    constexpr std::int64_t panelWidth = 512, secondLeft = 388;
    for (int panel = 1; panel <= 2; ++panel) {
        const fs::path folder = session / ("Panel_" + std::to_string(panel));
        fs::create_directories(folder);
        const std::int64_t left = panel == 1 ? 0 : secondLeft;
        for (int i = 0; i < 6; ++i) {
            // Frame i of both panels is cut from frame i of the same night, so the stars in the
            // shared columns are the same ones, which the join needs to place panel 2.
            const auto frame = night.frame(test::SampleNight::FrameKind::light, i);
            std::vector<std::uint16_t> cut(static_cast<std::size_t>(panelWidth * frame.height));
            // Copies one row at a time, since the rows of the wide frame are longer than those of
            // the panel. For panel 2, row 1 starts at 900 + 388 = 1288 in the frame and at 512 in
            // the cut.
            for (std::int64_t y = 0; y < frame.height; ++y)
                std::copy_n(frame.adu.begin() + y * frame.width + left, panelWidth, cut.begin() + y * panelWidth);
            test::FitsFileWriter::writeUInt16(folder / ("light_" + std::to_string(i) + ".fits"), panelWidth,
                                              frame.height, cut, frame.header);
        }
    }
    // The paths here must match the folder names made above, and the ids are the panel numbers
    // expected in the output.
    test::writeFile(session / "shotsInfo.json", R"({"mosaicInfo": {"viewScaleX": "1.8", "viewScaleY": "1.0",
        "subviewInfo": [{"id": 1, "path": "Panel_1"}, {"id": 2, "path": "Panel_2"}]}})");

    const auto outcome = test::runProgram({"--mosaic", "session", "-o", "joined.tiff", "--no-quality-gate"}, dir, dir);
    ASSERT_EQ(outcome.status, 0) << outcome.standardError << outcome.standardOutput;
    EXPECT_TRUE(outcome.standardOutput.starts_with("\nPanel 1: 6 lights\n"));
    EXPECT_NE(outcome.standardOutput.find("\n\nPanel 2: 6 lights\n"), std::string::npos);
    EXPECT_NE(outcome.standardOutput.find("\n\nJoining 2 panels\n"), std::string::npos);
    // The number of aligned frames and the canvas trim are left open, but the form is not: the
    // placement error has two decimals and each of the three exposure factors is five characters
    // long, as in 1.000.
    const std::regex summary("\n  panel 1:   aligned [0-9]/6, excluded none, skipped [^\n]+, "
                             "master [0-9]+\u00D7[0-9]+\n"
                             "  panel 2:   aligned [0-9]/6, excluded none, skipped [^\n]+, master [0-9]+\u00D7[0-9]+\n"
                             "  canvas:    [0-9]+\u00D7[0-9]+(, trimmed to [0-9]+\u00D7[0-9]+)?\n"
                             "  panel 2:   placed against panel 1 by [0-9]+ stars, [0-9]+\\.[0-9]{2} px, exposure "
                             "[0-9.]{5} [0-9.]{5} [0-9.]{5}\n"
                             "  master:    " +
                             (dir / "joined.tiff").string());
    EXPECT_TRUE(std::regex_search(outcome.standardOutput, summary)) << outcome.standardOutput;
    const TIFFLayout joined = layoutOf(dir / "joined.tiff");
    EXPECT_EQ(joined.samples, 3);
    // Wider than 600 columns is more than one 512-column panel can give, so both panels must be in
    // the picture.
    EXPECT_GT(joined.width, 600u);
    EXPECT_TRUE(fs::is_regular_file(dir / "joined.preview.tiff"));
}

/// The hidden files of a folder that writes in progress or cut short leave.
std::vector<std::string> temporaryFilesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // Both signs are needed: a name such as .v1.preview.tiff.tmp-x is listed, while
        // v1.preview.tiff and other hidden files are not.
        if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) names.push_back(name);
    }
    return names;
}

/// A stack into a version master of a project package, killed (SIGKILL)
/// while it writes there: the master and its preview are replaced together or
/// not at all, and the next run that writes there removes what the killed one
/// left.
TEST(PackageOutput, AKilledWriteLeavesNoMismatchAndTheNextWriteSweepsItsFiles) {
    test::TempDir home("velnor-cli-killed");
    const fs::path dir = fs::canonical(home.path());
    auto parameters = nightParameters(512);
    parameters.lights = 4;
    const auto written = test::SampleNight(parameters).write(dir / "night");
    const ProjectPackage package(dir / "M31.velnor");
    fs::create_directories(package.mastersURL());
    const fs::path master = package.masterURL(1);
    const fs::path preview = package.mastersURL() / "v1.preview.tiff";
    std::vector<std::string> args;
    for (const auto& light : written.lights) args.push_back(light.string());
    args.insert(args.end(), {"-o", master.string(), "--no-quality-gate"});
    // Both files are read anew at each call. Size tells which run a file came from, because the
    // first run is cropped to at most 320 × 240 and the later ones are not.
    const auto matching = [&] {
        const TIFFLayout m = layoutOf(master), p = layoutOf(preview);
        return m.width == p.width && m.height == p.height;
    };

    // The version as it stands: a cropped master, its preview, and the
    // window's stored preview.
    std::vector<std::string> cropped = args;
    cropped.insert(cropped.end(), {"--crop", "0,0,320,240"});
    const auto first = test::runProgram(cropped, dir, dir);
    ASSERT_EQ(first.status, 0) << first.standardError;
    const TIFFLayout before = layoutOf(master);
    ASSERT_TRUE(matching());
    fs::create_directories(package.previewsURL());
    test::writeFile(package.previewURL(1), "the window's picture of the cropped master");

    // Killed the moment the preview's temporary file appears, when the new
    // master is written and the new preview on its way.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is set before the program starts, so a file created early cannot be missed; its
    // event waits in the queue until it is read.
    ASSERT_GE(::inotify_add_watch(watch, package.mastersURL().c_str(), IN_CREATE), 0);
    auto program = test::startProgram(args, dir, dir);
    bool killed = false;
    // The steady clock keeps the five-minute limit independent of changes to the system time.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!killed && std::chrono::steady_clock::now() < limit) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) {
            // With WNOHANG, waitid also returns 0 when the child is still running and leaves
            // si_pid at 0, hence the zeroed struct and the second test. WNOWAIT leaves an ended
            // child uncollected, so that wait() below can still get its status.
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(program->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid != 0)
                break;  // ended without writing: the checks below tell
            continue;
        }
        // The bytes are read as inotify_event records, so the buffer needs that type's alignment.
        // One read can return several records.
        alignas(inotify_event) char events[4096];
        const ssize_t length = ::read(watch, events, sizeof events);
        // A failed read gives -1, and the loop body then does not run. It also stops at the first
        // successful kill.
        for (ssize_t at = 0; at < length && !killed;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->len > 0 && std::string_view(event->name).starts_with(".v1.preview.tiff.tmp-"))
                killed = ::kill(program->pid(), SIGKILL) == 0;
            // A record is a 16-byte header followed by `len` bytes of padded name, so one with a
            // `len` of 32 moves `at` forward by 48.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    const auto outcome = program->wait();
    // Checked after wait(), so that a run that was never killed shows its own output in the
    // failure message.
    ASSERT_TRUE(killed) << outcome.standardError << outcome.standardOutput;
    // The outcome of a program ended by SIGKILL is -1, which no normal exit status can be.
    EXPECT_EQ(outcome.status, -1);
    // SIGKILL cannot be handled, so the program had no chance to clean up. Its leftovers are what
    // the next run must sweep.
    EXPECT_FALSE(temporaryFilesIn(package.mastersURL()).empty());
    EXPECT_TRUE(matching());
    // The width is still that of the cropped master, so the old pair stayed in place although the
    // new master had been written to its temporary file.
    EXPECT_EQ(layoutOf(master).width, before.width);

    // The next run there: nothing hidden is left, the master is new, and
    // every preview of the version belongs to it.
    const auto again = test::runProgram(args, dir, dir);
    ASSERT_EQ(again.status, 0) << again.standardError;
    EXPECT_EQ(temporaryFilesIn(package.mastersURL()), std::vector<std::string>{});
    // The second run has no crop, so a larger width proves that the master was replaced this time.
    EXPECT_GT(layoutOf(master).width, before.width);
    EXPECT_TRUE(matching());
    // The stored preview showed the cropped master, so the run that replaces that master has to
    // remove it.
    EXPECT_FALSE(fs::exists(package.previewURL(1)));
}

// A stack into a new version of a project leaves its record beside the
// master, and the window, taking the master into the project, records it
// with what was stacked instead of an empty record.
TEST(PackageOutput, ANewVersionIsTakenIntoTheProjectWithItsRecord) {
    test::TempDir home("velnor-cli-record");
    const fs::path dir = fs::canonical(home.path());
    auto parameters = nightParameters(512);
    parameters.lights = 3;
    const auto written = test::SampleNight(parameters).write(dir / "night");
    const ProjectPackage package(dir / "M31.velnor");
    fs::create_directories(package.mastersURL());
    // The project file lists version 1 only. The run's version 2 is therefore a master the project
    // does not know, which is what takeBackUnlistedMasters looks for.
    test::writeFile(package.projectFileURL(), R"({"highestVersionNumber": 1, "versions": [{"number": 1}]})");
    std::vector<std::string> args;
    for (const auto& light : written.lights) args.push_back(light.string());
    args.insert(args.end(), {"-o", package.masterURL(2).string(), "--no-quality-gate", "--crop", "0,0,400,300"});
    const auto outcome = test::runProgram(args, dir, dir);
    ASSERT_EQ(outcome.status, 0) << outcome.standardError << outcome.standardOutput;
    const fs::path beside = package.mastersURL() / "v2.stack.json";
    ASSERT_TRUE(fs::is_regular_file(beside));

    std::vector<std::string> told;
    // The returned list holds the numbers of the versions taken in, so exactly version 2 is
    // expected. Its messages are collected but not compared.
    EXPECT_EQ(package.takeBackUnlistedMasters([&](std::string_view line) { told.emplace_back(line); }),
              std::vector<std::int64_t>{2});
    const auto version = package.read().versionNumbered(2);
    ASSERT_TRUE(version);
    const StackRecord& record = version->record;
    std::vector<std::string> lights;
    for (const auto& light : written.lights) lights.push_back(light.string());
    // The record must name the lights by the same paths and in the same order as the command line
    // did.
    EXPECT_EQ(record.lights, lights);
    EXPECT_EQ(record.alignedCount, 3);
    const TIFFLayout master = layoutOf(package.masterURL(2));
    EXPECT_EQ(record.masterWidth, master.width);
    EXPECT_EQ(record.masterHeight, master.height);
    EXPECT_EQ(record.crop, (CropRect{0, 0, 400, 300}));
    // The quality list is optional, so its presence is tested before its size, which must be one
    // entry for each of the three lights.
    EXPECT_TRUE(record.quality && record.quality->size() == 3);
    EXPECT_TRUE(record.geometry);
    EXPECT_GT(record.stackedAt, IsoDate::distantPast());
    // The project holds the record now; the preview stays with its master.
    EXPECT_FALSE(fs::exists(beside));
    EXPECT_TRUE(fs::is_regular_file(package.mastersURL() / "v2.preview.tiff"));
}

TEST(PackageOutput, ALinkedMastersFolderIsRefusedBeforeAnythingIsWritten) {
    test::TempDir home("velnor-cli-linked");
    const fs::path dir = fs::canonical(home.path());
    auto parameters = nightParameters(512);
    parameters.lights = 2;
    const auto written = test::SampleNight(parameters).write(dir / "night");
    // The masters folder moved out of the package and linked back in.
    const ProjectPackage package(dir / "M31.velnor");
    const fs::path outside = dir / "outside" / "masters";
    fs::create_directories(outside);
    fs::create_directories(package.url());
    // The package itself is a real folder and only its masters folder is a link, so the refusal
    // has to come from looking at that inner folder.
    fs::create_directory_symlink(outside, package.mastersURL());
    std::vector<std::string> args;
    for (const auto& light : written.lights) args.push_back(light.string());
    args.insert(args.end(), {"-o", package.masterURL(2).string(), "--no-quality-gate"});

    const auto outcome = test::runProgram(args, dir, dir);
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.standardError.find("is a symbolic link"), std::string::npos) << outcome.standardError;
    // An empty target shows that nothing was written through the link, not even a temporary file.
    EXPECT_TRUE(fs::is_empty(outside));
}

/// Memory that runs out in the middle of a stack (an address-space limit far
/// below what three 1600 x 1200 frames need) ends the run with one sentence
/// and leaves no master, temporary file or frame cache behind.
TEST(StackingRoadMemory, RunningOutOfMemoryEndsInOneSentence) {
    if (test::addressSanitizer) GTEST_SKIP() << "the address sanitizer needs more address space than any limit";
    test::TempDir home("velnor-cli-memory");
    const fs::path dir = fs::canonical(home.path());
    auto parameters = nightParameters(512);
    parameters.width = 1600;
    parameters.height = 1200;
    parameters.lights = 3;
    const auto written = test::SampleNight(parameters).write(dir / "night");
    fs::create_directory(dir / "out");
    std::vector<std::string> args;
    for (const auto& light : written.lights) args.push_back(light.string());
    args.insert(args.end(), {"-o", "out/m.tiff", "--no-quality-gate"});
    test::ProgramOptions options;
    // Shifting 160 by 20 bits gives 160 MiB, or 167,772,160 bytes, as the limit on the child's
    // address space; the test program itself is not limited.
    options.addressSpaceLimit = std::uint64_t{160} << 20;

    const auto outcome = test::startProgram(args, dir, dir, options)->wait();
    EXPECT_EQ(outcome.status, 1) << outcome.standardOutput;
    // regex_match has to cover the whole error output, so a second line would fail. The words
    // after "to" stay open because memory may run out in different steps.
    EXPECT_TRUE(std::regex_match(outcome.standardError, std::regex("Error: Not enough memory to [a-z ]+\\.\n")))
        << outcome.standardError;
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_FALSE(entry.path().filename().string().starts_with("velnor-aligned-")) << entry.path();
}

/// Ctrl-C, SIGTERM or a closed terminal in the middle of a stack of a generated night.
struct Interruption {
    // Becomes the last part of the test's name, for which GoogleTest allows only letters, digits
    // and underscores and which must differ between the cases.
    std::string name;
    int signal;
    int status;
};

class InterruptedStack : public testing::TestWithParam<Interruption> {};

TEST_P(InterruptedStack, CancelsCleanlyWithTheSignalsStatus) {
    const auto& c = GetParam();
    test::TempDir home("velnor-cli-cancel");
    const fs::path dir = fs::canonical(home.path());
    auto parameters = nightParameters(512);
    parameters.lights = 10;
    const auto written = test::SampleNight(parameters).write(dir / "night");
    fs::create_directory(dir / "out");
    std::vector<std::string> args;
    for (const auto& light : written.lights) args.push_back(light.string());
    args.insert(args.end(), {"-o", "out/m.tiff", "--no-quality-gate"});

    // With a machine of 64 MiB the aligned frames go to a cache folder on
    // disk; the signal comes once that folder is in use.
    test::ProgramOptions options;
    options.extraEnvironment["LD_PRELOAD"] = velnor::test::smallMemoryLibrary();
    // A sanitizer runtime linked as a shared library need not come first.
    options.extraEnvironment["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    const auto program = test::startProgram(args, dir, dir, options);
    // Only the fixed start of the cache folder's name is searched for; what follows it is not
    // known beforehand.
    const std::string cacheLine = " cached in " + (dir / "velnor-aligned-").string();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    // Looks at the output collected so far every 10 ms, until the cache line shows up, the program
    // ends or five minutes are over.
    while (program->standardOutputSoFar().find(cacheLine) == std::string::npos &&
           std::chrono::steady_clock::now() < limit) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(program->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0)
            break;  // ended already: the status below tells
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The kill succeeds even if the program has just ended: WNOWAIT left it uncollected, so its
    // process id still exists and cannot have passed to another process.
    ASSERT_EQ(::kill(program->pid(), c.signal), 0);
    const auto outcome = program->wait();

    EXPECT_EQ(outcome.status, c.status) << outcome.standardError << outcome.standardOutput;
    // Earlier lines on the error output are allowed, but the cancel message must be the last. It
    // names the full path although the run was given a relative one.
    EXPECT_TRUE(outcome.standardError.ends_with("Cancelled: nothing was written, and any earlier file at " +
                                                (dir / "out" / "m.tiff").string() + " was kept.\n"))
        << outcome.standardError;
    // Shows that the signal came after the cache folder was in use and not because the waiting
    // loop ran out of time.
    EXPECT_NE(outcome.standardOutput.find(cacheLine), std::string::npos) << outcome.standardOutput;
    EXPECT_EQ(outcome.standardOutput.find("Done in"), std::string::npos);
    // No master without its preview, no hidden half-written file beside them.
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    // The temporary folder (TMPDIR is `dir`) keeps no frame cache.
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_FALSE(entry.path().filename().string().starts_with("velnor-aligned-")) << entry.path();
}

// The statuses follow the shell's custom of 128 plus the signal number: SIGINT is 2 and gives 130,
// SIGTERM is 15 and gives 143, SIGHUP is 1 and gives 129.
INSTANTIATE_TEST_SUITE_P(Signals, InterruptedStack,
                         testing::Values(Interruption{"Interrupt", SIGINT, 130},
                                         Interruption{"Terminate", SIGTERM, 143},
                                         Interruption{"Hangup", SIGHUP, 129}),
                         [](const testing::TestParamInfo<Interruption>& info) { return info.param.name; });

TEST(StackingRoadCalibration, FailuresCarryTheirOwnMessages) {
    test::TempDir home("velnor-cli-calibration");
    const fs::path dir = fs::canonical(home.path());
    test::writeFile(dir / "a.cr2", "not a FITS file");
    test::writeFile(dir / "b.cr2", "not a FITS file");
    fs::create_directories(dir / "hidden");
    // The folder's one file has a name that starts with a dot, and the message expected below
    // shows that such a file does not count as a dark frame.
    test::writeFile(dir / "hidden" / ".dark.cr2", "hidden");
    fs::create_directories(dir / "library");
    struct Case {
        std::vector<std::string> args;
        // For the --dark row this holds the expected standard output instead; the loop below tells
        // the two uses apart.
        std::string standardError;
    };
    // The first three rows fail before anything reaches the standard output. The last gets as far
    // as listing its dark frame and fails when that is used. The folder "missing" is deliberately
    // never created.
    const std::vector<Case> cases{
        {{"a.cr2", "b.cr2", "--calibrate", "library"}, "--calibrate given but no FITS light frames among the inputs\n"},
        {{"a.cr2", "b.cr2", "--darks", "hidden"}, "No dark frames found in " + (dir / "hidden").string() + "\n"},
        {{"a.cr2", "b.cr2", "--flats", "missing"}, "Cannot read flat directory: " + (dir / "missing").string() + "\n"},
        {{"a.cr2", "b.cr2", "--dark", "a.cr2"}, "Calibration:\n  dark: a.cr2\n"},
    };
    for (const auto& c : cases) {
        // The last argument differs in each row, so it names the failing case in the test's
        // messages.
        SCOPED_TRACE(c.args.back());
        const auto outcome = test::runProgram(c.args, dir, dir);
        EXPECT_EQ(outcome.status, 1);
        // Each row begins with two inputs, so index 2 is the calibration option.
        if (c.args[2] == "--dark") {
            EXPECT_EQ(outcome.standardOutput, c.standardError);
            EXPECT_TRUE(outcome.standardError.starts_with("Calibration error: ")) << outcome.standardError;
        } else {
            EXPECT_EQ(outcome.standardOutput, "");
            EXPECT_EQ(outcome.standardError, c.standardError);
        }
        // No row passes -o, so the check is that no master.tiff appears in the folder the program
        // ran in.
        EXPECT_FALSE(fs::exists(dir / "master.tiff"));
    }
}

}  // namespace
}  // namespace velnor
