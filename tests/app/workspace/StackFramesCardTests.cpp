/*
 * Checks the frames card from two sides. The table of cases calls StackFramesCard::detail
 * directly, with no widget, to fix which parts of a row's detail line win over others. The
 * remaining card tests build the card on a StackModel, change the model or send clicks, keys,
 * drags and menu actions, and then read the outcome from the other end, so both directions between
 * card and model are covered. The last test leaves the card out and checks how a list of files is
 * turned into folders to open.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "app/ground/FolderOpener.hpp"
#include "app/ground/Strings.hpp"
#include "app/stacking/StackModel.hpp"
#include "app/workspace/StackFramesCard.hpp"
#include "core/project/ProjectPackage.hpp"
#include "tests/app/workspace/WorkspaceViewFixture.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;
using testing::capture;
using testing::quality;
using testing::row;

// ---- Detail lines ----

struct DetailCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    std::string name;
    StackFrame frame;
    FrameSort sort;
    bool isReference;
    // No value means the row has no detail line at all, which is different from an empty text.
    std::optional<FrameDetail> expected;
};

// Starts from a light of 30 s at gain 120 and applies the edit last, so a case can replace the
// capture data or clear it, as the one with nothing to say does.
StackFrame frameWith(const std::function<void(StackFrame&)>& edit) {
    StackFrame frame = row("/night/light01.fits");
    frame.metadata = capture(30, 120);
    edit(frame);
    return frame;
}

// The sort order is an input of the detail line: the light share is shown when sorting by light or
// in capture order, and left out when sorting by FWHM.
const FrameSort fwhm = FrameSort::metric(QualityGate::Metric::fwhm);
const FrameSort lightSort = FrameSort::metric(QualityGate::Metric::light);

// Several cases set more than the expected text uses. The first has a note, a warning and the
// reference mark, and expects "Missing" alone, which shows that the missing state beats them all.
std::vector<DetailCase> detailCases() {
    const auto plain = [](std::string text) { return FrameDetail{std::move(text), FrameDetailStyle::plain}; };
    const auto warning = [](std::string text) { return FrameDetail{std::move(text), FrameDetailStyle::warning}; };
    // Some edits below capture this by reference. That holds because frameWith runs each edit
    // before this function returns.
    const std::string mismatch = Strings::Stack::warnExposure(60, 120);
    return {
        {"Missing",
         frameWith([&](StackFrame& f) {
             f.missing = true;
             f.note = "Soft stars";
             f.warning = mismatch;
         }),
         fwhm, true, FrameDetail{"Missing", FrameDetailStyle::missing}},
        {"AutoExcludedShowsItsNoteAlone",
         frameWith([](StackFrame& f) {
             // The frame also has a light share, is sorted by light and is the reference, so the
             // case proves that neither part is added after the note of an excluded frame.
             f.autoExcluded = true;
             f.included = false;
             f.note = "Soft stars";
             f.quality = quality(100, 3);
             f.quality->light = 0.5;
         }),
         lightSort, true, warning("Soft stars")},
        {"AlignmentSkippedShowsItsNoteAlone",
         frameWith([](StackFrame& f) {
             f.alignmentSkipped = true;
             f.note = "Skipped: no star match";
         }),
         fwhm, false, warning("Skipped: no star match")},
        {"KeptAfterExclusionFollowsTheNoteWithItsParts",
         frameWith([](StackFrame& f) {
             // Here the note takes the place of exposure and gain, but in the plain style and with
             // "Reference" still following, unlike the note of a frame that stays excluded.
             f.qualityExempt = true;
             f.note = "Soft stars";
         }),
         fwhm, true, plain("Soft stars · Reference")},
        {"GainCaption", frameWith([](StackFrame&) {}), fwhm, false, plain("30 s · Gain 120")},
        {"IsoCaption", frameWith([](StackFrame& f) { f.metadata = capture(30, 800, true); }), fwhm, false,
         plain("30 s · ISO 800")},
        {"Reference", frameWith([](StackFrame&) {}), fwhm, true, plain("30 s · Gain 120 · Reference")},
        {"LightPartUnderLight",
         frameWith([](StackFrame& f) {
             // The share is shown as a whole percentage: 0.834 reads as 83 %.
             f.quality = quality(100, 3);
             f.quality->light = 0.834;
         }),
         lightSort, false, plain("30 s · Gain 120 · Light 83 % of the clearest")},
        {"LightPartUnderCaptureOrder",
         frameWith([](StackFrame& f) {
             f.quality = quality(100, 3);
             f.quality->light = 0.834;
         }),
         FrameSort::capture(), false, plain("30 s · Gain 120 · Light 83 % of the clearest")},
        {"NoLightPartUnderFWHM",
         frameWith([](StackFrame& f) {
             f.quality = quality(100, 3);
             f.quality->light = 0.834;
         }),
         fwhm, false, plain("30 s · Gain 120")},
        {"WarningComesLastInOrange", frameWith([&](StackFrame& f) { f.warning = mismatch; }), fwhm, true,
         warning("30 s · Gain 120 · Reference · " + mismatch)},
        {"NothingToSay", frameWith([](StackFrame& f) { f.metadata.reset(); }), fwhm, false, std::nullopt},
    };
}

class FrameDetailLine : public ::testing::TestWithParam<DetailCase> {};

TEST_P(FrameDetailLine, FollowsThePrecedence) {
    const DetailCase& c = GetParam();
    // A case that is not the reference gets the path of some other file rather than no reference,
    // so the mark must come from comparing paths and not from a reference merely being known.
    const std::optional<fs::path> reference =
        c.isReference ? std::optional<fs::path>(c.frame.url) : std::optional<fs::path>("/night/other.fits");
    EXPECT_EQ(StackFramesCard::detail(c.frame, c.sort, reference), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameDetailLine, ::testing::ValuesIn(detailCases()),
                         [](const ::testing::TestParamInfo<DetailCase>& info) { return info.param.name; });

// ---- The card on a model ----

struct CardFixture {
    test::TempDir dir;
    testing::ModelFixture f;
    testing::RecordingOpener opener;
    // Declared last and so destroyed first, while the model and the opener it was built with still
    // exist.
    std::unique_ptr<StackFramesCard> card;

    CardFixture() {
        card = std::make_unique<StackFramesCard>(*f.model, opener);
        card->resize(320, 600);
        card->show();
        QApplication::processEvents();
    }
    StackModel& model() { return *f.model; }
    FrameListView* list() { return card->section()->list(); }
    // Searches by the shown name, so a test need not know how the list is sorted. A name that is
    // not listed gives an invalid index without recording a failure.
    QModelIndex indexOf(const std::string& name) {
        auto* rows = card->section()->rows();
        for (int r = 0; r < rows->rowCount(); ++r)
            if (rows->index(r).data(Qt::DisplayRole).toString().toStdString() == name) return rows->index(r);
        return {};
    }
    /// Lights light01… with files on disk.
    std::vector<StackFrame> lights(int count) {
        std::vector<StackFrame> rows;
        for (int i = 1; i <= count; ++i) {
            // The zero in front of one-digit numbers makes the order by name equal to the order by
            // number: light02 comes before light10.
            const std::string name = std::string("light") + (i < 10 ? "0" : "") + std::to_string(i) + ".fits";
            rows.push_back(row(testing::touch(dir.path() / "lights" / name)));
        }
        return rows;
    }
};

// The same kind of data a file manager hands over: a list of local file URLs. The events below
// only point to it, so the caller keeps it alive until they have been handled.
std::unique_ptr<QMimeData> filesData(const std::vector<fs::path>& files) {
    auto data = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const auto& file : files) urls.append(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    data->setUrls(urls);
    return data;
}

/// Sends a drag into `target` and drops it unless `drop` is false; whether the drag was accepted.
bool dragOnto(QWidget* target, const QMimeData& data, bool drop = true) {
    const QPoint at = target->rect().center();
    // The events are built and delivered by hand, so no real drag has to run and the call returns
    // once the widget has handled them.
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // A refused enter ends the drag, and no drop is sent after it. With `drop` false, an accepted
    // enter is left hanging, which is how tests look at the highlight.
    if (!enter.isAccepted() || !drop) return enter.isAccepted();
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropped);
    return dropped.isAccepted();
}

// Ends a drag that dragOnto left hanging over the widget.
void leave(QWidget* target) {
    QDragLeaveEvent event;
    QApplication::sendEvent(target, &event);
}

TEST(StackFramesCard, KindRowsCountIncludedFramesAndWarnOnlyForIncludedMismatches) {
    CardFixture c;
    EXPECT_FALSE(c.card->sortMenu()->isVisible());
    for (FrameKind kind : FrameKinds::all) EXPECT_EQ(c.card->kindRow(kind)->countText(), "0");
    EXPECT_TRUE(c.card->section()->showsEmptyState());
    EXPECT_EQ(c.card->section()->emptyLabel()->text(), "No lights yet. Drop lights here.");
    EXPECT_TRUE(c.card->section()->emptyAddButton()->isEnabled());

    auto rows = c.lights(15);
    // Three of the fifteen lights are left out, which gives "12 of 15". Once they are back at the
    // end of the test, the count is a plain "15".
    for (int i = 0; i < 3; ++i) rows[static_cast<std::size_t>(i)].included = false;
    rows[5].warning = "Exposure 60 s, most lights are 120 s";
    c.model().setFrames(rows);
    EXPECT_EQ(c.card->kindRow(FrameKind::light)->countText(), "12 of 15");
    EXPECT_TRUE(c.card->kindRow(FrameKind::light)->showsWarning());
    EXPECT_FALSE(c.card->section()->showsEmptyState());
    EXPECT_EQ(c.card->section()->rows()->rowCount(), 15);

    // The frame keeps its warning text and is merely left out, so the row's sign must depend on
    // included frames and not on any warning in the list.
    c.model().setIncluded(false, {rows[5].url});
    EXPECT_FALSE(c.card->kindRow(FrameKind::light)->showsWarning());
    c.model().setIncluded(true, {rows[0].url, rows[1].url, rows[2].url, rows[5].url});
    EXPECT_EQ(c.card->kindRow(FrameKind::light)->countText(), "15");
}

TEST(StackFramesCard, ALoadedVersionsListMarksTheReferenceItsRecordNames) {
    CardFixture c;
    const std::vector<StackFrame> rows = c.lights(4);
    // The run aligned every light to the third, as its record says.
    StackRecord record;
    for (const StackFrame& r : rows) record.lights.push_back(r.url.string());
    record.alignedCount = 4;
    record.masterWidth = 64;
    record.masterHeight = 48;
    // The third light's path is the part that matters here: the list must take its mark from the
    // record, not from the order of the lights.
    record.geometry = StackRecord::MasterGeometry(rows[2].url.string(), 0, 0);
    const ProjectPackage package(c.dir.path() / "P.velnor");
    // The folder is made first; the package is written and read back so that the loaded versions
    // have been through the file format once.
    fs::create_directories(package.mastersURL());
    package.write(VelnorProject({ProjectVersion(1, record, std::nullopt)}));
    const std::vector<ProjectVersion> versions = package.read().versions();
    c.model().load(versions[0].record, package.masterURL(1), package, versions);
    QApplication::processEvents();
    // Collects each row that carries the mark. Comparing the result with a list of one name
    // therefore also proves that no second row is marked.
    const auto marked = [&c] {
        std::vector<std::string> names;
        auto* listed = c.card->section()->rows();
        for (int r = 0; r < listed->rowCount(); ++r)
            if (listed->index(r).data(FrameListModel::detailTextRole).toString().contains("Reference"))
                names.push_back(listed->index(r).data(Qt::DisplayRole).toString().toStdString());
        return names;
    };
    // The rows' details are filled in as the lights' headers are read, which a loaded machine may take a while to do.
    (void)QTest::qWaitFor([&] { return marked() == std::vector<std::string>{"light03.fits"}; }, 10000);
    // The result of the wait is dropped on purpose: this repeats the comparison and prints the
    // marked names if the wait ran out.
    EXPECT_EQ(marked(), std::vector<std::string>{"light03.fits"});
    // Left out of the next stack, it is no longer the one marked.
    c.model().setIncluded(false, {rows[2].url});
    (void)QTest::qWaitFor([&] { return marked() == std::vector<std::string>{"light01.fits"}; }, 10000);
    // With the third light left out, the mark falls to light01, the first light that is still
    // included.
    EXPECT_EQ(marked(), std::vector<std::string>{"light01.fits"});
}

TEST(StackFramesCard, SortMenuFollowsMeasuredLightsWhicheverKindIsOpen) {
    CardFixture c;
    auto rows = c.lights(2);
    c.model().setFrames(rows);
    EXPECT_TRUE(c.card->sortMenu()->isHidden());
    // One measured light is enough to bring the menu out.
    rows[1].quality = quality(50, 2.5);
    c.model().setFrames(rows);
    // There are no darks at all, so the menu can only be there on account of the lights.
    c.model().setSelectedKind(FrameKind::dark);
    EXPECT_FALSE(c.card->sortMenu()->isHidden());
    EXPECT_EQ(c.card->sortMenu()->currentText(), "FWHM");
    QStringList entries;
    for (int i = 0; i < c.card->sortMenu()->count(); ++i) entries << c.card->sortMenu()->itemText(i);
    EXPECT_EQ(entries, QStringList({"FWHM", "Elongation", "Stars", "Background", "Light", "Capture order"}));
    // Emits the signal a user's pick would send, without opening the menu. Counting from zero,
    // entry 5 is "Capture order".
    c.card->sortMenu()->activated(5);
    EXPECT_EQ(c.model().frameSort(), FrameSort::capture());
    // Takes away the one measured light, and with it the reason for a sort menu.
    c.model().remove({rows[1].url});
    EXPECT_TRUE(c.card->sortMenu()->isHidden());
}

TEST(StackFramesCard, DropsOnARowSelectItsKindAndDropsOnTheListAddToTheOpenKind) {
    CardFixture c;
    const fs::path a = c.dir.path() / "in" / "f1.fits";
    const fs::path b = c.dir.path() / "in" / "f2.fits";
    testing::writeFrame(a);
    testing::writeFrame(b);
    const auto data = filesData({a, b});
    // Lights are the open kind at this point, so the drop must both add the files as flats and
    // switch the card over to them.
    EXPECT_TRUE(dragOnto(c.card->kindRow(FrameKind::flat), *data));
    EXPECT_EQ(c.model().selectedKind(), FrameKind::flat);
    EXPECT_EQ(testing::names(c.model().frames(FrameKind::flat)), (std::vector<std::string>{"f1.fits", "f2.fits"}));
    EXPECT_FALSE(c.card->dropTarget());

    c.model().setSelectedKind(FrameKind::dark);
    const fs::path d = c.dir.path() / "in" / "d1.fits";
    testing::writeFrame(d);
    // The temporary data lives until the end of this full expression, which covers both the enter
    // and the drop.
    EXPECT_TRUE(dragOnto(c.card->section(), *filesData({d})));
    EXPECT_EQ(testing::names(c.model().frames(FrameKind::dark)), (std::vector<std::string>{"d1.fits"}));
    EXPECT_EQ(c.model().selectedKind(), FrameKind::dark);
}

TEST(StackFramesCard, DragTargetsLightBothTheRowAndTheListAndLeaveOnlyClearsTheirOwnKind) {
    CardFixture c;
    // No such file is written. Entering with a drag is enough to light a target up, and nothing is
    // dropped in this test.
    const auto data = filesData({c.dir.path() / "x.fits"});
    ASSERT_TRUE(dragOnto(c.card->section(), *data, false));
    EXPECT_EQ(c.card->dropTarget(), FrameKind::light);  // the list's kind row lights up with it
    leave(c.card->section());
    EXPECT_FALSE(c.card->dropTarget());

    // From the Darks row straight onto the Flats row: a late leave of Darks keeps Flats. (The
    // application routes a leave to the current target, so the rows' rule is driven directly.)
    ASSERT_TRUE(dragOnto(c.card->kindRow(FrameKind::dark), *data, false));
    EXPECT_EQ(c.card->dropTarget(), FrameKind::dark);
    ASSERT_TRUE(dragOnto(c.card->kindRow(FrameKind::flat), *data, false));
    EXPECT_EQ(c.card->dropTarget(), FrameKind::flat);
    // Stands for the late leave of the Darks row. It names a kind that is no longer the target, so
    // it must change nothing.
    c.card->clearDropTarget(FrameKind::dark);
    EXPECT_EQ(c.card->dropTarget(), FrameKind::flat);
    leave(c.card->kindRow(FrameKind::flat));
    EXPECT_FALSE(c.card->dropTarget());
}

TEST(StackFramesCard, WhileAStackRunsDragsAreRefusedAndNothingChanges) {
    CardFixture c;
    const fs::path a = c.dir.path() / "in" / "f1.fits";
    testing::writeFrame(a);
    c.model().setFrames({row(a)});
    c.model().setFrameSelection({a});
    // Sets the phase directly, so the card sees a running stack without one being started.
    c.model().setPhase(StackModel::Phase::running("Stacking"));
    const auto data = filesData({a});
    EXPECT_FALSE(dragOnto(c.card->kindRow(FrameKind::flat), *data));
    EXPECT_FALSE(dragOnto(c.card->section(), *data));
    EXPECT_FALSE(c.card->dropTarget());
    EXPECT_EQ(c.model().selectedKind(), FrameKind::light);
    EXPECT_FALSE(c.card->section()->footerAddButton()->isEnabled());

    c.list()->setFocus();
    QTest::keyClick(c.list(), Qt::Key_Delete);
    EXPECT_EQ(c.model().frames().size(), 1u);

    // Built without a parent, so the test has to delete the menu itself.
    std::unique_ptr<QMenu> menu(c.card->contextMenu({a}, nullptr));
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) continue;
        // Compares both ways: showing a folder leaves the frames alone and must stay enabled, and
        // each other entry must be disabled.
        EXPECT_EQ(action->isEnabled(), action->text() == "Show in Folder") << action->text().toStdString();
    }
}

TEST(StackFramesCard, CheckboxOfASelectedRowChangesTheSelectionAndOfAnotherOnlyItself) {
    CardFixture c;
    const auto rows = c.lights(5);
    c.model().setFrames(rows);
    const std::set<fs::path> selected = {rows[0].url, rows[1].url, rows[2].url};
    c.model().setFrameSelection(selected);
    // The rows need their final places before a click position is computed from them.
    QApplication::processEvents();
    const auto clickBox = [&](const std::string& name) {
        const QRect rect = c.list()->visualRect(c.indexOf(name));
        QTest::mouseClick(c.list()->viewport(), Qt::LeftButton, Qt::NoModifier,
                          FrameRowDelegate::checkBoxRect(rect).center());
    };
    clickBox("light02.fits");
    // The click hit the second of three selected rows, and all three must have changed while the
    // two others stay included.
    for (const auto& frame : c.model().frames()) EXPECT_EQ(frame.included, !selected.contains(frame.url));
    // This row is outside the selection, so the click must touch neither the selected rows nor its
    // neighbour, and the selection itself has to survive.
    clickBox("light05.fits");
    EXPECT_FALSE(c.model().frames()[4].included);
    EXPECT_TRUE(c.model().frames()[3].included);
    EXPECT_EQ(c.model().frameSelection(), selected);
}

TEST(StackFramesCard, ListSelectionIsTheModelsBothWaysAndDeleteRemovesIt) {
    CardFixture c;
    const auto rows = c.lights(4);
    c.model().setFrames(rows);
    c.model().setFrameSelection({rows[1].url});
    EXPECT_TRUE(c.list()->selectionModel()->isSelected(c.indexOf("light02.fits")));
    // Adds to what is selected instead of replacing it, so the model must end up with both rows.
    c.list()->selectionModel()->select(c.indexOf("light04.fits"), QItemSelectionModel::Select);
    EXPECT_EQ(c.model().frameSelection(), (std::set<fs::path>{rows[1].url, rows[3].url}));
    c.list()->setFocus();
    QTest::keyClick(c.list(), Qt::Key_Delete);
    EXPECT_EQ(testing::names(c.model().frames()), (std::vector<std::string>{"light01.fits", "light03.fits"}));

    // Clicking the open kind's row again clears the selection.
    c.model().setFrameSelection({rows[0].url});
    QTest::mouseClick(c.card->kindRow(FrameKind::light), Qt::LeftButton);
    EXPECT_TRUE(c.model().frameSelection().empty());
    EXPECT_EQ(c.model().selectedKind(), FrameKind::light);
}

TEST(StackFramesCard, ContextMenuMovesToTheOtherKindsOrOnlyAddsOnEmptySpace) {
    CardFixture c;
    const fs::path d = c.dir.path() / "d1.fits";
    c.model().setFrames({row(d, FrameKind::dark)});
    c.model().setSelectedKind(FrameKind::dark);
    std::unique_ptr<QMenu> menu(c.card->contextMenu({d}, nullptr));
    QStringList items;
    QMenu* move = nullptr;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) continue;
        items << action->text();
        // Only an entry with a submenu is kept here, which is the one that moves frames to another
        // kind.
        if (action->menu() != nullptr) move = action->menu();
    }
    EXPECT_EQ(items, QStringList({"Include", "Exclude", "Move to", "Show in Folder", "Remove"}));
    ASSERT_NE(move, nullptr);
    QStringList kinds;
    for (QAction* action : move->actions()) kinds << action->text();
    EXPECT_EQ(kinds, QStringList({"Lights", "Flats", "Biases"}));
    // The kind the frames already have is left out of the submenu, so for a dark, entry 1 is
    // "Flats".
    move->actions()[1]->trigger();
    EXPECT_EQ(c.model().frames()[0].kind, FrameKind::flat);

    // An empty list of files stands for a click on empty space.
    std::unique_ptr<QMenu> empty(c.card->contextMenu({}, nullptr));
    ASSERT_EQ(empty->actions().size(), 1);
    EXPECT_EQ(empty->actions()[0]->text(), "Add Files…");
}

TEST(StackFramesCard, ShowInFolderHandsEachFolderOnceAsAFileURL) {
    CardFixture c;
    const fs::path folder = c.dir.path() / "odd night";
    // The space and the semicolon would split a command line. Here they must arrive intact, as
    // part of a local file URL.
    const fs::path spaced = testing::touch(folder / "a b.fits");
    const fs::path semicolon = testing::touch(folder / "x;rm.fits");
    std::unique_ptr<QMenu> menu(c.card->contextMenu({spaced, semicolon}, nullptr));
    for (QAction* action : menu->actions())
        if (action->text() == "Show in Folder") action->trigger();
    // Two files of one folder lead to a single opening.
    ASSERT_EQ(c.opener.opened.size(), 1u);
    EXPECT_EQ(c.opener.opened[0], QUrl::fromLocalFile(QString::fromStdString(folder.string())));
    EXPECT_TRUE(c.opener.opened[0].isLocalFile());
}

TEST(FolderOpener, AMissingFileNamesItsFolderOnlyWhenTheFolderExists) {
    test::TempDir dir;
    // In turn: a lost file whose folder exists gives that folder; one whose folder is gone too
    // gives nothing; a present file gives "b"; and the path through ".." comes back to the first
    // folder, which is already in the list. Two folders remain of four files.
    const std::vector<fs::path> files = {dir.path() / "gone.fits", dir.path() / "nowhere" / "gone.fits",
                                         testing::touch(dir.path() / "b" / "kept.fits"),
                                         dir.path() / "b" / ".." / "other.fits"};
    EXPECT_EQ(foldersOf(files), (std::vector<fs::path>{dir.path(), dir.path() / "b"}));
    testing::RecordingOpener opener;
    EXPECT_EQ(showInFolders(files, opener), 2);
    EXPECT_EQ(opener.opened.size(), 2u);
}

}  // namespace
}  // namespace velnor::app
