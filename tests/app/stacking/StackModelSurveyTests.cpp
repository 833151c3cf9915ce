/*
 * Drives a StackModel through adding frames, reading their headers, surveying star quality and
 * editing the crop, using small frame files written to a temporary folder. Header reading and
 * surveys finish later than the call that starts them, so a test acts on the model, waits for the
 * pending state to clear, and only then reads rows, warnings, status log and undo count. The
 * header tests mostly use ModelFixture. The survey and crop tests use SurveyFixture, which
 * supplies scripted measuring, previews, a manual clock and, on request, a stack job that ends in
 * failure. Measuring threads share the script's state with the test through its mutex, and a test
 * that needs a survey caught halfway sets `hold` before it adds frames.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "core/stacking/ImageLoader.hpp"
#include "tests/app/stacking/StackModelFixture.hpp"
#include "tests/support/HostileFiles.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;
using testing::ModelFixture;
using testing::names;
using testing::row;
using testing::writeFrame;
using velnor::test::FitsHeader;

// Milliseconds. This is an upper bound for each wait, not a delay: the waits end as soon as their
// condition holds.
constexpr int timeout = 10000;

// The wait has to be a QTRY macro, which handles Qt events between checks, because a plain sleep
// would keep results queued for this thread from landing. By default the macro leaves on timeout
// with a bare `return`, so these helpers return void.
void awaitHeaders(StackModel& model) { QTRY_VERIFY_WITH_TIMEOUT(!model.headersPending(), timeout); }
void awaitSurvey(StackModel& model) { QTRY_VERIFY_WITH_TIMEOUT(!model.surveyPending(), timeout); }

/// A FITS file of 4 × 3 × `axes` samples: NAXIS as given.
void writeCube(const fs::path& path, int planes) {
    // FITS stores the header as 80-character cards in blocks of 2880 bytes. The seven cards here
    // and END take 640 bytes, and the rest of the block is filled with spaces.
    FitsHeader header;
    header.addLogical("SIMPLE", true).addInteger("BITPIX", 16).addInteger("NAXIS", 3);
    header.addInteger("NAXIS1", 4).addInteger("NAXIS2", 3).addInteger("NAXIS3", planes);
    std::string bytes;
    for (const auto& card : header.cards()) bytes += card;
    // END has no value, but still has to fill a whole card: 3 letters and 77 spaces make 80.
    bytes += std::string("END").append(77, ' ');
    bytes.resize(2880, ' ');
    // Two bytes a sample, as BITPIX 16 says: 3 planes give 4 × 3 × 3 × 2 = 72 bytes, which the
    // next line pads to one block. The data fits that single block up to 120 planes.
    std::string data(static_cast<std::size_t>(4 * 3 * planes * 2), '\0');
    data.resize(2880, '\0');
    fs::create_directories(path.parent_path());
    velnor::test::writeFile(path, bytes + data);
}

// Finds the row by file name alone and takes the first match, so a test must not use one name in
// two folders. A missing row and a row without a warning both give nullopt; the recorded failure
// tells them apart.
std::optional<std::string> warningOf(const StackModel& model, const std::string& name) {
    for (const auto& frame : model.frames())
        if (frame.url.filename() == name) return frame.warning;
    ADD_FAILURE() << "no row " << name;
    return std::nullopt;
}

// Each dark sits in a folder that suggests another kind. dark1.fits was added without a kind, so
// its header may move it to the darks; dark2.fits was added explicitly as a flat, and that choice
// outranks its header. The cube stays a light but loses its check mark.
TEST(StackModelHeaders, HeadersMoveGuessedKindsAndUncheckCubes) {
    velnor::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    writeFrame(root / "Lights" / "l1.fits");
    writeFrame(root / "Lights" / "dark1.fits", FitsHeader().addString("IMAGETYP", "Dark Frame"));
    writeCube(root / "Lights" / "stack.fits", 3);
    writeFrame(root / "Flats" / "dark2.fits", FitsHeader().addString("IMAGETYP", "Dark Frame"));

    ModelFixture f;
    f.model->add({root / "Lights"});
    f.model->add({root / "Flats"}, FrameKind::flat);
    awaitHeaders(*f.model);

    EXPECT_EQ(names(f.model->frames(FrameKind::dark)), std::vector<std::string>{"dark1.fits"});
    EXPECT_EQ(names(f.model->frames(FrameKind::flat)), std::vector<std::string>{"dark2.fits"});
    const auto lights = f.model->frames(FrameKind::light);
    ASSERT_EQ(names(lights), (std::vector<std::string>{"l1.fits", "stack.fits"}));
    EXPECT_TRUE(lights[0].included);
    EXPECT_FALSE(lights[1].included);
    EXPECT_EQ(lights[1].warning, "Not a single image (3 axes), likely another tool's stack");
    // Header edits are not undo steps: two adds, two steps.
    EXPECT_EQ(f.undo.count(), 2);
}

// Each case builds one set and checks the warning of a single row in it. The usual value is the
// one most lights share, and darks are compared with the lights, not with each other. A sensor 4
// degrees off (-6 against -10) is reported, while 3 degrees (-7) is still accepted.
TEST(StackModelHeaders, WarningsAgainstTheLights) {
    struct Frame {
        std::string folder;
        std::string name;
        // An unset exposure or temperature writes no card at all, so the model sees the value as
        // absent, not as zero.
        std::optional<double> exposure;
        std::optional<double> temperature;
    };
    struct Case {
        std::string title;
        std::vector<Frame> frames;
        // Name, without extension, of the row whose warning is compared; the other rows of the
        // case are not checked. In the tie case that is "a": two lights have 300 s and two 120 s,
        // 120 counts as usual, and so a 300 s light is the odd one.
        std::string odd;
        std::optional<std::string> warning;
    };
    const std::vector<Case> cases{
        {"exposure", {{"Lights", "a", 300, {}}, {"Lights", "b", 300, {}}, {"Lights", "c", 120, {}}}, "c",
         "Exposure 120 s, most lights are 300 s"},
        {"short exposure", {{"Lights", "a", 0.5, {}}, {"Lights", "b", 0.5, {}}, {"Lights", "c", 0.25, {}}}, "c",
         "Exposure 0.25 s, most lights are 0.5 s"},
        {"dark temperature", {{"Lights", "a", 60, -10}, {"Lights", "b", 60, -10}, {"Darks", "d", 60, -6}}, "d",
         "Sensor -6 °C, most lights are -10 °C"},
        {"three degrees", {{"Lights", "a", 60, -10}, {"Lights", "b", 60, -10}, {"Darks", "d", 60, -7}}, "d",
         std::nullopt},
        {"tie goes to the shorter",
         {{"Lights", "a", 300, {}}, {"Lights", "b", 300, {}}, {"Lights", "c", 120, {}}, {"Lights", "e", 120, {}}}, "a",
         "Exposure 300 s, most lights are 120 s"},
    };
    // A fresh folder and model for each case keep the lights of one case out of the next one's
    // majority.
    for (const Case& c : cases) {
        velnor::test::TempDir dir;
        const fs::path root = fs::canonical(dir.path());
        std::vector<fs::path> files;
        for (const Frame& frame : c.frames) {
            FitsHeader header;
            if (frame.exposure) header.addReal("EXPTIME", *frame.exposure);
            if (frame.temperature) header.addReal("CCD-TEMP", *frame.temperature);
            files.push_back(root / frame.folder / (frame.name + ".fits"));
            writeFrame(files.back(), header);
        }
        ModelFixture f;
        f.model->add(files);
        awaitHeaders(*f.model);
        EXPECT_EQ(warningOf(*f.model, c.odd + ".fits"), c.warning) << c.title;
    }
}

// Three adds in quick succession make three header batches. All three files name the same
// instrument, so the number of reported sensors shows which batches were counted as holding a
// light.
TEST(StackModelHeaders, QuickAddsApplyInOrderAndPassTheSensorAfterEachBatchWithLights) {
    velnor::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const auto dwarf = FitsHeader().addString("INSTRUME", "DWARF MINI TELE");
    writeFrame(root / "Lights" / "a.fits", dwarf);
    writeFrame(root / "Darks" / "d.fits", dwarf);
    writeFrame(root / "Lights" / "b.fits", FitsHeader(dwarf).addString("IMAGETYP", "Bias Frame"));

    ModelFixture f;
    std::vector<std::string> sensors;
    // Set before the first add, so that the report of the first batch cannot be missed.
    f.model->onCameraSensor = [&](const std::string& sensor) { sensors.push_back(sensor); };
    f.model->add({root / "Lights" / "a.fits"});
    f.model->add({root / "Darks" / "d.fits"});
    f.model->add({root / "Lights" / "b.fits"});
    awaitHeaders(*f.model);
    // The dark batch read no light; the last batch's file became a bias before the check.
    EXPECT_EQ(sensors, std::vector<std::string>{"imx662"});
    for (const auto& frame : f.model->frames()) EXPECT_TRUE(frame.metadata.has_value()) << frame.url;
    // Rows keep the order of the adds, so index 2 is b.fits. It lies in Lights, but its IMAGETYP
    // card makes it a bias.
    EXPECT_EQ(f.model->frames()[2].kind, FrameKind::bias);
}

// Opening a FIFO for reading normally blocks until someone opens it for writing, and here nobody
// does. The pipe is added first, so a reader stuck on it would also hold up late.fits and the wait
// for headers would time out.
TEST(StackModelHeaders, AFifoNamedLikeAFrameBlocksNothing) {
    velnor::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "Lights");
    ASSERT_EQ(::mkfifo((root / "Lights" / "pipe.fits").c_str(), 0600), 0);
    writeFrame(root / "Lights" / "late.fits", FitsHeader().addReal("EXPTIME", 30.0));

    ModelFixture f;
    f.model->add({root / "Lights" / "pipe.fits"});
    f.model->add({root / "Lights" / "late.fits"});
    awaitHeaders(*f.model);
    ASSERT_EQ(f.model->frames().size(), 2u);
    // The pipe's row ends with empty metadata, not with none: its header counts as dealt with, so
    // the model does not stay pending on it.
    EXPECT_EQ(f.model->frames()[0].metadata, FrameMetadata::empty);
    EXPECT_EQ(f.model->frames()[1].metadata->exposureSeconds, 30.0);
    awaitSurvey(*f.model);
}

// Compares two routes to the same answer: frameReadProblem, which judges a file without loading
// it, and ImageLoader, which really tries. Both must reject the same files with the same sentence.
TEST(StackModelHeaders, AFrameFileIsUnreadableExactlyWhenLoadingItWouldFailBeforeItsPixels) {
    velnor::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const fs::path good = root / "good.fits";
    writeFrame(good);
    const std::string header = velnor::test::FitsFileWriter::headerBlocks(4, 3, {});
    // A frame of an unknown sample size.
    std::string oddBits = header;
    // Replaces exactly the 30 characters of keyword and value with 30 others, so the later cards
    // stay on their 80-character boundaries. If the text were not found, replace would throw and
    // the test would fail instead of passing on an unchanged header.
    oddBits.replace(oddBits.find("BITPIX  =                   16"), 30, "BITPIX  =                   64");
    // A header whose END card never comes.
    std::string endless = header;
    // Steps card by card, so that only a keyword at the start of a card matches and not the
    // letters END inside some value. Blanking the card keeps the header's length.
    for (std::size_t card = 0; card < endless.size(); card += 80)
        if (endless.compare(card, 8, "END     ") == 0) endless.replace(card, 8, std::string(8, ' '));
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> write;
        bool unreadable;
    };
    // The cases differ in where reading has to stop. short.fits has 10 bytes of the 24 its 4 × 3
    // two-byte samples need, and long.fits goes on for 1000 blank blocks without an END. cube.fits
    // counts as readable, although the model leaves such a file unchecked when it is added.
    // tiff.fits holds only the TIFF signature and a few bytes and still counts as readable; its
    // signature is built with an explicit length because it ends in a NUL.
    const std::vector<Case> cases{
        {"good.fits", [&](const fs::path& p) { fs::copy_file(good, p, fs::copy_options::overwrite_existing); }, false},
        {"short.fits", [&](const fs::path& p) { velnor::test::writeFile(p, header + std::string(10, '\0')); }, true},
        {"noend.fits", [&](const fs::path& p) { velnor::test::writeFile(p, endless); }, true},
        {"tiny.fits", [&](const fs::path& p) { velnor::test::writeFile(p, header.substr(0, 800)); }, true},
        {"long.fits", [&](const fs::path& p) { velnor::test::writeFile(p, endless + std::string(1000 * 2880, ' ')); }, true},
        {"claims.fits", [&](const fs::path& p) {
             // Header blocks only, with no data behind them: 100000 × 100000 samples of two bytes
             // would take 20 GB, so the claim has to be checked against the file's real size.
             velnor::test::writeFile(p, velnor::test::FitsFileWriter::headerBlocks(100000, 100000, {}));
         }, true},
        {"sparse.fits", [&](const fs::path& p) { velnor::test::writeSparseFits(p, 100000, 100000); }, true},
        {"bits.fits", [&](const fs::path& p) { velnor::test::writeFile(p, oddBits + std::string(2880, '\0')); }, true},
        {"cube.fits", [&](const fs::path& p) { writeCube(p, 3); }, false},
        {"text.fits", [&](const fs::path& p) { velnor::test::writeFile(p, "not a frame"); }, true},
        {"empty.cr2", [&](const fs::path& p) { velnor::test::writeFile(p, ""); }, true},
        {"tiff.fits", [&](const fs::path& p) { velnor::test::writeFile(p, std::string("II*\0", 4) + "rest"); }, false},
        {"pipe.fits", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
        {"gone.fits", [](const fs::path&) {}, true},
    };
    const ImageLoader loader(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = root / "cases" / c.name;
        fs::create_directories(file.parent_path());
        c.write(file);
        const auto problem = StackModel::frameReadProblem(file);
        // An ASSERT, because comparing sentences makes no sense once the two sides disagree on
        // whether there is a problem. On a mismatch the message shows the sentence found, or
        // nothing.
        ASSERT_EQ(problem.has_value(), c.unreadable) << problem.value_or("");
        // The sentence is the one loading fails with (the FIFO is never opened to find out).
        if (problem && c.name != "pipe.fits") {
            try {
                loader.load(file, CancellationToken::none);
                // ADD_FAILURE only records and does not throw, so the catch below sees nothing but
                // the loader's own exceptions.
                ADD_FAILURE() << "loaded";
            } catch (const std::exception& failure) {
                EXPECT_EQ(*problem, failure.what());
            }
        }
    }
    // Uses the FIFO the loop left in the cases folder. Its sentence is checked against a literal,
    // since the loop does not hand this file to the loader.
    EXPECT_EQ(StackModel::frameReadProblem(root / "cases" / "pipe.fits"), "Cannot open image: pipe.fits");
}

// If NaN were taken as a value, the exposure would differ from the 300 s of the other lights, and
// a row holding it would not compare equal to itself, because NaN is unequal to everything.
TEST(StackModelHeaders, NonFiniteHeaderValuesCountAsAbsent) {
    velnor::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    writeFrame(root / "Lights" / "a.fits", FitsHeader().addReal("EXPTIME", 300.0));
    writeFrame(root / "Lights" / "b.fits", FitsHeader().addReal("EXPTIME", 300.0));
    // A float card holding NaN, as some writers leave it.
    const fs::path odd = root / "Lights" / "c.fits";
    // Three different numbers, so that the search below finds each value in its own card.
    writeFrame(odd, FitsHeader().addReal("EXPTIME", 123.0).addReal("CCD-TEMP", 45.0).addReal("GAIN", 67.0));
    std::string bytes = velnor::test::readFile(odd);
    for (const char* value : {"123.0", " 45.0", " 67.0"}) {
        const auto at = bytes.find(value);
        ASSERT_NE(at, std::string::npos);
        // Pads with spaces to the old length, so \"123.0\" becomes two spaces and NaN. A shorter
        // text would shift every later card off its 80-character boundary.
        bytes.replace(at, std::string(value).size(), std::string(std::string(value).size() - 3, ' ') + "NaN");
    }
    velnor::test::writeFile(odd, bytes);

    ModelFixture f;
    f.model->add({root / "Lights"});
    awaitHeaders(*f.model);
    // The folder's rows come in name order here, which puts c.fits third.
    const StackFrame c = f.model->frames()[2];
    ASSERT_TRUE(c.metadata.has_value());
    EXPECT_EQ(c.metadata->exposureSeconds, std::nullopt);
    EXPECT_EQ(c.metadata->temperatureC, std::nullopt);
    EXPECT_EQ(c.metadata->gain, std::nullopt);
    EXPECT_EQ(c.warning, std::nullopt);
    // Rows compare equal to themselves, so an edit that changes nothing registers nothing.
    const int steps = f.undo.count();
    // The row is included already, so this sets what is there. The step count stays the same only
    // if the row before and after the edit compare equal.
    f.model->setIncluded(true, {odd});
    EXPECT_EQ(f.undo.count(), steps);
}

/// A measurement the test steers: it counts how many run at once, fails for
/// chosen files and holds every measurement while `hold` is set.
struct ScriptedMeasure {
    // Guards every field except the two atomics, which the tests also read while measurements are
    // running.
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<int> running = 0;
    // The highest value `running` has reached, kept over the whole life of the script.
    int most = 0;
    std::atomic<int> calls = 0;
    // Has to be set before frames are added; a measurement that is past its wait is not held back
    // any more.
    bool hold = false;
    std::set<std::string> failing;
    // Values by file name. A file without an entry gets 2.5 here and 120 stars below, so a test
    // names only the frames that should stand out.
    std::map<std::string, double> fwhm;
    std::map<std::string, std::int64_t> starCount;

    // The returned function keeps a pointer to this object, so the script must stay in place and
    // outlive every measurement of the model.
    StackModel::Measure measure() {
        return [this](const fs::path& url) -> std::optional<StackModel::Measurement> {
            // The lock does not make measurements take turns: both waits below give it up while
            // they sleep, and that is when others enter and are counted in `running`.
            std::unique_lock lock(mutex);
            ++calls;
            ++running;
            most = std::max(most, running.load());
            changed.notify_all();
            // Let the others start too, so overlap is seen when it is allowed.
            changed.wait_for(lock, std::chrono::milliseconds(20));
            // Checked after each wake-up, so the notifications sent by other measurements starting
            // do not let a held one through.
            changed.wait(lock, [&] { return !hold; });
            --running;
            // No result stands for a light that could not be measured. The call has been counted
            // in `calls` by then, and `running` has gone down again.
            if (failing.contains(url.filename().string())) return std::nullopt;
            FrameQuality quality;
            const std::string name = url.filename().string();
            quality.starCount = starCount.contains(name) ? starCount[name] : 120;
            quality.fwhm = fwhm.contains(url.filename().string()) ? fwhm[url.filename().string()] : 2.5;
            quality.eccentricity = 0.3;
            quality.background = 0.1;
            // Every success carries one star, enough for the frame to get an entry in the kept
            // area's stars.
            return StackModel::Measurement{quality, {Star(10, 10, 1000, 2.5)}};
        };
    }
    void release() {
        {
            // Changing `hold` under the mutex closes the gap between a waiter's check and its
            // sleep, in which the wake-up could be lost. The lock ends before the notification, so
            // woken threads can take it at once.
            std::lock_guard lock(mutex);
            hold = false;
        }
        changed.notify_all();
    }
};

// Members are destroyed in reverse order, so the model goes before the undo stack, the clock, the
// preview sizes and the script, which it reaches through pointers and captured references.
struct SurveyFixture {
    ScriptedMeasure script;
    std::map<fs::path, QSize> previewSizes;
    testing::ManualClock clock;
    QUndoStack undo;
    std::unique_ptr<StackModel> model;

    /// When set, the stack job: it fails with "the disk is full" once set to true.
    std::shared_ptr<std::atomic<bool>> failJob;

    // `width` is how many lights the model may measure at once. `withJob` adds the stack job;
    // without it that service stays unset.
    explicit SurveyFixture(int width = 5, bool withJob = false) {
        StackModel::Services services;
        if (withJob) {
            failJob = std::make_shared<std::atomic<bool>>(false);
            // Reads `model` only when a run starts, by which time the constructor has assigned it.
            // The job takes its own share of the flag, so the flag lives as long as the job.
            services.startJob = [this](const StackPlan&, StackJob::Log, StackJob::Progress, LivePictureCallback) {
                return model->scheduler().run(ComputeLane::stack, CancellationToken::none,
                                              [fail = failJob](const CancellationToken&) -> StackJob::Result {
                                                  // Checks the flag every 2 ms and ignores the
                                                  // cancellation token, so a test that starts a run
                                                  // must store true to end it.
                                                  while (!fail->load())
                                                      std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                                  throw std::runtime_error("the disk is full");
                                              });
            };
        }
        services.clock = &clock;
        services.previewLoader = [this](const fs::path& url, const CancellationToken&) -> std::optional<StackPreview> {
            QImage image(8, 6, QImage::Format_RGB32);
            image.fill(Qt::darkGray);
            // The size reported is independent of the 8 × 6 picture. It is 400 × 300 unless a test
            // enters another for that path, which lets a small image stand for a frame of any
            // size.
            const auto size = previewSizes.contains(url) ? previewSizes.at(url) : QSize(400, 300);
            return StackPreview{url, image, size.width(), size.height()};
        };
        services.surveyWidth = width;
        services.measure = script.measure();
        model = std::make_unique<StackModel>(services);
        model->setUndoStack(&undo);
    }
};

// Returns the files in counting order, starting at L_1. The numbers are not padded, so sorting by
// name would put L_10 before L_2; the test with twenty lights therefore does not pick a light by
// its row.
std::vector<fs::path> writeLights(const fs::path& folder, int count) {
    std::vector<fs::path> files;
    for (int i = 1; i <= count; ++i) {
        files.push_back(folder / ("L_" + std::to_string(i) + ".fits"));
        writeFrame(files.back());
    }
    return files;
}

TEST(StackModelSurvey, MeasuresAtMostWidthAtOnceAndReportsTheResult) {
    velnor::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    writeLights(root / "Lights", 20);
    SurveyFixture f(5);
    f.model->add({root / "Lights"});
    awaitSurvey(*f.model);
    EXPECT_EQ(f.script.calls, 20);
    EXPECT_LE(f.script.most, 5);
    // The lower bound matters as well: measuring one light after another would meet the limit of
    // 5, but would not show that lights overlap.
    EXPECT_GE(f.script.most, 2);
    const auto& log = f.model->statusLog();
    ASSERT_GE(log.size(), 2u);
    // Counted from the end, so lines logged before the survey do not matter.
    EXPECT_EQ(log[log.size() - 2], "Measuring stars in 20 frames\u2026");
    EXPECT_EQ(log.back(), "Measured 20 frames, all kept");
    for (const auto& light : f.model->frames()) {
        EXPECT_TRUE(light.surveyed);
        EXPECT_TRUE(light.quality.has_value());
        EXPECT_TRUE(f.model->keptArea().stars().contains(light.url));
    }
    EXPECT_TRUE(f.model->qualityMedians().has_value());
    // Verdicts are not undo steps.
    EXPECT_EQ(f.undo.count(), 1);
}

TEST(StackModelSurvey, TwoLightsOnePoorAreBothKept) {
    velnor::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    writeLights(root / "Lights", 2);
    SurveyFixture f;
    f.script.starCount["L_2.fits"] = 20;  // far fewer stars than the set
    f.model->add({root / "Lights"});
    awaitSurvey(*f.model);
    const auto lights = f.model->frames(FrameKind::light);
    ASSERT_EQ(lights.size(), 2u);
    EXPECT_TRUE(lights[0].included);
    EXPECT_TRUE(lights[1].included);
    ASSERT_TRUE(lights[1].note.has_value());
    // Only the ending is compared, which leaves the wording of the quality remark before it free.
    EXPECT_TRUE(lights[1].note->ends_with(" (kept, the set is too small to drop frames)")) << *lights[1].note;
    EXPECT_EQ(f.model->statusLog().back(), "Measured 2 frames, all kept");
}

// The light in the middle gives no result, so the log speaks of 2 frames, not 3, and the row stays
// without a quality. Recovery then measures that light alone.
TEST(StackModelSurvey, AnUnreadableLightIsNotCountedAndIsMeasuredAgainOnRecovery) {
    velnor::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    writeLights(root / "Lights", 3);
    SurveyFixture f;
    f.script.failing.insert("L_2.fits");
    f.model->add({root / "Lights"});
    awaitSurvey(*f.model);
    EXPECT_EQ(f.model->statusLog().back(), "Measured 2 frames, all kept");
    EXPECT_FALSE(f.model->frames()[1].quality.has_value());

    {
        std::lock_guard lock(f.script.mutex);
        f.script.failing.clear();
    }
    // Back to zero, so that the count below covers the recovery only: 1 means the two good lights
    // were not measured again.
    f.script.calls = 0;
    f.model->recoverSurvey();
    awaitSurvey(*f.model);
    EXPECT_EQ(f.script.calls, 1);
    EXPECT_TRUE(f.model->frames()[1].surveyed);
    EXPECT_EQ(f.model->statusLog().back(), "Measured 1 frames, all kept");
}

TEST(StackModelSurvey, AResetDuringASurveyChangesNoRowAndLogsNothing) {
    velnor::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    writeLights(root / "Lights", 6);
    writeLights(root / "More", 2);
    SurveyFixture f(2);
    f.script.hold = true;
    f.model->add({root / "Lights"});
    f.model->add({root / "More"});  // a second survey chained behind the first
    // With a width of 2 and `hold` set, two running measurements prove that the first survey is
    // under way and stuck, so the reset really falls in the middle of it.
    QTRY_VERIFY_WITH_TIMEOUT(f.script.running == 2, timeout);
    f.model->resetChoices();
    // Released only after the reset, so the held measurements return to a model that no longer has
    // their rows.
    f.script.release();
    // Add a fresh frame after the reset; only its own results land.
    writeFrame(root / "After" / "x.fits");
    f.model->add({root / "After" / "x.fits"});
    awaitSurvey(*f.model);
    ASSERT_EQ(f.model->frames().size(), 1u);
    EXPECT_TRUE(f.model->frames()[0].surveyed);
    // The whole log is compared, so a line left over from either of the two earlier surveys would
    // show up here.
    EXPECT_EQ(f.model->statusLog(),
              (std::vector<std::string>{"Measuring stars in 1 frames\u2026", "Measured 1 frames, all kept"}));
}

// Width 4 lets all four lights be held at once. The run starts while they are held, and they are
// released only when it is known to be running, so every quality arrives during the run.
TEST(StackModelSurvey, ARunStartedMidSurveyLetsQualitiesLandAndAFailedRunMeasuresThemAgain) {
    velnor::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    writeLights(root / "Lights", 4);
    SurveyFixture f(4, true);
    f.script.hold = true;
    // 10 stars against 120 in the other three: poor enough to be left out once the set is judged,
    // which makes a verdict visible.
    f.script.starCount["L_4.fits"] = 10;
    f.model->add({root / "Lights"});
    QTRY_VERIFY_WITH_TIMEOUT(f.script.running == 4, timeout);
    f.model->setOutputURL(root / "night.velnor");
    f.model->run();
    QTRY_VERIFY_WITH_TIMEOUT(!f.model->isWaitingForHeaders(), timeout);
    ASSERT_TRUE(f.model->phase().isRunning());
    f.script.release();
    QTRY_VERIFY_WITH_TIMEOUT(f.script.calls == 4 && f.model->frames()[3].quality.has_value(), timeout);
    awaitSurvey(*f.model);
    // The measurements land while the run goes, without verdicts or a result line
    // (the run's start emptied the log).
    for (const auto& light : f.model->frames()) EXPECT_TRUE(light.quality.has_value());
    // The quality is there and poor, but as long as the run goes on the light is not excluded for
    // it.
    EXPECT_FALSE(f.model->frames()[3].autoExcluded);
    EXPECT_TRUE(f.model->statusLog().empty());

    // The failed run leaves no verdict of its own; the lights it found unjudged are
    // measured again and judged as one set.
    f.failJob->store(true);
    QTRY_VERIFY_WITH_TIMEOUT(!f.model->phase().isRunning(), timeout);
    awaitSurvey(*f.model);
    // Four calls during the run and four after it: all the lights are measured again, not just the
    // poor one, because a verdict compares a light with its set.
    EXPECT_EQ(f.script.calls, 8);
    EXPECT_TRUE(f.model->frames()[3].autoExcluded);
    EXPECT_FALSE(f.model->frames()[3].included);
    const auto& log = f.model->statusLog();
    ASSERT_EQ(log.size(), 3u);
    // rfind with position 0 looks only at the start of the text, so this checks the prefix and
    // leaves the reason after it open.
    EXPECT_EQ(log[0].rfind("Stacking failed: ", 0), 0u) << log[0];
    EXPECT_EQ(log[1], "Measuring stars in 4 frames\u2026");
    EXPECT_EQ(log[2], "Measured 4 frames, 1 left out by quality");
}

/// Waits until the model's preview shows `url`.
void awaitPreview(StackModel& model, const fs::path& url) {
    // Checks first that a preview is shown at all, since the address is read through the result.
    QTRY_VERIFY_WITH_TIMEOUT(model.previews().shown() && model.previews().shown()->url == url, timeout);
}

// Goes through one model in sequence, each part starting from the crop the part before left
// behind.
TEST(StackModelCrop, EditingStartsFromTheCropOrTheWholeFrame) {
    velnor::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    writeLights(root / "Lights", 1);
    SurveyFixture f;
    StackFrame light = row(root / "Lights" / "L_1.fits");
    FrameMetadata metadata;
    metadata.pixelWidth = 6000;
    metadata.pixelHeight = 4000;
    light.metadata = metadata;
    // Setting the rows directly bypasses adding, so the 6000 × 4000 frame size comes from the
    // metadata filled in above and not from the file.
    f.model->setFrames({light});
    EXPECT_EQ(f.model->cropFrameSize(), QSize(6000, 4000));

    // Off: from the whole frame; finishing unchanged turns the crop off and keeps the rectangle.
    f.model->setCrop(CropRect{1, 2, 300, 200});
    f.clock.advance(std::chrono::seconds(2));
    f.model->beginCropEditing();
    ASSERT_NE(f.model->cropSession(), nullptr);
    EXPECT_EQ(f.model->cropSession()->draft(), (CropRect{0, 0, 6000, 4000}));
    // The draft still covers the whole frame, which amounts to no crop. The stored rectangle is
    // therefore not overwritten with 0, 0, 6000, 4000, and switching the crop on again can bring
    // it back.
    f.model->finishCropEditing();
    EXPECT_EQ(f.model->cropSession(), nullptr);
    EXPECT_FALSE(f.model->cropEnabled());
    EXPECT_EQ(f.model->crop(), (CropRect{1, 2, 300, 200}));

    // On: from the crop; a drag and finish make one "Crop" step.
    f.model->setCropEnabled(true);
    f.model->setCrop(CropRect{100, 80, 4000, 3000});
    f.clock.advance(std::chrono::seconds(2));
    // Counted before editing begins, so the single step expected below covers opening, dragging
    // and finishing together.
    const int steps = f.undo.count();
    f.model->beginCropEditing();
    EXPECT_EQ(f.model->cropSession()->draft(), (CropRect{100, 80, 4000, 3000}));
    // Changes only the session's draft; the model's crop follows when editing is finished.
    f.model->cropSession()->setDraft(CropRect{200, 100, 3000, 2000});
    f.model->finishCropEditing();
    EXPECT_TRUE(f.model->cropEnabled());
    EXPECT_EQ(f.model->crop(), (CropRect{200, 100, 3000, 2000}));
    EXPECT_EQ(f.undo.count(), steps + 1);
    EXPECT_EQ(f.undo.undoText(), "Crop");
    f.undo.undo();
    EXPECT_EQ(f.model->crop(), (CropRect{100, 80, 4000, 3000}));

    // An undo closes an open edit; a run refuses to open one.
    f.model->beginCropEditing();
    // A redo serves as well as an undo here: both change the crop underneath the open session,
    // whose draft would then start from a rectangle that is no longer current.
    f.undo.redo();
    EXPECT_EQ(f.model->cropSession(), nullptr);
    // Setting the phase by hand is enough; no job has to run for editing to be refused.
    f.model->setPhase(StackModel::Phase::running("Stacking"));
    f.model->beginCropEditing();
    EXPECT_EQ(f.model->cropSession(), nullptr);
}

// The first light is the reference at 400 × 300 and the second is 200 × 150. The dark has no entry
// of its own and so also reports 400 × 300, which means it is refused for its kind, not its size.
TEST(StackModelCrop, OnlyLightsOfTheReferenceSizeAreCroppable) {
    velnor::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const auto lights = writeLights(root / "Lights", 2);
    writeFrame(root / "Darks" / "d.fits");
    SurveyFixture f;
    f.previewSizes[lights[1]] = QSize(200, 150);
    f.model->setFrames({row(lights[0]), row(lights[1]), row(root / "Darks" / "d.fits", FrameKind::dark)});
    EXPECT_EQ(f.model->cropFrameSize(), std::nullopt);  // no header, no preview yet

    struct Case {
        fs::path shown;
        bool croppable;
    };
    // The reference light is shown first because the rows have no header size: its preview
    // supplies the size that the later ones are measured against.
    for (const Case& c : std::vector<Case>{{lights[0], true}, {root / "Darks" / "d.fits", false}, {lights[1], false}}) {
        f.model->setFrameSelection({c.shown});
        // The answer depends on the preview shown, which arrives after the selection, so asking
        // without waiting could judge the previous frame.
        awaitPreview(*f.model, c.shown);
        EXPECT_EQ(f.model->previewIsCroppable(), c.croppable) << c.shown;
    }
    // The reference light's size now comes from the cache.
    EXPECT_EQ(f.model->cropFrameSize(), QSize(400, 300));
}

// A survey for the kept area collects stars only: it fills no qualities, marks no light as
// surveyed and logs nothing. It is skipped while auto crop is off or a mosaic is set.
TEST(StackModelCrop, KeptAreaSurveyOncePerWorkspaceAndOnlyWhenTheOutlineApplies) {
    velnor::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const auto lights = writeLights(root / "Lights", 3);
    SurveyFixture f;
    // A restored stack: rows set directly, nothing surveyed yet.
    f.model->setFrames({row(lights[0]), row(lights[1]), row(lights[2])});
    f.model->setFrameSelection({lights[0]});
    awaitPreview(*f.model, lights[0]);

    f.model->setAutoCrop(false);
    f.model->surveyForKeptArea();
    // Read straight after the call without waiting, since a survey that was started would show at
    // once, as it does further down.
    EXPECT_FALSE(f.model->hasSurvey());
    f.model->setAutoCrop(true);
    f.model->setMosaic(MosaicLayout(root.string(), {}, 1, 1));
    f.model->surveyForKeptArea();
    EXPECT_FALSE(f.model->hasSurvey());
    f.model->setMosaic(std::nullopt);

    f.model->surveyForKeptArea();
    EXPECT_TRUE(f.model->hasSurvey());
    awaitSurvey(*f.model);
    // One measurement for each light. The second request below must leave this at 3, because the
    // stars are already there.
    EXPECT_EQ(f.script.calls, 3);
    EXPECT_EQ(f.model->keptArea().stars().size(), 3u);
    for (const auto& light : f.model->frames()) {
        EXPECT_FALSE(light.quality.has_value());
        EXPECT_FALSE(light.surveyed);
    }
    EXPECT_TRUE(f.model->statusLog().empty());

    f.model->surveyForKeptArea();
    awaitSurvey(*f.model);
    EXPECT_EQ(f.script.calls, 3);
}

}  // namespace
}  // namespace velnor::app
