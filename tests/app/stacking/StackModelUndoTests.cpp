/*
 * Drives a StackModel that reports its edits to a QUndoStack, with a clock moved by hand, and
 * checks which edits become undo steps, which ones merge and which leave no step. The tests edit
 * through the model, read the stack's count, text and index, then step back and forth and compare
 * the model's fields with their earlier values. Others cover what surrounds the steps: selection
 * after an undo, the reset of the workspace, the capped log, the output place and the change
 * signals.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <string>
#include <vector>

#include "tests/app/stacking/StackModelFixture.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ModelFixture;
using testing::row;
using testing::writeFrame;

TEST(StackModelUndo, QuickCoverageEditsMergeIntoOneStep) {
    struct Case {
        std::chrono::milliseconds gap;
        int edits;
        int steps;
    };
    // The pause is measured from the previous edit, not from the first of the burst: ten edits 999
    // ms apart span almost nine seconds and still make one step. The limit itself no longer
    // merges, so two edits exactly 1000 ms apart make two.
    for (const Case& c : std::vector<Case>{{100ms, 10, 1}, {999ms, 10, 1}, {1500ms, 2, 2}, {1000ms, 2, 2}}) {
        ModelFixture f;
        for (int i = 1; i <= c.edits; ++i) {
            // The values start at 0.71, so even the first edit differs from the initial 0.7 and
            // has something to register.
            f.model->setAutoCropCoverage(0.7 + 0.01 * i);
            f.clock.advance(c.gap);
        }
        EXPECT_EQ(f.undo.count(), c.steps) << c.gap.count();
        EXPECT_EQ(f.undo.undoText(), "Coverage");
        while (f.undo.canUndo()) f.undo.undo();
        // A merged step has to keep the value from before its first edit: undoing ten edits as one
        // gives 0.7, not the 0.79 that came before the last.
        EXPECT_DOUBLE_EQ(f.model->autoCropCoverage(), 0.7) << c.gap.count();
        // Redo brings the last value back in as many steps.
        while (f.undo.canRedo()) f.undo.redo();
        EXPECT_DOUBLE_EQ(f.model->autoCropCoverage(), 0.7 + 0.01 * c.edits);
    }
}

TEST(StackModelUndo, CropSwitchAndRectangleMakeOneCropStep) {
    ModelFixture f;
    f.model->setCropEnabled(true);
    f.clock.advance(300ms);
    // Both setters register under the name Crop and lie 300 ms apart, so the rectangle joins the
    // switch's step and one undo takes back both.
    f.model->setCrop(CropRect{100, 80, 4000, 3000});
    ASSERT_EQ(f.undo.count(), 1);
    EXPECT_EQ(f.undo.undoText(), "Crop");
    f.undo.undo();
    EXPECT_FALSE(f.model->cropEnabled());
    EXPECT_EQ(f.model->crop(), (CropRect{0, 0, 0, 0}));
    f.undo.redo();
    EXPECT_TRUE(f.model->cropEnabled());
    EXPECT_EQ(f.model->crop(), (CropRect{100, 80, 4000, 3000}));

    // A different name never merges, however quick.
    f.model->setAutoCrop(false);
    // The clock stands still between these two edits, yet each adds a step; with the Crop step
    // that makes three.
    f.model->setFlatFromLights(true);
    EXPECT_EQ(f.undo.count(), 3);
    EXPECT_EQ(f.undo.undoText(), "Flat From Lights");
}

TEST(StackModelUndo, AddsNeverMergeAndExcludeKeepsItsNameThroughUndoAndRedo) {
    velnor::test::TempDir dir;
    // Links in the temporary path are resolved first, because rows are later picked by path.
    const fs::path root = fs::canonical(dir.path());
    writeFrame(root / "Lights" / "a.fits");
    writeFrame(root / "Lights" / "b.fits");
    ModelFixture f;
    f.model->add({root / "Lights" / "a.fits"});
    // No time passes between the two adds, so a rule based on the pause alone would join them.
    f.model->add({root / "Lights" / "b.fits"});
    EXPECT_EQ(f.undo.count(), 2);

    f.model->setIncluded(false, {root / "Lights" / "a.fits"});
    ASSERT_EQ(f.undo.count(), 3);
    EXPECT_EQ(f.undo.undoText(), "Exclude Frames");
    f.undo.undo();
    EXPECT_TRUE(f.model->frames()[0].included);
    // The undo includes the frame again, but the step must keep the name of the original edit in
    // both directions.
    EXPECT_EQ(f.undo.redoText(), "Exclude Frames");
    f.undo.redo();
    EXPECT_FALSE(f.model->frames()[0].included);
    EXPECT_EQ(f.undo.undoText(), "Exclude Frames");
    // Writing the six fields back registered nothing of its own.
    EXPECT_EQ(f.undo.count(), 3);
    // An index equal to the count means the step is applied again and nothing is left to redo.
    EXPECT_EQ(f.undo.index(), 3);
}

TEST(StackModelUndo, UndoingARemovalBringsRowsBackAndKeepsOnlyListedSelection) {
    ModelFixture f;
    StackModel& model = *f.model;
    std::vector<StackFrame> frames{row("/n/a.fits"), row("/n/b.fits"), row("/n/c.fits")};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        FrameMetadata metadata;
        metadata.exposureSeconds = i == 1 ? 120 : 300;
        frames[i].metadata = metadata;
    }
    // The middle row carries a warning, a note, a quality and the surveyed mark, so the comparison
    // after the undo fails if the removal kept less than the whole row.
    frames[1].warning = "Exposure 120 s, most lights are 300 s";
    frames[1].note = "Soft stars";
    frames[1].quality = FrameQuality{};
    frames[1].surveyed = true;
    model.setFrames(frames);
    model.remove({"/n/b.fits", "/n/c.fits"});
    EXPECT_EQ(f.undo.undoText(), "Remove Frames");
    // Selecting makes no undo step: the next undo still takes back the removal.
    model.setFrameSelection({"/n/a.fits"});
    f.undo.undo();
    EXPECT_EQ(model.frames(), frames);
    f.undo.redo();
    EXPECT_EQ(model.frames().size(), 1u);
    EXPECT_EQ(f.undo.undoText(), "Remove Frames");
}

TEST(StackModelUndo, SelectionOfRowsGoneAfterUndoIsDropped) {
    velnor::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    writeFrame(root / "Lights" / "a.fits");
    ModelFixture f;
    f.model->add({root / "Lights" / "a.fits"});
    f.model->setFrameSelection({root / "Lights" / "a.fits"});
    EXPECT_EQ(f.model->previewURL(), root / "Lights" / "a.fits");
    // Undoing the add takes away the row that is both selected and previewed, so neither may go on
    // naming it.
    f.undo.undo();
    EXPECT_TRUE(f.model->frames().empty());
    EXPECT_TRUE(f.model->frameSelection().empty());
    EXPECT_EQ(f.model->previewURL(), std::nullopt);
}

TEST(StackModelUndo, NoStepsWithoutAStackOrDuringARun) {
    ModelFixture f;
    f.model->setUndoStack(nullptr);
    // Without a stack the edit still takes effect; it just cannot be undone.
    f.model->setAutoCrop(false);
    EXPECT_FALSE(f.model->autoCrop());
    f.model->setUndoStack(&f.undo);
    f.model->setPhase(StackModel::Phase::running("Stacking"));
    // A stack is set again, but during a run an edit is applied without a step. The count of 0
    // below covers this edit and the one made without a stack.
    f.model->setAutoCropCoverage(0.9);
    EXPECT_DOUBLE_EQ(f.model->autoCropCoverage(), 0.9);
    EXPECT_EQ(f.undo.count(), 0);

    // A stack that goes away is let go.
    auto stack = std::make_unique<QUndoStack>();
    f.model->setUndoStack(stack.get());
    // Back to idle, because during a run the edit below would register nothing anyway and so prove
    // nothing about the destroyed stack.
    f.model->setPhase(StackModel::Phase::idle());
    stack.reset();
    f.model->setFlatFromLights(true);
    EXPECT_EQ(f.model->undoStack(), nullptr);
}

TEST(StackModelUndo, ResetChoicesEmptiesTheWorkspace) {
    ModelFixture f;
    StackModel& model = *f.model;
    // The choices are moved off their starting values first, so the checks after the reset cannot
    // pass on a field that was never touched.
    model.setFrames({row("/n/a.fits"), row("/n/d.fits", FrameKind::dark)});
    model.setFrameSelection({"/n/a.fits"});
    model.setSelectedKind(FrameKind::dark);
    model.setShowFlaggedOnly(true);
    model.setAutoCrop(false);
    model.setAutoCropCoverage(0.95);
    model.setCropEnabled(true);
    model.setFlatFromLights(true);
    model.setOutputURL(fs::path("/n.velnor"));
    model.setMosaic(MosaicLayout("/n", {}, 1, 1));
    model.setQualityMedians(QualityGate::SetMedians{});
    model.setPendingMaster(fs::path("/n.velnor/masters/v1.tiff"));
    model.setPhase(StackModel::Phase::failed("No stars."));
    model.setFrameSort(FrameSort::capture());
    model.log("Measured 2 frames, all kept");
    const auto generation = model.workspaceGeneration();
    // There must be steps to clear, or the count of 0 after the reset would mean nothing.
    ASSERT_GT(f.undo.count(), 0);

    model.resetChoices();
    EXPECT_TRUE(model.frames().empty());
    EXPECT_TRUE(model.frameSelection().empty());
    EXPECT_EQ(model.selectedKind(), FrameKind::light);
    EXPECT_FALSE(model.showFlaggedOnly());
    EXPECT_TRUE(model.autoCrop());
    EXPECT_DOUBLE_EQ(model.autoCropCoverage(), 0.7);
    EXPECT_FALSE(model.cropEnabled());
    EXPECT_FALSE(model.flatFromLights());
    EXPECT_EQ(model.outputURL(), std::nullopt);
    EXPECT_EQ(model.mosaic(), std::nullopt);
    EXPECT_EQ(model.qualityMedians(), std::nullopt);
    EXPECT_EQ(model.pendingMaster(), std::nullopt);
    EXPECT_TRUE(model.statusLog().empty());
    EXPECT_EQ(model.phase(), StackModel::Phase::idle());
    EXPECT_EQ(f.undo.count(), 0);
    EXPECT_GT(model.workspaceGeneration(), generation);
    // The caller's fields stay.
    EXPECT_EQ(model.frameSort(), FrameSort::capture());

    // A first edit after the reset is its own step, not merged into an older burst.
    model.setAutoCropCoverage(0.8);
    // The clock has not moved since coverage was set to 0.95, so only the reset can keep this edit
    // from counting as part of that burst.
    EXPECT_EQ(f.undo.count(), 1);
}

TEST(StackModelUndo, StatusLogKeepsTheLast500Lines) {
    ModelFixture f;
    for (int i = 1; i <= 500; ++i) f.model->log("line " + std::to_string(i));
    EXPECT_EQ(f.model->statusLog().size(), 500u);
    EXPECT_EQ(f.model->statusLog().front(), "line 1");
    f.model->log("line 501");
    EXPECT_EQ(f.model->statusLog().size(), 500u);
    EXPECT_EQ(f.model->statusLog().front(), "line 2");
    EXPECT_EQ(f.model->statusLog().back(), "line 501");
}

TEST(StackModelUndo, ProposalNeverReplacesAChosenPlace) {
    velnor::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    writeFrame(root / "M31" / "Lights" / "a.fits");
    writeFrame(root / "M31" / "Darks" / "d.fits");
    ModelFixture f;
    f.model->add({root / "M31" / "Darks"});
    EXPECT_EQ(f.model->outputURL(), std::nullopt);  // no light yet
    f.model->setOutputURL(root / "mine.velnor");
    // Adding lights is what could bring a proposal, so this is the moment when the chosen place
    // might be lost.
    f.model->add({root / "M31" / "Lights"});
    EXPECT_EQ(f.model->outputURL(), root / "mine.velnor");
}

TEST(StackModelUndo, FieldsSignalOnlyWhenTheyChange) {
    ModelFixture f;
    QSignalSpy coverage(f.model.get(), &StackModel::autoCropCoverageChanged);
    QSignalSpy output(f.model.get(), &StackModel::outputURLChanged);
    // These are the values the model starts with, so setting them again is no change: no signal
    // and no undo step.
    f.model->setAutoCropCoverage(0.7);
    f.model->setOutputURL(std::nullopt);
    EXPECT_EQ(coverage.count(), 0);
    EXPECT_EQ(output.count(), 0);
    EXPECT_EQ(f.undo.count(), 0);
    f.model->setAutoCropCoverage(0.75);
    EXPECT_EQ(coverage.count(), 1);
}

}  // namespace
}  // namespace velnor::app
