/*
 * Checks how StackModel turns dropped files and folders into rows, and how those rows are then
 * edited, filtered and previewed. A fresh ModelFixture serves each test or case; the test acts on
 * the model and reads back its rows, status log, proposed project place and undo stack. The add
 * tests work on real files in temporary folders, because links, folder names and missing panels
 * matter there, while the list tests put in made-up rows with setFrames. The preview tests combine
 * the two: rows built by hand over files that exist.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/app/stacking/StackModelFixture.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ModelFixture;
using testing::names;
using testing::row;
using testing::writeFrame;

// Rows hold resolved paths, and the system's temporary folder may itself be reached through a
// link, so expected paths must start from the resolved root to compare equal.
fs::path canonicalRoot(const velnor::test::TempDir& dir) { return fs::canonical(dir.path()); }

bool logHas(const StackModel& model, const std::string& line) {
    const auto& log = model.statusLog();
    return std::find(log.begin(), log.end(), line) != log.end();
}

TEST(StackModelAdd, NightFoldersTakeTheirKindsSkipNonFramesAndProposeTheProject) {
    velnor::test::TempDir dir;
    const fs::path root = canonicalRoot(dir);
    const fs::path night = root / "night";
    // The failed_ prefix makes the model list a frame unchecked, and L_10 beside L_2 tells number
    // order from plain text order in the sort check below.
    for (const char* name : {"L_1.fits", "L_10.fits", "L_2.fits", "failed_0007.fits"}) writeFrame(night / "Lights" / name);
    velnor::test::writeFile(night / "Lights" / "notes.txt", "clear sky");
    writeFrame(night / "Darks" / "d1.fits");
    writeFrame(night / "offsets" / "b1.fits");

    ModelFixture f;
    StackModel& model = *f.model;
    QSignalSpy framesChanged(&model, &StackModel::framesChanged);
    // Three forms in one call: a folder, a folder with a trailing slash and a single file. The
    // slash leaves the path with an empty last component, which must not hide the name Darks;
    // b1.fits takes its kind from its parent folder, offsets.
    ASSERT_TRUE(model.add({night / "Lights", night / "Darks/", night / "offsets" / "b1.fits"}));

    const auto lights = model.frames(FrameKind::light);
    ASSERT_EQ(lights.size(), 4u);
    for (const auto& light : lights) {
        EXPECT_EQ(light.included, light.url.filename() != "failed_0007.fits") << light.url;
        EXPECT_FALSE(light.kindIsExplicit);
    }
    EXPECT_EQ(names(model.frames(FrameKind::dark)), std::vector<std::string>{"d1.fits"});
    EXPECT_EQ(names(model.frames(FrameKind::bias)), std::vector<std::string>{"b1.fits"});
    EXPECT_TRUE(logHas(model, "Not an image frame: notes.txt"));
    // Lights is a folder for a kind, so the project is named after the folder above it and placed
    // beside that one: night/Lights gives night.velnor.
    EXPECT_EQ(model.outputURL(), root / "night.velnor");
    EXPECT_TRUE(model.isProject());
    EXPECT_GE(framesChanged.count(), 1);

    model.setFrameSort(FrameSort::capture());
    // Digits compare as numbers, so 2 comes before 10, and letters compare without regard to case:
    // byte by byte, the capital L would sort ahead of failed.
    EXPECT_EQ(names(model.listedFrames(FrameKind::light)),
              (std::vector<std::string>{"failed_0007.fits", "L_1.fits", "L_2.fits", "L_10.fits"}));
    // Six rows of three kinds came in with one call and make one undo step; the change of sort
    // order adds none.
    ASSERT_EQ(f.undo.count(), 1);
    EXPECT_EQ(f.undo.undoText(), "Add Frames");
    // The camera's own verdict shows before any header is read.
    const auto failed = std::find_if(lights.begin(), lights.end(), [](const auto& l) { return !l.included; });
    EXPECT_EQ(failed->warning, "The camera marked this frame as failed");

    // The same folder again adds nothing and registers nothing.
    const auto before = model.frames();
    // add returns true although no row is new: the result tells that the request was taken up, not
    // that the list grew. During a run it returns false.
    ASSERT_TRUE(model.add({night / "Lights"}));
    EXPECT_EQ(model.frames(), before);
    EXPECT_EQ(f.undo.count(), 1);

    // Undo takes the whole addition back.
    f.undo.undo();
    EXPECT_TRUE(model.frames().empty());
}

TEST(StackModelAdd, LinkAndTargetGiveOneRowUnderTheTarget) {
    velnor::test::TempDir dir;
    const fs::path root = canonicalRoot(dir);
    writeFrame(root / "M31" / "a.fits");
    fs::create_directories(root / "links");
    fs::create_symlink(root / "M31" / "a.fits", root / "links" / "link.fits");

    ModelFixture f;
    // The link comes first, so a row kept under the path as given would show up as link.fits. M31
    // is not the name of a kind, so the frame counts as a light.
    f.model->add({root / "links" / "link.fits", root / "M31" / "a.fits"});
    ASSERT_EQ(f.model->frames().size(), 1u);
    EXPECT_EQ(f.model->frames()[0].url, root / "M31" / "a.fits");
    EXPECT_EQ(f.model->frames()[0].kind, FrameKind::light);
}

TEST(StackModelAdd, TheProjectIsProposedBesideTheFolderChosenNotWhereItsLinksLead) {
    velnor::test::TempDir dir;
    const fs::path root = canonicalRoot(dir);
    writeFrame(root / "archive" / "2024" / "a.fits");
    writeFrame(root / "archive" / "2024" / "b.fits");
    fs::create_directories(root / "M31" / "lights");
    fs::create_symlink(root / "archive" / "2024" / "a.fits", root / "M31" / "lights" / "a.fits");
    fs::create_symlink(root / "archive" / "2024" / "b.fits", root / "M31" / "lights" / "b.fits");
    fs::create_directory_symlink(root / "archive" / "2024", root / "M33");
    struct Case {
        std::string given;
        std::vector<fs::path> urls;
        fs::path proposed;
    };
    // The proposed place follows the path as given, the rows follow the targets. M31/lights/b.fits
    // lies in a kind folder, so the name comes from one level up and gives M31.velnor; the folder
    // link M33 keeps its own name although its frames lie in archive/2024.
    for (const Case& c : std::vector<Case>{
             {"folder of links", {root / "M31" / "lights"}, root / "M31.velnor"},
             {"one link", {root / "M31" / "lights" / "b.fits"}, root / "M31.velnor"},
             {"link to a folder", {root / "M33"}, root / "M33.velnor"},
             {"the targets", {root / "archive" / "2024"}, root / "archive" / "2024.velnor"}}) {
        ModelFixture f;
        f.model->add(c.urls);
        ASSERT_FALSE(f.model->frames().empty()) << c.given;
        // The rows are the files themselves; the place is the user's.
        EXPECT_EQ(f.model->frames()[0].url.parent_path(), root / "archive" / "2024") << c.given;
        EXPECT_EQ(f.model->outputURL(), c.proposed) << c.given;
    }
}

TEST(StackModelAdd, AProposedPlaceThatCannotBeWrittenIsNotTaken) {
    velnor::test::TempDir dir;
    const fs::path root = canonicalRoot(dir);
    writeFrame(root / "disc" / "M31" / "lights" / "a.fits");
    // The project would go to disc/M31.velnor, directly inside the locked folder. The frame has to
    // be written before the lock, and since locked is declared after dir, write access returns
    // before dir is deleted.
    const testing::UnwritableFolder locked(root / "disc");
    if (locked.reason.empty()) GTEST_SKIP() << "no unwritable folder can be made here";
    ModelFixture f;
    f.model->add({root / "disc" / "M31" / "lights" / "a.fits"});
    ASSERT_EQ(f.model->frames().size(), 1u);
    EXPECT_EQ(f.model->outputURL(), std::nullopt);
    EXPECT_TRUE(logHas(*f.model, "Cannot keep the project in " + (root / "disc").string() + ": " + locked.reason + "."));
    // With a single light the count is named first; the place, although empty too, is not
    // mentioned yet.
    EXPECT_EQ(f.model->blocker(), "Add at least two light frames.");
}

TEST(StackModelAdd, AFolderOfKindFoldersNamesThemInsteadOfAddingNothingSilently) {
    velnor::test::TempDir dir;
    const fs::path root = canonicalRoot(dir);
    const fs::path night = root / "night";
    for (const char* kind : {"lights", "darks", "flats", "bias"}) writeFrame(night / kind / "f1.fits");
    // The plain file and the hidden folder must both stay out of the sentence, which names only
    // folders worth adding.
    velnor::test::writeFile(night / "truth.json", "{}");
    fs::create_directories(night / ".cache");
    writeFrame(root / "single" / "only" / "f.fits");
    writeFrame(root / "framed" / "a.fits");
    fs::create_directories(root / "framed" / "extra");

    struct Case {
        fs::path folder;
        std::optional<std::string> sentence;
    };
    // The names come sorted, bias before darks, whatever order the folders were made in, and a
    // lone folder takes the singular. framed holds a frame of its own, so its subfolder extra is
    // passed over without a word.
    for (const Case& c : std::vector<Case>{
             {night,
              "The folder night holds no frames, only the folders bias, darks, flats and lights: add those folders instead."},
             {root / "single", "The folder single holds no frames, only the folder only: add that folder instead."},
             {root / "framed", std::nullopt}}) {
        ModelFixture f;
        f.model->add({c.folder});
        const auto& log = f.model->statusLog();
        const bool named = std::any_of(log.begin(), log.end(), [](const std::string& line) {
            return line.starts_with("The folder ");
        });
        if (c.sentence) {
            EXPECT_TRUE(f.model->frames().empty());
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back(), *c.sentence);
        } else {
            EXPECT_FALSE(named) << c.folder;
        }
    }
    // The kind folders chosen together give the night.
    ModelFixture f;
    f.model->add({night / "lights", night / "darks", night / "flats", night / "bias"});
    EXPECT_EQ(f.model->frames().size(), 4u);
    EXPECT_EQ(names(f.model->frames(FrameKind::bias)), std::vector<std::string>{"f1.fits"});
}

TEST(StackModelAdd, KindComesFromTheCallerElseTheFolderName) {
    struct Case {
        std::string folder;
        std::optional<FrameKind> given;
        FrameKind expected;
        bool explicitKind;
    };
    // The caller's kind wins over the folder name and marks the row explicit: a file in Darks
    // given as flat is a flat. Without one the folder name decides, and a name that is no kind,
    // such as M31, gives a light.
    const std::vector<Case> cases{
        {"Darks", std::nullopt, FrameKind::dark, false}, {"offsets", std::nullopt, FrameKind::bias, false},
        {"flat", std::nullopt, FrameKind::flat, false},  {"M31", std::nullopt, FrameKind::light, false},
        {"Darks", FrameKind::flat, FrameKind::flat, true}, {"M31", FrameKind::bias, FrameKind::bias, true},
    };
    for (const auto& c : cases) {
        velnor::test::TempDir dir;
        const fs::path file = canonicalRoot(dir) / c.folder / "f.fits";
        writeFrame(file);
        ModelFixture f;
        f.model->add({file}, c.given);
        ASSERT_EQ(f.model->frames().size(), 1u) << c.folder;
        EXPECT_EQ(f.model->frames()[0].kind, c.expected) << c.folder;
        EXPECT_EQ(f.model->frames()[0].kindIsExplicit, c.explicitKind) << c.folder;
    }
}

TEST(StackModelAdd, AFileThatIsNoRegularFileIsListedWithoutBeingOpened) {
    velnor::test::TempDir dir;
    const fs::path root = canonicalRoot(dir);
    fs::create_directories(root / "Lights");
    const fs::path fifo = root / "Lights" / "pipe.fits";
    // Opening a FIFO for reading waits for a writer, so a model that opened it would hang this
    // test rather than fail it. The .fits ending gets it listed as a frame by name.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    writeFrame(root / "Lights" / "a.fits");

    ModelFixture f;
    // Returns at once: nothing here opens the FIFO (an open would wait for a writer).
    EXPECT_TRUE(f.model->add({root / "Lights"}));
    EXPECT_EQ(names(f.model->frames()), (std::vector<std::string>{"a.fits", "pipe.fits"}));
}

/// A mosaic session folder: "shotsInfo.json" naming the panel folders, one FITS light in each existing one.
void makeSession(const fs::path& folder, const std::vector<std::string>& panels, const std::vector<std::string>& present) {
    json subviews = json::array();
    // Ids count from 1 and are independent of the folder names: Panel_9 in second place has id 2,
    // and that is the number the message about a missing folder uses.
    for (std::size_t i = 0; i < panels.size(); ++i)
        subviews.push_back({{"id", i + 1}, {"path", panels[i]}, {"status", 1}});
    json info{{"mosaicInfo", {{"subviewInfo", subviews}, {"viewScaleX", "1.8"}, {"viewScaleY", "1.0"}, {"row", 1}}}};
    fs::create_directories(folder);
    velnor::test::writeFile(folder / "shotsInfo.json", info.dump(2));
    // A name given in panels but not in present appears in the session file without a folder on
    // disk, which is how the broken session below is made.
    for (const auto& name : present) writeFrame(folder / name / "0000.fits");
}

TEST(StackModelAdd, MosaicSessionFolders) {
    velnor::test::TempDir dir;
    const fs::path root = canonicalRoot(dir);
    const fs::path session = root / "M31_mosaic";
    makeSession(session, {"Panel_1", "Panel_2"}, {"Panel_1", "Panel_2"});

    {
        ModelFixture f;
        // The session file is read as the layout and not reported as a stray file. This is also
        // what gets the panel folders entered; a plain folder's subfolders are not.
        f.model->add({session});
        ASSERT_TRUE(f.model->mosaic().has_value());
        EXPECT_EQ(f.model->mosaic()->panels.size(), 2u);
        EXPECT_EQ(f.model->frames(FrameKind::light).size(), 2u);
        EXPECT_FALSE(logHas(*f.model, "Not an image frame: shotsInfo.json"));
        EXPECT_EQ(f.model->outputURL(), root / "M31_mosaic.velnor");
    }
    {
        // Dropped as flats: a plain folder of flats; its info file is no frame, its panels are not entered.
        ModelFixture f;
        f.model->add({session}, FrameKind::flat);
        EXPECT_FALSE(f.model->mosaic().has_value());
        EXPECT_TRUE(f.model->frames().empty());
        EXPECT_TRUE(logHas(*f.model, "Not an image frame: shotsInfo.json"));
    }
    {
        // A missing panel folder: the reason is logged and the folder is read as a plain folder.
        const fs::path broken = root / "broken";
        makeSession(broken, {"Panel_1", "Panel_9"}, {"Panel_1"});
        writeFrame(broken / "loose.fits");
        ModelFixture f;
        f.model->add({broken});
        EXPECT_FALSE(f.model->mosaic().has_value());
        EXPECT_TRUE(logHas(*f.model, "The folder of panel 2 is missing from the mosaic session"))
            << (f.model->statusLog().empty() ? "" : f.model->statusLog().front());
        // Panel_1 holds a frame as well, but a session read as a plain folder gives just the files
        // directly inside it.
        EXPECT_EQ(names(f.model->frames()), std::vector<std::string>{"loose.fits"});
    }
}

TEST(StackModelAdd, AMosaicFolderElsewhereThanTheLightsIsNotProposed) {
    velnor::test::TempDir dir;
    const fs::path root = canonicalRoot(dir);
    writeFrame(root / "night" / "Lights" / "a.fits");
    ModelFixture f;
    // A layout whose folder (from an edited record) points somewhere the lights are not.
    f.model->setMosaic(MosaicLayout((root / "elsewhere" / "target").string(), {}, 1, 1));
    // The light lies outside the layout's folder, so the place is worked out from the light
    // itself: Lights is passed over and night names the project.
    f.model->add({root / "night" / "Lights" / "a.fits"});
    EXPECT_EQ(f.model->outputURL(), root / "night.velnor");
}

TEST(StackModelAdd, NothingChangesWhileARunIsGoing) {
    velnor::test::TempDir dir;
    const fs::path root = canonicalRoot(dir);
    writeFrame(root / "Lights" / "a.fits");
    writeFrame(root / "Lights" / "b.fits");
    ModelFixture f;
    f.model->add({root / "Lights"});
    const auto before = f.model->frames();
    // No job stands behind this phase; the phase alone must make the model refuse. The four edits
    // return false and leave the rows equal, and keepLine stays empty because both lights are
    // still included.
    f.model->setPhase(StackModel::Phase::running("Aligning"));
    const std::set<fs::path> first{before[0].url};
    EXPECT_FALSE(f.model->add({root / "Lights" / "c.fits"}));
    EXPECT_FALSE(f.model->remove(first));
    EXPECT_FALSE(f.model->setKind(FrameKind::dark, first));
    EXPECT_FALSE(f.model->setIncluded(false, first));
    EXPECT_EQ(f.model->frames(), before);
    EXPECT_EQ(f.model->keepLine(), std::nullopt);
}

TEST(StackModelList, BlockerAndKeepLine) {
    ModelFixture f;
    StackModel& model = *f.model;
    auto lights = [](int total, int included) {
        std::vector<StackFrame> frames;
        for (int i = 0; i < total; ++i) frames.push_back(row("/n/L_" + std::to_string(i) + ".fits", FrameKind::light, i < included));
        return frames;
    };
    struct Case {
        int total, included;
        std::optional<std::string> line;
    };
    // The figures follow the square root of total over kept: 100 / 80 gives 1.118, so +12 %; 100 /
    // 25 gives 2, so +100 %; 12 / 0 is shown as +inf %. With nothing left out, as in the empty
    // list, there is no line.
    for (const Case& c : std::vector<Case>{{100, 80, "Keeping 80 of 100, noise about +12 %"},
                                           {100, 25, "Keeping 25 of 100, noise about +100 %"},
                                           {12, 0, "Keeping 0 of 12, noise about +inf %"},
                                           {5, 5, std::nullopt},
                                           {0, 0, std::nullopt}}) {
        model.setFrames(lights(c.total, c.included));
        EXPECT_EQ(model.keepLine(), c.line) << c.total << " " << c.included;
    }

    model.setFrames(lights(1, 1));
    // blocker gives one reason at a time, the number of lights before the place. Each step below
    // clears the reason just reported so that the next one shows.
    EXPECT_EQ(model.blocker(), "Add at least two light frames.");
    model.setFrames(lights(2, 2));
    EXPECT_EQ(model.blocker(), "Choose where to keep the project.");
    model.setOutputURL(fs::path("/n.velnor"));
    EXPECT_EQ(model.blocker(), std::nullopt);
    auto frames = lights(2, 2);
    // A missing light still counts towards the two needed, so the message speaks of the file and
    // not of the count. The missing dark added next blocks too, which brings the number to 2 and
    // the plural wording.
    frames[1].missing = true;
    model.setFrames(frames);
    EXPECT_EQ(model.blocker(), "1 frame is missing on disk. Uncheck or remove it to stack.");
    frames.push_back(row("/n/d.fits", FrameKind::dark));
    frames.back().missing = true;
    model.setFrames(frames);
    EXPECT_EQ(model.blocker(), "2 frames are missing on disk. Uncheck or remove them to stack.");
}

TEST(StackModelList, FlatFromLightsIsOfferedUnlessEveryLightIsFits) {
    ModelFixture f;
    // Of an empty list it could be said that every light is FITS; the offer stands all the same.
    EXPECT_TRUE(f.model->offersFlatFromLights());
    // The ending is compared without regard to case, and only lights matter: the .nef file is a
    // dark and does not bring the offer back.
    f.model->setFrames({row("/n/a.fits"), row("/n/b.FIT"), row("/n/d.nef", FrameKind::dark)});
    EXPECT_FALSE(f.model->offersFlatFromLights());
    f.model->setFrames({row("/n/a.fits"), row("/n/b.CR2")});
    EXPECT_TRUE(f.model->offersFlatFromLights());
}

TEST(StackModelList, FlaggedOnlyFilterAndCheckingAnExcludedLight) {
    ModelFixture f;
    StackModel& model = *f.model;
    std::vector<StackFrame> frames{row("/n/a.fits"), row("/n/b.fits", FrameKind::light, false), row("/n/c.fits")};
    frames[1].autoExcluded = true;
    model.setFrames(frames);
    model.setFrameSort(FrameSort::capture());
    model.setShowFlaggedOnly(true);
    EXPECT_EQ(names(model.listedFrames(FrameKind::light)), std::vector<std::string>{"b.fits"});

    // Checking an automatically excluded light overrules the exclusion: autoExcluded is cleared
    // and qualityExempt set in its place, so b stays in the flagged list although its first mark
    // is gone.
    model.setIncluded(true, {"/n/b.fits"});
    const StackFrame checked = model.frames()[1];
    EXPECT_TRUE(checked.included);
    EXPECT_FALSE(checked.autoExcluded);
    EXPECT_TRUE(checked.qualityExempt);
    EXPECT_EQ(f.undo.undoText(), "Include Frames");
    // Still flagged (exempt); unchecking another light changes only its inclusion.
    EXPECT_EQ(names(model.listedFrames(FrameKind::light)), std::vector<std::string>{"b.fits"});
    model.setIncluded(false, {"/n/c.fits"});
    EXPECT_FALSE(model.frames()[2].included);
    EXPECT_FALSE(model.frames()[2].qualityExempt);

    // With nothing flagged the whole list shows.
    model.setFrames({row("/n/a.fits"), row("/n/c.fits")});
    EXPECT_EQ(names(model.listedFrames(FrameKind::light)), (std::vector<std::string>{"a.fits", "c.fits"}));
}

TEST(StackModelList, SetKindMovesMarksExplicitAndDropsTheSelection) {
    ModelFixture f;
    StackModel& model = *f.model;
    model.setFrames({row("/n/a.fits"), row("/n/b.fits"), row("/n/c.fits")});
    model.setFrameSelection({"/n/a.fits", "/n/b.fits"});
    model.setKind(FrameKind::dark, {"/n/b.fits"});
    EXPECT_EQ(model.frames()[1].kind, FrameKind::dark);
    EXPECT_TRUE(model.frames()[1].kindIsExplicit);
    // b leaves the selection because it moved to another kind; a was selected too but stayed a
    // light.
    EXPECT_EQ(model.frameSelection(), std::set<fs::path>{"/n/a.fits"});
    EXPECT_EQ(f.undo.undoText(), "Move Frames");
    // Moving to the kind it already has changes nothing and registers nothing.
    const int steps = f.undo.count();
    model.setKind(FrameKind::dark, {"/n/b.fits"});
    EXPECT_EQ(f.undo.count(), steps);
}

/// Rows of frames written under a fresh folder "n" (the reference light must exist on disk).
struct OnDisk {
    // n is computed from dir, so dir must be declared first. The files vanish with dir, so the
    // tests create this object before the model that uses them.
    velnor::test::TempDir dir;
    fs::path n = fs::canonical(dir.path()) / "n";
    // Writes the frame on the first call for a name and later returns the same path, so a test can
    // use one name for rows, selections and expectations alike.
    fs::path operator()(const std::string& name) const {
        if (!fs::exists(n / name)) writeFrame(n / name);
        return n / name;
    }
};

TEST(StackModelPreview, SelectionReconcilesThePreview) {
    OnDisk disk;
    ModelFixture f;
    StackModel& model = *f.model;
    model.setFrames({row(disk("d.fits"), FrameKind::dark), row(disk("a.fits")), row(disk("b.fits")), row(disk("c.fits"))});
    // No preview is chosen yet, but previewFrame falls back to a light and passes over the dark
    // that stands first in the list.
    EXPECT_EQ(model.previewURL(), std::nullopt);
    EXPECT_EQ(model.previewFrame()->url, disk("a.fits"));  // the reference light

    // The first selected row of the selected kind, in list order; then the first selected of any kind.
    model.setFrameSelection({disk("c.fits"), disk("d.fits"), disk("b.fits")});
    EXPECT_EQ(model.previewURL(), disk("b.fits"));
    // A previewed frame still selected keeps the preview.
    model.setFrameSelection({disk("a.fits"), disk("b.fits")});
    EXPECT_EQ(model.previewURL(), disk("b.fits"));
    // Removing it moves the preview to the first remaining selected light.
    model.remove({disk("b.fits")});
    EXPECT_EQ(model.previewURL(), disk("a.fits"));
    // No light is selected now, so the dark is previewed although lights are the selected kind.
    model.setFrameSelection({disk("d.fits")});
    EXPECT_EQ(model.previewURL(), disk("d.fits"));
    model.setFrameSelection({});
    EXPECT_EQ(model.previewURL(), std::nullopt);

    // Every write reconciles, even of an equal set.
    model.setFrameSelection({disk("c.fits")});
    // Attached after the first selection, so it counts the signals of the repeated one alone.
    QSignalSpy previewChanged(&model, &StackModel::previewURLChanged);
    model.setFrameSelection({disk("c.fits")});
    EXPECT_EQ(previewChanged.count(), 0);
    EXPECT_EQ(model.previewURL(), disk("c.fits"));
}

TEST(StackModelPreview, StepPreviewMovesThroughTheListedRowsWithoutWrapping) {
    OnDisk disk;
    ModelFixture f;
    StackModel& model = *f.model;
    model.setFrameSort(FrameSort::capture());
    // In capture order the listed lights are L_1, L_2, L_10; the dark is not among them.
    model.setFrames({row(disk("L_2.fits")), row(disk("L_10.fits")), row(disk("L_1.fits")), row(disk("d.fits"), FrameKind::dark)});
    struct Step {
        int offset;
        std::string expected;
    };
    // Nothing previewed: the reference light L_2 is the start.
    for (const Step& s : std::vector<Step>{{+1, "L_10.fits"}, {+1, "L_10.fits"}, {-1, "L_2.fits"}, {-1, "L_1.fits"},
                                           {-1, "L_1.fits"}, {+5, "L_10.fits"}}) {
        // From L_2, +1 reaches L_10 and the next +1 stays there; three steps of -1 give L_2, L_1
        // and L_1 again; +5 overshoots and stops at L_10. Steps follow the listed order, not the
        // order given to setFrames.
        model.stepPreview(s.offset);
        ASSERT_TRUE(model.previewURL());
        EXPECT_EQ(model.previewURL()->filename(), s.expected) << s.offset;
        // A step also replaces the selection with the previewed row, so the two cannot disagree
        // afterwards.
        EXPECT_EQ(model.frameSelection(), std::set<fs::path>{*model.previewURL()});
    }
    // A previewed frame that is not listed (a dark while lights are listed): the first listed row.
    model.setFrameSelection({disk("d.fits")});
    // d has no place among the listed lights, so there is nothing to count -1 from and the step
    // lands on L_1.
    model.stepPreview(-1);
    EXPECT_EQ(model.previewURL(), disk("L_1.fits"));
    // No listed rows: nothing happens.
    model.setSelectedKind(FrameKind::flat);
    model.stepPreview(1);
    EXPECT_EQ(model.previewURL(), disk("L_1.fits"));
}

}  // namespace
}  // namespace velnor::app
