/*
 * Drives the whole stacking column, StackInspectorView, on a StackModel and checks what it shows,
 * what it enables and what it writes back. A test fills the model with frames, in some cases with
 * a project of three versions as well, and builds the view through the fixture or inside a plain
 * widget of fixed size. It then lets the event loop settle the layout and reads widgets, delegate
 * colours or grabbed pictures. Since the view follows the model, many tests go on changing the
 * model and check the same view again. Whichever widget owns the view has to be destroyed before
 * the fixture whose model it refers to.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QPainter>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <QVariantAnimation>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/kit/Panel.hpp"
#include "app/kit/PanelCards.hpp"
#include "app/kit/SliderRow.hpp"
#include "app/kit/AppAppearance.hpp"
#include "app/kit/LineLimitedLabel.hpp"
#include "app/kit/LinkButton.hpp"
#include "app/ground/Strings.hpp"
#include "app/stacking/StackModel.hpp"
#include "app/kit/LegibleText.hpp"
#include "app/workspace/MiddleElidedLabel.hpp"
#include "app/workspace/StackArea.hpp"
#include "app/workspace/StackFramesCard.hpp"
#include "app/workspace/StackInspectorView.hpp"
#include "app/workspace/StackOutputCard.hpp"
#include "app/workspace/VersionListModel.hpp"
#include "app/workspace/VersionListView.hpp"
#include "app/workspace/StackSettingCards.hpp"
#include "core/project/ProjectPackage.hpp"
#include "tests/app/support/ScaledRun.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/app/support/SmallStackNight.hpp"
#include "tests/app/workspace/WorkspaceViewFixture.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;
using testing::capture;
using testing::quality;
using testing::row;

struct ViewFixture {
    test::TempDir dir;
    testing::ModelFixture f;
    testing::RecordingOpener opener;
    SensorChoice sensor;
    // Empty until open() is called, so a test can decide what the model holds at the moment the
    // view is built. Tests that need the column inside a slot leave it empty and make their own
    // view.
    std::unique_ptr<StackInspectorView> view;

    void open() {
        view = std::make_unique<StackInspectorView>(*f.model, sensor, opener);
        view->resize(320, 900);
        view->show();
        QApplication::processEvents();
    }
    StackModel& model() { return *f.model; }
    // Puts a file on disk under that name, so frames made from it are not taken for missing ones.
    fs::path file(const std::string& name) { return testing::touch(dir.path() / "night" / name); }
    /// Two included FITS lights on disk.
    void twoLights() { model().setFrames({row(file("a.fits")), row(file("b.fits"))}); }
};

/// The night of the column's picture: 15 lights (12 included, one warned, the
/// reference light the worst by FWHM so it heads the list, one camera RAW file) and 3 darks.
std::vector<StackFrame> night(ViewFixture& v) {
    std::vector<StackFrame> rows;
    for (int i = 1; i <= 15; ++i) {
        const std::string name =
            std::string("light") + (i < 10 ? "0" : "") + std::to_string(i) + (i == 15 ? ".dng" : ".fits");
        StackFrame frame = row(v.file(name));
        frame.metadata = capture(30, 120);
        // The FWHM grows with the number, from 2.05 for the first light to 2.75 for the fifteenth,
        // so the order by FWHM is fully determined.
        frame.quality = quality(100 + i, 2.0 + 0.05 * i);
        rows.push_back(frame);
    }
    // At 4.5 this light lies well above the 2.75 of the next worst, and so it leads a list that
    // puts the worst first.
    rows[0].quality = quality(400, 4.5);  // the reference light: the first included one
    rows[6].warning = Strings::Stack::warnExposure(60, 120);
    // Gives the frame the 60 s its warning speaks of, so caption and warning agree.
    rows[6].metadata = capture(60, 120);
    // These are positions, so light10 and light12 are left out. Together with light14 below that
    // makes three, which is where "12 of 15" comes from.
    for (int i : {9, 11}) rows[static_cast<std::size_t>(i)].included = false;
    // Left out by the quality check and not by hand: the flag and the note are what tell the two
    // apart.
    rows[13].included = false;
    rows[13].autoExcluded = true;
    rows[13].note = "Soft stars";
    for (int i = 1; i <= 3; ++i) {
        StackFrame dark = row(v.file("dark0" + std::to_string(i) + ".fits"), FrameKind::dark);
        dark.metadata = capture(30, 120);
        rows.push_back(dark);
    }
    return rows;
}

TEST(StackInspectorView, ShowsTheNightInAColumn) {
    ViewFixture v;
    v.model().setFrames(night(v));
    // The column as the window's inspector slot holds it: 320 by 900.
    QWidget slot;
    slot.setFixedSize(320, 900);
    // Owned by the slot. The slot is declared after the fixture and therefore destroyed before it,
    // while the model is still there.
    auto* view = new StackInspectorView(v.model(), v.sensor, v.opener, &slot);
    view->setGeometry(0, 0, 320, 900);
    slot.show();
    QApplication::processEvents();
    testing::saveScreenshot(slot, "stack-inspector-column");

    StackFramesCard* card = view->framesCard();
    EXPECT_EQ(card->titleLabel()->text(), "Frames");
    EXPECT_TRUE(card->sortMenu()->isVisible());
    EXPECT_EQ(card->sortMenu()->currentText(), "FWHM");
    EXPECT_EQ(card->kindRow(FrameKind::light)->countText(), "12 of 15");
    EXPECT_TRUE(card->kindRow(FrameKind::light)->showsWarning());
    EXPECT_EQ(card->kindRow(FrameKind::dark)->countText(), "3");
    EXPECT_EQ(card->kindRow(FrameKind::flat)->countText(), "0");
    EXPECT_EQ(card->kindRow(FrameKind::bias)->countText(), "0");
    auto* rows = card->section()->rows();
    ASSERT_GT(rows->rowCount(), 0);
    // The reference light heads the list because of its FWHM, although it is also first by name.
    EXPECT_EQ(rows->index(0).data(Qt::DisplayRole).toString(), "light01.fits");
    EXPECT_EQ(rows->index(0).data(FrameListModel::detailTextRole).toString(), "30 s · Gain 120 · Reference");
    EXPECT_TRUE(card->section()->footerAddButton()->isVisible());
    EXPECT_EQ(card->section()->footerAddButton()->text(), "Add Files…");
    EXPECT_TRUE(card->section()->flaggedOnlyBox()->isVisible());

    EXPECT_TRUE(view->cropCard()->isVisible());
    EXPECT_EQ(view->autoCropCard()->titleLabel()->text(), "Trim drift borders");
    EXPECT_EQ(view->autoCropCard()->coverageRow()->label()->text(), "Coverage");
    EXPECT_EQ(view->autoCropCard()->coverageRow()->field()->text(), "0.70");
    // One camera RAW file among the lights is enough for this card to be offered.
    EXPECT_TRUE(view->flatFromLightsCard()->isVisible());
    EXPECT_EQ(view->sensorCard()->menu()->currentText(), "Rec. 709");
    // No place for the project was chosen, so this blocker must show, with the button disabled and
    // no glow.
    EXPECT_EQ(view->statusLabel()->text(), "Choose where to keep the project.");
    EXPECT_FALSE(view->startButton()->isEnabled());
    EXPECT_EQ(view->glowTarget(), 0.0);

    // The settings get exactly their content's height; the frames card the rest.
    SettingsScrollArea* settings = view->settingsArea();
    EXPECT_EQ(settings->height(), settings->settingsHeight());
    EXPECT_GT(settings->settingsHeight(), 0);
    // The settings take what they need, but they may not squeeze the frames card below its own
    // minimum.
    EXPECT_GE(card->height(), card->minimumSizeHint().height());
}

TEST(StackInspectorView, ChoosingWhereToKeepTheProjectMakesItReadyAndBouncesOnce) {
    ViewFixture v;
    v.twoLights();
    v.open();
    // Opening a view that is not ready must not count as becoming ready.
    EXPECT_EQ(v.view->readyBounces(), 0);
    EXPECT_FALSE(v.view->startButton()->isEnabled());

    // The last thing that was missing. The checks that follow look at the effect at once, without
    // turning the event loop.
    v.model().setOutputURL(v.dir.path() / "night.velnor");
    EXPECT_TRUE(v.view->startButton()->isEnabled());
    EXPECT_TRUE(v.view->statusLabel()->isHidden());
    // The target is where the glow is heading and changes immediately; the opacity that is really
    // drawn follows as an animation.
    EXPECT_EQ(v.view->glowTarget(), StackInspectorView::readyGlowOpacity);
    EXPECT_EQ(v.view->readyBounces(), 1);
    ASSERT_NE(v.view->bounceAnimation(), nullptr);
    // Polls for at most 100 times 50 ms, that is five seconds, and stops as soon as the glow is
    // within 0.01 of its target.
    for (int i = 0; i < 100 && v.view->glowOpacity() < StackInspectorView::readyGlowOpacity - 0.01; ++i)
        QTest::qWait(50);
    EXPECT_NEAR(v.view->glowOpacity(), StackInspectorView::readyGlowOpacity, 0.01);

    // Unchecking a light brings a blocker back; checking it again bounces again.
    const fs::path a = v.model().frames()[0].url;
    // One light remains, too few to stack, so the view falls back to the blocked state.
    v.model().setIncluded(false, {a});
    EXPECT_EQ(v.view->statusLabel()->text(), "Add at least two light frames.");
    EXPECT_FALSE(v.view->startButton()->isEnabled());
    EXPECT_EQ(v.view->glowTarget(), 0.0);
    v.model().setIncluded(true, {a});
    // Each change from blocked to ready counts, not just the first one.
    EXPECT_EQ(v.view->readyBounces(), 2);
}

TEST(StackInspectorView, OpeningWithoutABlockerDoesNotBounceAndKeepLineShows) {
    ViewFixture v;
    v.model().setFrames({row(v.file("a.fits")), row(v.file("b.fits")), row(v.file("c.fits"), FrameKind::light, false)});
    // Set before the view is opened, so the view starts out ready and there is no change that
    // could make the button bounce.
    v.model().setOutputURL(v.dir.path() / "night.velnor");
    v.open();
    EXPECT_EQ(v.view->readyBounces(), 0);
    EXPECT_TRUE(v.view->startButton()->isEnabled());
    // Noise goes with one over the square root of the number of frames: keeping 2 of 3 gives the
    // square root of 1.5, about 1.22, hence +22 %.
    EXPECT_EQ(v.view->statusLabel()->text(), "Keeping 2 of 3, noise about +22 %");
}

TEST(StackInspectorView, TheFramesCardOfAMixedFolderMarksItsBrokenFrames) {
    ViewFixture v;
    const auto good = testing::writeSmallStackNight(v.dir.path() / "night");
    const fs::path folder = v.dir.path() / "mixed";
    // Three good lights go in beside the broken files named further down, six in all.
    testing::writeMixedFolder(folder, {good.lights[0], good.lights[1], good.lights[2]});
    // The column as the window's inspector slot holds it: 320 by 900.
    QWidget slot;
    slot.setFixedSize(320, 900);
    auto* view = new StackInspectorView(v.model(), v.sensor, v.opener, &slot);
    view->setGeometry(0, 0, 320, 900);
    slot.show();
    v.model().add({folder});
    // The measuring of the frames has to be over as well as the header reads, since both the
    // status line and the log depend on it.
    QTRY_VERIFY_WITH_TIMEOUT(!v.model().headersPending() && !v.model().surveyPending(), 20000);
    QApplication::processEvents();
    testing::saveScreenshot(slot, "stack-frames-mixed-folder");

    StackFramesCard* card = view->framesCard();
    EXPECT_EQ(card->kindRow(FrameKind::light)->countText(), "3 of 6");
    // Half of the frames are kept, so the noise rises by the square root of 2, about 1.41, hence
    // +41 %.
    EXPECT_EQ(view->statusLabel()->text(), "Keeping 3 of 6, noise about +41 %");
    auto* rows = card->section()->rows();
    ASSERT_EQ(rows->rowCount(), 6);
    int warned = 0;
    for (int i = 0; i < rows->rowCount(); ++i) {
        const QModelIndex index = rows->index(i);
        const std::string name = index.data(Qt::DisplayRole).toString().toStdString();
        const bool broken = name == "truncated.fits" || name == "fake.fits" || name == "noise.fit";
        SCOPED_TRACE(name);
        EXPECT_EQ(index.data(FrameListModel::includedRole).toBool(), !broken);
        if (!broken) continue;
        ++warned;
        const auto reason = v.model().unreadableReason(folder / name);
        ASSERT_TRUE(reason);
        // Only the end is compared, because a file whose header can still be read may show its
        // exposure and gain before the reason.
        EXPECT_TRUE(index.data(FrameListModel::detailTextRole).toString().endsWith(QString::fromStdString(*reason)));
        EXPECT_EQ(index.data(FrameListModel::detailStyleRole).toInt(), static_cast<int>(FrameDetailStyle::warning));
    }
    // Makes sure that the three names were really met in the list; a renamed file would otherwise
    // skip its checks unnoticed.
    EXPECT_EQ(warned, 3);
    EXPECT_EQ(v.model().statusLog().back(), "Measured 3 frames, all kept");
}

TEST(StackInspectorView, AHeaderWaitSpinsAndDisablesButAFailedRunDoesNot) {
    ViewFixture v;
    const fs::path a = v.dir.path() / "lights" / "a.fits";
    const fs::path b = v.dir.path() / "lights" / "b.fits";
    // Written as real frames, so that adding them starts header reads the model has to wait for.
    testing::writeFrame(a);
    testing::writeFrame(b);
    v.open();
    v.model().add({a, b}, FrameKind::light);
    v.model().setOutputURL(v.dir.path() / "night.velnor");
    // Nothing since the add has turned the event loop, so the reads still count as pending. A
    // processEvents call in between could end the wait this test is about.
    ASSERT_TRUE(v.model().headersPending());
    // With headers still pending, the run is not started but remembered, and the view shows the
    // spinner.
    v.model().run();
    ASSERT_TRUE(v.model().isWaitingForHeaders());
    EXPECT_TRUE(v.view->spinner()->isVisible());
    EXPECT_FALSE(v.view->startButton()->isEnabled());
    EXPECT_EQ(v.view->glowTarget(), 0.0);
    EXPECT_TRUE(v.view->statusLabel()->isHidden());
    v.model().resetChoices();  // forgets the wait, so no run starts
    EXPECT_FALSE(v.view->spinner()->isVisible());

    v.twoLights();
    v.model().setOutputURL(v.dir.path() / "night.velnor");
    // Phases are set by hand from here on, so no stack really runs or fails.
    v.model().setPhase(StackModel::Phase::running("Stacking"));
    EXPECT_FALSE(v.view->startButton()->isEnabled());
    EXPECT_FALSE(v.view->sensorCard()->isEnabled());
    EXPECT_FALSE(v.view->cropCard()->isEnabled());
    EXPECT_FALSE(v.view->autoCropCard()->isEnabled());
    // A failure has to give the controls back and bring the glow with it, so the user can try
    // again.
    v.model().setPhase(StackModel::Phase::failed("The stack failed."));
    EXPECT_TRUE(v.view->startButton()->isEnabled());
    EXPECT_TRUE(v.view->sensorCard()->isEnabled());
    EXPECT_EQ(v.view->glowTarget(), StackInspectorView::readyGlowOpacity);
}

TEST(StackInspectorView, FlatFromLightsCardFollowsTheLightsFileTypes) {
    ViewFixture v;
    v.open();
    EXPECT_TRUE(v.view->flatFromLightsCard()->isVisibleTo(v.view.get()));  // no lights
    // Measured while the card is shown; the height has to come back to this value once the card
    // returns.
    const int taller = v.view->settingsArea()->settingsHeight();
    // Both files are FITS, and that takes the card away.
    v.twoLights();
    EXPECT_FALSE(v.view->flatFromLightsCard()->isVisibleTo(v.view.get()));
    // The new height is known only after the posted layout events have run.
    QApplication::processEvents();
    const int shorter = v.view->settingsArea()->settingsHeight();
    // A single RAW file beside a FITS light brings the card back.
    v.model().setFrames({row(v.file("a.fits")), row(v.file("b.cr2"))});
    EXPECT_TRUE(v.view->flatFromLightsCard()->isVisibleTo(v.view.get()));
    QApplication::processEvents();
    EXPECT_LT(shorter, taller);
    EXPECT_EQ(v.view->settingsArea()->settingsHeight(), taller);
    EXPECT_FALSE(v.view->flatFromLightsCard()->hasContent());
    v.view->flatFromLightsCard()->checkBox()->click();
    EXPECT_TRUE(v.model().flatFromLights());
}

TEST(StackInspectorView, SensorMenuShowsAndWritesTheSensorChoice) {
    ViewFixture v;
    v.open();
    QComboBox* menu = v.view->sensorCard()->menu();
    QStringList labels;
    for (int i = 0; i < menu->count(); ++i) labels << menu->itemText(i);
    EXPECT_EQ(labels, QStringList({"Rec. 709", "Sony A7 III", "Sony A7 IV", "Sony A7R V", "DWARF / Seestar"}));
    // Sends the signal of a user's pick. Entry 3, counting from zero, is "Sony A7R V", and what
    // gets stored is the short identifier rather than the label.
    menu->activated(3);
    EXPECT_EQ(v.sensor.value(), "a7rv");
    // Now the other direction: a change of the stored choice from elsewhere must move the menu.
    v.sensor.setValue("imx662");
    EXPECT_EQ(menu->currentText(), "DWARF / Seestar");
}

TEST(StackInspectorView, CropSwitchOpensAnEditOnlyWithAKnownSizeAndOffDropsIt) {
    ViewFixture v;
    v.twoLights();
    v.open();
    StackCropCard* crop = v.view->cropCard();
    // The two files give no frame size, so there is nothing to crop. The click must be undone on
    // the card too, or the switch would claim a crop that does not exist.
    crop->checkBox()->click();  // no size known yet
    EXPECT_EQ(v.model().cropSession(), nullptr);
    EXPECT_FALSE(crop->isOn());

    auto frames = v.model().frames();
    FrameMetadata sized;
    sized.pixelWidth = 600;
    sized.pixelHeight = 400;
    // A size on one of the two lights is enough for an edit to open.
    frames[0].metadata = sized;
    v.model().setFrames(frames);
    crop->checkBox()->click();
    ASSERT_NE(v.model().cropSession(), nullptr);
    EXPECT_TRUE(crop->isOn());
    // A fresh edit starts with the whole frame, 600 by 400.
    EXPECT_EQ(crop->sizeLabel()->text(), "600 × 400 px");
    EXPECT_TRUE(crop->editButton()->isHidden());

    crop->checkBox()->click();
    // Switching off ends the edit without applying it, so no crop may stay enabled in the model.
    EXPECT_EQ(v.model().cropSession(), nullptr);
    EXPECT_FALSE(v.model().cropEnabled());
    EXPECT_FALSE(crop->isOn());
}

TEST(StackInspectorView, CoverageShowsWithTrimmingAndWritesWhileDragging) {
    ViewFixture v;
    v.open();
    StackAutoCropCard* card = v.view->autoCropCard();
    SliderRow* coverage = card->coverageRow();
    EXPECT_TRUE(coverage->isVisibleTo(v.view.get()));
    // Holds the handle as a mouse would, so the two changes that follow belong to one drag.
    coverage->slider()->setSliderDown(true);
    // The slider counts in whole steps, so a coverage has to be converted to a position first.
    coverage->slider()->setValue(coverage->sliderStep(0.9));
    coverage->slider()->setValue(coverage->sliderStep(0.95));
    // Checked before the handle is let go: the model must follow during the drag. The tolerance
    // leaves room for rounding to a slider step.
    EXPECT_NEAR(v.model().autoCropCoverage(), 0.95, 1e-3);
    coverage->slider()->setSliderDown(false);
    // Two values were set in one drag, and undo gets a single step for it, not one per value.
    EXPECT_EQ(v.f.undo.count(), 1);
    EXPECT_EQ(v.f.undo.text(0), "Coverage");

    // Trimming was on until now, so this click turns it off, and the coverage row has to go with
    // it.
    card->checkBox()->click();
    EXPECT_FALSE(v.model().autoCrop());
    EXPECT_FALSE(coverage->isVisibleTo(v.view.get()));
}

/// A project of three stacked versions, the second one loaded, on the model.
void threeVersions(ViewFixture& v) {
    // The long project name is part of the test: it has to fit in the narrowest column too.
    ProjectPackage package(v.dir.path() / "Horsehead and Flame Nebula.velnor");
    std::vector<ProjectVersion> versions;
    for (std::int64_t n = 1; n <= 3; ++n) {
        StackRecord record;
        // The figures agree with one another: 138 aligned lights and the 4 excluded ones make up
        // the 142 listed.
        record.alignedCount = 138;
        for (int i = 0; i < 142; ++i) record.lights.push_back("/night/l" + std::to_string(i) + ".fits");
        record.excludedLights = std::vector<std::string>(4, "/night/out.fits");
        // Each version gets its own day, so their captions can be told apart.
        record.stackedAt = IsoDate::parse("2026-12-2" + std::to_string(n) + "T22:00:00Z").value();
        versions.emplace_back(n, record, std::nullopt);
    }
    std::filesystem::create_directories(package.mastersURL());
    package.write(VelnorProject(versions));
    // Filler bytes and not an image: the versions need a master file on disk, but nobody can open
    // these as a picture.
    for (std::int64_t n : {1, 2, 3}) test::writeFile(package.masterURL(n), std::string(22800, 'x'));
    const std::vector<ProjectVersion> listed = package.read().versions();
    // Record, master path and version number must belong together: listed[1] is the version
    // numbered 2.
    v.model().load(listed[1].record, package.masterURL(2), package, listed);
    // Set after the load, so that the coverage row is shown whatever the loaded record says about
    // trimming.
    v.model().setAutoCrop(true);
}

TEST(StackInspectorView, WithVersionsListedNoCardIsWiderThanTheColumn) {
    // The narrowest, the usual and the widest column the window allows.
    for (const int width : {StackInspectorView::minimumColumnWidth, StackInspectorView::idealColumnWidth,
                            StackInspectorView::maximumColumnWidth}) {
        SCOPED_TRACE(width);
        ViewFixture v;
        v.model().setFrames(night(v));
        threeVersions(v);
        // The column of the smallest window: the settings scroll below the frames card.
        QWidget slot;
        slot.setFixedSize(width, 540);
        auto* view = new StackInspectorView(v.model(), v.sensor, v.opener, &slot);
        view->setProjectCard(new StackOutputCard(v.model(), [] {}));
        view->setGeometry(0, 0, width, 540);
        slot.show();
        QApplication::processEvents();
        SettingsScrollArea* settings = view->settingsArea();
        if (width == StackInspectorView::minimumColumnWidth) {
            settings->verticalScrollBar()->setValue(settings->verticalScrollBar()->maximum());
            testing::saveScreenshot(slot, "stack-inspector-three-versions-narrowest");
        }
        QWidget* viewport = settings->viewport();
        // A maximum of zero means there is nothing to scroll sideways, so no content sticks out on
        // the right.
        EXPECT_EQ(settings->horizontalScrollBar()->maximum(), 0);
        EXPECT_EQ(settings->widget()->x(), 0);
        EXPECT_LE(settings->widget()->width(), viewport->width());
        auto* project = qobject_cast<StackOutputCard*>(view->projectCard());
        ASSERT_NE(project, nullptr);
        ASSERT_EQ(project->versionRows()->rowCount(), 3);
        // The captions are filled in after the load. Waiting for them matters because a row
        // measured too early would have no text to cut.
        ASSERT_TRUE(QTest::qWaitFor([project] { return !project->versionRows()->isMakingCaptions(); }, 5000));
        // Every card, and every control and text in it, lies wholly inside the column.
        int checked = 0;
        for (QWidget* part : settings->widget()->findChildren<QWidget*>()) {
            // Hidden parts and those without any width take up no room and would give meaningless
            // places.
            if (!part->isVisibleTo(view) || part->width() == 0) continue;
            // Each part's position is relative to its own parent, so it is mapped to the viewport
            // before it is compared with the column.
            const QRect place(part->mapTo(viewport, QPoint()), part->size());
            EXPECT_GE(place.left(), 0) << part->metaObject()->className() << " " << part->objectName().toStdString();
            // In Qt the right edge of a rectangle is its last pixel: for a viewport 300 wide, that
            // is 299.
            EXPECT_LE(place.right(), viewport->width() - 1)
                << part->metaObject()->className() << " " << part->objectName().toStdString();
            ++checked;
        }
        // A loop that skipped nearly everything would pass without proving anything, so a fair
        // number of parts must have been measured.
        EXPECT_GT(checked, 20);
        // Hiding a control would also satisfy the loop above, so those that tend to be wide must
        // be there and visible.
        for (QWidget* control : {static_cast<QWidget*>(project->reviewButton()),
                                 static_cast<QWidget*>(project->chooseButton()),
                                 static_cast<QWidget*>(view->sensorCard()->menu()),
                                 static_cast<QWidget*>(view->autoCropCard()->coverageRow()->field())}) {
            ASSERT_NE(control, nullptr);
            EXPECT_TRUE(control->isVisibleTo(view)) << control->metaObject()->className();
        }
        VersionListView* list = project->versionList();
        for (int i = 0; i < project->versionRows()->rowCount(); ++i) {
            const QModelIndex row = project->versionRows()->index(i);
            const QRect caption = VersionRowDelegate::captionRect(list->visualRect(row));
            // The delegate answers in the coordinates of the version list's viewport, which lies
            // inside the scrolled settings, hence one more mapping.
            const QRect place(list->viewport()->mapTo(viewport, caption.topLeft()), caption.size());
            EXPECT_GE(place.left(), 0);
            EXPECT_LE(place.right(), viewport->width() - 1);
            const QString full = row.data(VersionListModel::captionRole).toString();
            ASSERT_FALSE(full.isEmpty());
            QString shown = VersionRowDelegate::shownCaption(full, caption.width());
            EXPECT_EQ(shown.count(QLatin1Char('\n')), 0);
            EXPECT_LE(QFontMetrics(Panel::captionFont()).horizontalAdvance(shown), caption.width());
            // What shows is the caption's own beginning: no number is cut apart in its middle.
            if (shown.endsWith(QChar(0x2026))) shown.chop(1);
            EXPECT_TRUE(full.startsWith(shown)) << shown.toStdString();
        }
    }
}

TEST(StackInspectorView, KeepsAPlaceForTheProjectCard) {
    ViewFixture v;
    v.open();
    const int before = v.view->settingsArea()->settingsHeight();
    auto* project = new QLabel(QStringLiteral("Project"));
    project->setMinimumHeight(80);
    v.view->setProjectCard(project);
    QApplication::processEvents();
    EXPECT_EQ(v.view->projectCard(), project);
    // At least 80 more, since the label's minimum height comes on top and the layout may add
    // spacing around the new card.
    EXPECT_GE(v.view->settingsArea()->settingsHeight(), before + 80);
}

/// The look of the application for one test; the dark look again afterwards.
class Appearance {
public:
    // Meant to be declared before the widgets of a test: they are then built under this look and
    // are gone again before the destructor changes it back.
    explicit Appearance(AppAppearance::Look look) { AppAppearance::apply(*qApp, look); }
    ~Appearance() { AppAppearance::apply(*qApp, AppAppearance::Look::dark); }
};

/// Whether a text in this font is a large title, which needs less contrast.
bool isLargeTitle(const QFont& font) {
    // The limits of the WCAG guidelines: 18 points, or 14 when bold. A font sized in pixels
    // reports a negative point size and so counts as body text, which is the stricter choice.
    return font.pointSizeF() >= 18 || (font.pointSizeF() >= 14 && font.weight() >= QFont::Bold);
}

/// A colour as the screen shows it: eight bits a channel.
QColor shown(const QColor& color) { return QColor(color.rgb()); }

/// The opaque colour drawn at this point of `widget` in a picture of `window`.
QColor drawnAt(const QImage& picture, const QWidget& window, const QWidget& widget, QPoint point) {
    // Widget positions are logical while the picture is in device pixels. At a scale of 1.5 the
    // point 10 is found at pixel 15.
    const QPointF at = QPointF(widget.mapTo(&window, point)) * picture.devicePixelRatio();
    return QColor(picture.pixel(at.toPoint()));
}

/// Every text of the stacking column, the painted ones and those on a selection
/// included, reads at the contrast body text needs in each appearance.
void expectEveryTextOfTheColumnLegible() {
    using Look = AppAppearance::Look;
    struct Pass {
        const char* name;
        Look look;
        /// The desktop's link colour, for the look that follows the desktop.
        std::optional<QColor> desktopLink;
    };
    // Desktops often draw links in their accent colour, far fainter than plain blue on a light window.
    const Pass passes[] = {{"light", Look::light, std::nullopt},
                           {"dark", Look::dark, std::nullopt},
                           {"system, accent-coloured links", Look::platform, QColor(0x29, 0x80, 0xb9)}};
    for (const Pass& pass : passes) {
        SCOPED_TRACE(pass.name);
        const Look look = pass.look;
        // Comes before the fixture and the slot, so the look is in place when they are made and is
        // taken back only after they are destroyed.
        const Appearance appearance(look);
        if (pass.desktopLink) {
            QPalette desktop = QApplication::palette();
            // The platform look takes its colours from the palette, so a desktop is imitated here:
            // a light grey window with links in a mid blue. It has to be set before the view is
            // built.
            desktop.setColor(QPalette::Window, QColor(0xef, 0xf0, 0xf1));
            desktop.setColor(QPalette::Link, *pass.desktopLink);
            QApplication::setPalette(desktop);
        }
        ViewFixture v;
        std::vector<StackFrame> rows = night(v);
        // The night has no missing file of its own, and without one that style of row would not
        // appear.
        rows[2].missing = true;
        v.model().setFrames(rows);
        threeVersions(v);
        // Loading the versions replaced the list with the lights of their record. The night is put
        // back, so the warned, missing and excluded rows are there to be looked at.
        v.model().setFrames(rows);
        QWidget slot;
        slot.setFixedSize(StackInspectorView::idealColumnWidth, 900);
        auto* view = new StackInspectorView(v.model(), v.sensor, v.opener, &slot);
        view->setProjectCard(new StackOutputCard(v.model(), [] {}));
        view->setGeometry(slot.rect());
        slot.show();
        QApplication::processEvents();
        // A pair: the colour of the window first and that of a card second. Text is checked on
        // both, whichever of them it really lies on.
        const auto surfaces = LegibleText::surfaces(view->palette());

        // Every shown label: its text colour as drawn on the window and on a card.
        int measured = 0;
        for (QLabel* label : view->findChildren<QLabel*>()) {
            // Disabled labels are left out, since the contrast minimum does not apply to controls
            // that are switched off.
            if (!label->isVisibleTo(view) || label->text().trimmed().isEmpty() || !label->isEnabled()) continue;
            // Asks for the active colours explicitly, because the test window need not be the
            // active one.
            const QColor text = label->palette().color(QPalette::Active, label->foregroundRole());
            const double least = isLargeTitle(label->font()) ? LegibleText::largeContrast : LegibleText::bodyContrast;
            for (const QColor& surface : {surfaces.first, surfaces.second}) {
                // A translucent text colour has no contrast of its own, so it is first blended
                // onto the surface it is drawn on.
                EXPECT_GE(LegibleText::contrast(LegibleText::over(text, surface), surface), least)
                    << label->text().toStdString() << ": " << text.name(QColor::HexArgb).toStdString() << " on "
                    << surface.name().toStdString();
            }
            ++measured;
        }
        // The version rows are painted: the title and the caption of each, in the colours they paint with.
        VersionListView* versionList = view->findChild<VersionListView*>();
        ASSERT_NE(versionList, nullptr);
        // The delegate paints these rows, so the search for labels above could not find their
        // texts.
        for (int i = 0; i < versionList->model()->rowCount(); ++i)
            for (const QColor& text : {VersionRowDelegate::titleColor(versionList->palette()),
                                       VersionRowDelegate::captionColor(versionList->palette())}) {
                for (const QColor& surface : {surfaces.first, surfaces.second})
                    EXPECT_GE(LegibleText::contrast(LegibleText::over(text, surface), surface),
                              LegibleText::bodyContrast)
                        << "version row: " << text.name(QColor::HexArgb).toStdString() << " on "
                        << surface.name().toStdString();
                ++measured;
            }
        // Three versions with a title and a caption each account for six, so at least five labels
        // must have been measured as well.
        EXPECT_GT(measured, 10);

        // Buttons drawn as links ("Add Files…"), in the colour they paint with.
        int links = 0;
        for (LinkButton* link : view->findChildren<LinkButton*>()) {
            if (!link->isVisibleTo(view) || !link->isEnabled()) continue;
            for (const QColor& surface : {surfaces.first, surfaces.second}) {
                EXPECT_GE(LegibleText::contrast(LegibleText::over(link->textColor(), surface), surface),
                          LegibleText::bodyContrast)
                    << link->text().toStdString() << ": " << link->textColor().name().toStdString() << " on "
                    << surface.name().toStdString();
            }
            ++links;
        }
        EXPECT_GE(links, 1);

        // The painted rows: names and every style of detail line.
        const QPalette& palette = view->framesCard()->section()->palette();
        struct Drawn {
            const char* what;
            QColor color;
        };
        // The first flag says whether the frame is included and the second whether it is missing,
        // so the third line is a frame that is both.
        const std::vector<Drawn> drawn = {
            {"included name", FrameRowDelegate::nameColor(true, false, palette)},
            {"unchecked name", FrameRowDelegate::nameColor(false, false, palette)},
            {"missing name", FrameRowDelegate::nameColor(true, true, palette)},
            {"plain detail", FrameRowDelegate::detailColor(FrameDetailStyle::plain, palette)},
            {"warning detail", FrameRowDelegate::detailColor(FrameDetailStyle::warning, palette)},
            {"missing detail", FrameRowDelegate::detailColor(FrameDetailStyle::missing, palette)},
        };
        // Both colours are rounded to the eight bits of the screen before they are compared: a
        // contrast just above the minimum may fall below it by rounding.
        for (const Drawn& d : drawn)
            for (const QColor& surface : {surfaces.first, surfaces.second})
                EXPECT_GE(LegibleText::contrast(shown(LegibleText::over(d.color, surface)), shown(surface)),
                          LegibleText::bodyContrast)
                    << d.what << ": " << d.color.name().toStdString() << " on " << surface.name().toStdString();

        // Fields (the coverage), in the colour they write with, on the card and on their own ground as drawn.
        int fields = 0;
        const QImage fieldsPicture = slot.grab().toImage();
        for (QLineEdit* field : view->findChildren<QLineEdit*>()) {
            if (!field->isVisibleTo(view) || !field->isEnabled()) continue;
            const QColor text = field->palette().color(QPalette::Active, QPalette::Text);
            // Two pixels in from the left edge at half height, so the point should meet the
            // field's ground and not its digits.
            const QColor ground = drawnAt(fieldsPicture, slot, *field, QPoint(2, field->height() / 2));
            for (const QColor& surface : {surfaces.first, surfaces.second, ground})
                EXPECT_GE(LegibleText::contrast(shown(LegibleText::over(text, surface)), shown(surface)),
                          LegibleText::bodyContrast)
                    << field->accessibleName().toStdString() << ": " << text.name().toStdString() << " on "
                    << surface.name().toStdString();
            ++fields;
        }
        EXPECT_GE(fields, 1);

        // The selected rows, on the selection as it is drawn: names and detail lines of every kind.
        v.model().setSelectedKind(FrameKind::light);
        std::set<fs::path> selection;
        // All lights are selected, so the first row of the list is a selected one however the list
        // is sorted.
        for (const StackFrame& frame : rows)
            if (frame.kind == FrameKind::light) selection.insert(frame.url);
        v.model().setFrameSelection(selection);
        QApplication::processEvents();
        FrameListView* list = view->framesCard()->section()->list();
        // A second picture is needed, because the one taken for the fields shows the column before
        // anything was selected.
        const QImage picture = slot.grab().toImage();
        const QRect first = list->visualRect(list->model()->index(0, 0));
        ASSERT_TRUE(first.isValid());
        // Taken near the right end of the first row, away from the check box and the start of the
        // name. The colour is read from the picture, because a style may draw a selection in
        // another shade than the palette names.
        const QColor selectionSurface =
            drawnAt(picture, slot, *list->viewport(), QPoint(first.right() - 4, first.center().y()));
        // If the row had not been drawn as selected, the point would show the plain card and the
        // contrasts below would be measured on the wrong ground.
        EXPECT_NE(selectionSurface, shown(surfaces.second)) << "no selection drawn";
        const std::vector<Drawn> selected = {
            {"selected included name", FrameRowDelegate::nameColor(true, false, palette, true)},
            {"selected unchecked name", FrameRowDelegate::nameColor(false, false, palette, true)},
            {"selected missing name", FrameRowDelegate::nameColor(true, true, palette, true)},
            {"selected plain detail", FrameRowDelegate::detailColor(FrameDetailStyle::plain, palette, true)},
            {"selected warning detail", FrameRowDelegate::detailColor(FrameDetailStyle::warning, palette, true)},
            {"selected missing detail", FrameRowDelegate::detailColor(FrameDetailStyle::missing, palette, true)},
        };
        // Only the selection counts as ground here; the window and card colours do not lie behind
        // these texts.
        for (const Drawn& d : selected)
            EXPECT_GE(LegibleText::contrast(shown(d.color), selectionSurface), LegibleText::bodyContrast)
                << d.what << ": " << d.color.name().toStdString() << " on " << selectionSurface.name().toStdString();

        // The kind rows' counts, on each row as it is drawn (the open kind's is filled with the accent).
        for (FrameKind kind : FrameKinds::all) {
            FrameKindRow* kindRow = view->framesCard()->kindRow(kind);
            // Three pixels in from the left and halfway down, where the row's fill shows.
            const QColor surface = drawnAt(picture, slot, *kindRow, QPoint(3, kindRow->height() / 2));
            const bool hasFrames = !v.model().frames(kind).empty();
            // The colour depends on whether the kind has any frames and on how the row is filled,
            // so both are passed as they stand in this state.
            const QColor count = FrameKindRow::countColor(hasFrames, kindRow->fill(), kindRow->palette());
            EXPECT_GE(LegibleText::contrast(shown(count), surface), LegibleText::bodyContrast)
                << frameKindTitle(kind).toStdString() << " count: " << count.name().toStdString() << " on "
                << surface.name().toStdString();
        }
        // The suffix keeps the pictures of a scaled run from replacing those of a plain one.
        testing::saveScreenshot(slot, std::string("stack-frames-selection-") +
                                          (look == Look::light ? "light" : look == Look::dark ? "dark" : "system") +
                                          (qApp->devicePixelRatio() > 1 ? "-scaled" : ""));
        v.model().setFrameSelection({});
        QApplication::processEvents();
        if (look == Look::light) {
            v.model().setSelectedKind(FrameKind::light);
            QApplication::processEvents();
            testing::saveScreenshot(slot, "stack-frames-card-light-notes");
        }
    }
}

TEST(StackInspectorView, EveryTextOfTheColumnIsLegibleInEveryAppearance) { expectEveryTextOfTheColumnLegible(); }

TEST(StackInspectorView, EveryTextOfTheColumnIsLegibleInEveryAppearanceAtScaleOneAndAHalf) {
    // Ends the test when the helper answers false, since the point here is to repeat the checks
    // with pictures whose pixels are not the logical ones.
    if (!testing::runsAtScale("1.5")) return;
    ASSERT_DOUBLE_EQ(qApp->devicePixelRatio(), 1.5);
    expectEveryTextOfTheColumnLegible();
}

/// The rows of `image` that hold any ink (a pixel whose alpha is not zero).
int inkRows(const QImage& image) {
    int rows = 0;
    for (int y = 0; y < image.height(); ++y) {
        // Reading a line as 32-bit pixels is right only for formats that store them that way. Both
        // images measured below are ARGB32 premultiplied.
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(line[x]) != 0) {
                ++rows;
                // One pixel settles the row. Without this, a row would be counted once per inked
                // pixel.
                break;
            }
    }
    return rows;
}

TEST(StackInspectorView, FileNameLinesShowTheirUnderscoresAtEveryFontSize) {
    const QString name = QStringLiteral("Light_20240301-213612_120s_0004.fits");
    for (const qreal points : {7.0, 8.0, 9.0, 10.0, 11.0, 12.0, 13.0, 15.0, 18.0, 24.0}) {
        SCOPED_TRACE(points);
        QFont font = QApplication::font();
        font.setPointSizeF(points);

        // The text drawn freely, with room all round: the rows its glyphs take.
        const QFontMetrics metrics(font);
        // Ten pixels are free on either side and the height is that of three lines, so no glyph
        // can be cut by the image's edge.
        QImage free(metrics.horizontalAdvance(name) + 20, metrics.height() * 3, QImage::Format_ARGB32_Premultiplied);
        free.fill(Qt::transparent);
        {
            QPainter painter(&free);
            painter.setFont(font);
            painter.setPen(Qt::black);
            // The baseline lies one line height plus the ascent down, which puts the text in the
            // middle of the three lines.
            painter.drawText(QPointF(10, metrics.height() + metrics.ascent()), name);
        }
        const int needed = inkRows(free);

        // The label at the height it asks for shows all of them.
        MiddleElidedLabel label;
        // The label must leave no background behind, since any filled pixel would count as ink and
        // each row would then seem to hold some.
        label.setAttribute(Qt::WA_TranslucentBackground);
        label.setAutoFillBackground(false);
        label.setFont(font);
        label.setFullText(name);
        label.resize(label.sizeHint());
        QImage shown(label.size(), QImage::Format_ARGB32_Premultiplied);
        shown.fill(Qt::transparent);
        // Leaving out the flag that draws the window background, which is on by default, keeps the
        // image clear apart from the text.
        label.render(&shown, QPoint(), QRegion(), QWidget::DrawChildren);
        // Shortened text would have other glyphs, and comparing its rows with those of the full
        // name would mean nothing.
        EXPECT_EQ(label.text(), name);
        // Fewer rows would mean that the label cuts off its top or bottom, which is how
        // underscores get lost.
        EXPECT_EQ(inkRows(shown), needed);

        // Lines drawn by hand are given at least the glyphs' height, centred on the font's line.
        const QRect ink = metrics.tightBoundingRect(name);
        const int line = MiddleElidedLabel::lineHeight(font);
        // Centres the font's line in the given height. With a line of 20, a font height of 16 and
        // an ascent of 12, the baseline is at 2 + 12 = 14.
        const int baseline = (line - metrics.height()) / 2 + metrics.ascent();
        // The tight rectangle is measured from the baseline, so its top is negative: with a
        // baseline of 14 and a top of -11, the ink starts at 3.
        EXPECT_GE(baseline + ink.top(), 0);
        EXPECT_LE(baseline + ink.bottom(), line - 1);
    }
}

TEST(StackInspectorView, CardsThatNeverFoldShowNoChevronAndClicksDoNotMoveTheColumn) {
    ViewFixture v;
    v.model().setFrames(night(v));
    threeVersions(v);
    QWidget slot;
    slot.setFixedSize(StackInspectorView::minimumColumnWidth, 600);
    auto* view = new StackInspectorView(v.model(), v.sensor, v.opener, &slot);
    auto* project = new StackOutputCard(v.model(), [] {});
    view->setProjectCard(project);
    view->setGeometry(slot.rect());
    slot.show();
    QApplication::processEvents();
    QScrollBar* bar = view->settingsArea()->verticalScrollBar();
    // Without something to scroll, the position could not move and the checks on it would prove
    // nothing.
    ASSERT_GT(bar->maximum(), 0);
    // The bottom is the most telling place: if a card folded and the settings became shorter, the
    // scroll bar would be forced to a smaller value.
    bar->setValue(bar->maximum());
    QApplication::processEvents();

    struct Card {
        const char* title;
        QWidget* header;
        Chevron* chevron;
        // Asked again after each click. The cards do not share one way of telling that they are
        // open, so each brings its own.
        std::function<bool()> open;
    };
    const std::vector<Card> cards = {
        {"Frames", view->framesCard()->header(), view->framesCard()->chevron(),
         [view] { return view->framesCard()->isExpanded(); }},
        {"Crop", view->cropCard()->header(), view->cropCard()->chevron(),
         [view] { return view->cropCard()->isExpanded(); }},
        {"Trim drift borders", view->autoCropCard()->header(), view->autoCropCard()->chevron(),
         [view] { return view->autoCropCard()->showsRows(); }},
        {"Project", project->header(), project->chevron(), [project] { return project->isExpanded(); }},
    };
    for (const Card& card : cards) {
        SCOPED_TRACE(card.title);
        EXPECT_FALSE(card.chevron->isVisibleTo(view));
        const int at = bar->value();
        const int height = view->settingsArea()->settingsHeight();
        // A spot of the header that no control of its own takes.
        const int y = card.header->height() / 2;
        // Walks left from the right edge until the point is on the bare header, a label or the
        // chevron, because a click on a switch or button would do something else than fold.
        int x = card.header->width() - 1;
        while (x > 0 && card.header->childAt(x, y) != nullptr && !qobject_cast<QLabel*>(card.header->childAt(x, y)) &&
               card.header->childAt(x, y) != card.chevron)
            --x;
        QTest::mouseClick(card.header, Qt::LeftButton, Qt::NoModifier, QPoint(x, y));
        // Longer than a fold animation would last, so a card that wrongly folds has finished doing
        // so before it is checked.
        QTest::qWait(Panel::snapMilliseconds + 50);
        EXPECT_TRUE(card.open());
        EXPECT_EQ(bar->value(), at);
        EXPECT_EQ(view->settingsArea()->settingsHeight(), height);
    }
}

TEST(StackInspectorView, TheRunRowAndTheFrameRowsKeepTheirLayout) {
    ViewFixture v;
    v.open();
    // No status: the button still sits at the right edge of the row.
    v.twoLights();
    v.model().setOutputURL(v.dir.path() / "night.velnor");
    QApplication::processEvents();
    ASSERT_TRUE(v.view->statusLabel()->isHidden());
    QPushButton* start = v.view->startButton();
    const QWidget* runRow = start->parentWidget();
    // The last pixel of the row less its right margin: with a width of 300 and a margin of 12, the
    // button must end at 287.
    EXPECT_EQ(start->geometry().right(), runRow->width() - 1 - runRow->layout()->contentsMargins().right());

    // The keep line never leaves its percent sign alone on a line.
    const QString keep = QStringLiteral("Keeping 138 of 142, noise about +41 %");
    const QFont caption = v.view->statusLabel()->font();
    const QFontMetrics metrics(caption);
    // Goes through the widths one pixel at a time, from where the text just before the percent
    // sign barely fits to where the whole sentence fits on one line. That is the range in which
    // the sign could drop to a line by itself.
    for (int width = metrics.horizontalAdvance(QStringLiteral("noise about +41")); width < metrics.horizontalAdvance(keep) + 4;
         ++width) {
        for (const QString& line : LineLimitedLabel::shownLines(keep, caption, width, 2))
            EXPECT_NE(line.trimmed(), QStringLiteral("%")) << width;
    }

    // In capture order a reference light with a light value still shows "Reference" at the column's width.
    StackFrame reference = row(v.file("Light_20240301-213612_120s_0001.fits"));
    reference.metadata = capture(120, 100);
    reference.quality = quality(200, 2.4);
    // Under capture order this adds a part about the light share before "Reference", which makes
    // the line longer and puts the mark at risk of being cut.
    reference.quality->light = 0.87;
    const auto detail = StackFramesCard::detail(reference, FrameSort::capture(), reference.url);
    ASSERT_TRUE(detail);
    EXPECT_TRUE(QString::fromStdString(detail->text).endsWith(QStringLiteral("Reference")));
    // A fixed allowance of 100 pixels for what else a row holds, taken off the narrowest column.
    const int room = StackInspectorView::minimumColumnWidth - 100;
    const QString drawn = FrameRowDelegate::shownDetail(QString::fromStdString(detail->text), Panel::captionFont(), room);
    EXPECT_TRUE(drawn.endsWith(QStringLiteral("Reference"))) << drawn.toStdString();
    EXPECT_LE(QFontMetrics(Panel::captionFont()).horizontalAdvance(drawn), room);

    // A new stack opens with its settings scrolled to the top.
    v.model().setFrames(night(v));
    threeVersions(v);
    v.view->setProjectCard(new StackOutputCard(v.model(), [] {}));
    // Low enough that the settings have to scroll.
    v.view->resize(StackInspectorView::minimumColumnWidth, 480);
    QApplication::processEvents();
    QScrollBar* bar = v.view->settingsArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());
    v.model().newProject();
    // The emptied list is filled again, so the settings are once more those of a night with
    // lights.
    v.model().setFrames(night(v));
    QApplication::processEvents();
    // The zero that follows means something only if the column can still scroll; with nothing to
    // scroll it would hold in any case.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), 0);
}

}  // namespace
}  // namespace velnor::app
