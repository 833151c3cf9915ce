/*
 * Checks that the version list stays cheap and correct with many versions. One fixture writes a
 * project of 1,000 versions and shows the project card in a scrolling column; a delegate that
 * counts its calls is then put into the list to measure how much one paint costs. Signal spies,
 * attached after the fixture has settled, show whether a change touches single rows or resets the
 * whole list. The table of changes at the end drives the list model alone, without card or files,
 * and compares rows and captions after each change.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/ground/Strings.hpp"
#include "app/kit/AppAppearance.hpp"
#include "app/stacking/StackModel.hpp"
#include "app/workspace/StackOutputCard.hpp"
#include "app/workspace/VersionListModel.hpp"
#include "app/workspace/VersionListView.hpp"
#include "core/project/ProjectPackage.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/app/workspace/WorkspaceViewFixture.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;

/// The row delegate, counting the rows it is asked to draw and to size.
class CountingDelegate : public VersionRowDelegate {
public:
    using VersionRowDelegate::VersionRowDelegate;
    // Mutable because Qt declares paint and sizeHint const. The test sets both back to zero before
    // each measured paint.
    mutable int painted = 0;
    mutable int sized = 0;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        ++painted;
        VersionRowDelegate::paint(painter, option, index);
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        ++sized;
        return VersionRowDelegate::sizeHint(option, index);
    }
};

/// A project of 1,000 versions (each of 2 lights, its master on disk), the
/// last one loaded, and the project card in a column as tall as a window's.
struct ThousandVersions {
    static constexpr int count = 1000;
    test::TempDir dir;
    testing::ModelFixture f;
    ProjectPackage package{dir.path() / "M42.velnor"};
    QScrollArea column;
    // Owned by the column once setWidget has run. The column is declared after the model, so the
    // card is destroyed first.
    StackOutputCard* card = nullptr;

    static StackRecord record(std::int64_t number) {
        StackRecord r;
        r.alignedCount = 1;
        r.lights = {"/night/a" + std::to_string(number) + ".fits", "/night/b.fits"};
        // The dates repeat every 300 versions: version 7 gets 2026-12-21, and so does version 307.
        // The date alone does not tell rows apart.
        r.stackedAt = IsoDate::parse("2026-12-14T22:00:00Z").value() + std::chrono::hours(24 * (number % 300));
        r.masterWidth = 64;
        r.masterHeight = 48;
        return r;
    }

    ThousandVersions() {
        fs::create_directories(package.mastersURL());
        std::vector<ProjectVersion> versions;
        for (int n = 1; n <= count; ++n) {
            versions.emplace_back(n, record(n), std::nullopt);
            // Version n has a master of n bytes, so the size in a caption identifies its version,
            // and the thousand files take about half a megabyte together.
            test::writeFile(package.masterURL(n), std::string(static_cast<std::size_t>(n), 'x'));
        }
        package.write(VelnorProject(versions));
        const std::vector<ProjectVersion> listed = package.read().versions();
        // The last record and the master of version 1000 have to belong together, as the row is
        // marked as loaded from them.
        model().load(listed.back().record, package.masterURL(count), package, listed);
        card = new StackOutputCard(model(), [] {});
        column.setWidget(card);
        // The card takes the column's width but may be far taller than its 700 pixels, which is
        // what gives the column something to scroll.
        column.setWidgetResizable(true);
        column.resize(320, 700);
        column.show();
        settle();
    }
    StackModel& model() { return *f.model; }
    VersionListModel& rows() const { return *card->versionRows(); }
    VersionListView& list() const { return *card->versionList(); }
    void settle() const {
        // Waits for both workers' results, as the tests change the project as well as the rows. A
        // timeout ends only this function and marks the test as failed.
        ASSERT_TRUE(QTest::qWaitFor([this] { return !rows().isMakingCaptions() && !f.model->isReadingVersions(); },
                                    10000));
        QApplication::processEvents();
    }
    std::vector<std::int64_t> numbers() const {
        std::vector<std::int64_t> shown;
        for (int i = 0; i < rows().rowCount(); ++i) shown.push_back(rows().number(i));
        return shown;
    }
    // Goes through all the rows, so that a mark left behind on an old row would show beside the
    // right one.
    std::vector<std::int64_t> loaded() const {
        std::vector<std::int64_t> marked;
        for (int i = 0; i < rows().rowCount(); ++i)
            if (rows().index(i).data(VersionListModel::loadedRole).toBool()) marked.push_back(rows().number(i));
        return marked;
    }
    QString caption(std::int64_t number) const {
        return rows().index(rows().rowOf(number)).data(VersionListModel::captionRole).toString();
    }
    // Both ends are included: range(1, 499) has 499 numbers.
    static std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
        std::vector<std::int64_t> all;
        for (std::int64_t n = from; n <= to; ++n) all.push_back(n);
        return all;
    }
};

TEST(VersionList, AThousandVersionsAreRowsOfOneListThatDrawsOnlyWhatShows) {
    ThousandVersions t;
    EXPECT_EQ(t.numbers(), ThousandVersions::range(1, 1000));
    EXPECT_EQ(t.loaded(), (std::vector<std::int64_t>{1000}));
    EXPECT_EQ(t.caption(7).toStdString(),
              Strings::Stack::versionCaption(ThousandVersions::record(7).stackedAt, 1, 2, 7));
    // No widget per version: the card holds a handful of widgets whatever the count.
    EXPECT_LT(t.card->findChildren<QWidget*>().size(), 40);
    // The list is as tall as its rows, so the column scrolls it.
    const int step = VersionRowDelegate::rowHeight() + VersionRowDelegate::rowSpacing;
    // The spacing belongs between rows, so the last row has none below it: 1000 steps less one
    // spacing.
    EXPECT_EQ(t.list().height(), 1000 * step - VersionRowDelegate::rowSpacing);
    // The column scrolls by its content's height less its own. The list alone is taller than 999
    // steps and the viewport at most 700 high.
    EXPECT_GT(t.column.verticalScrollBar()->maximum(), 999 * step - 700);

    // A paint of the column lays out and draws only the rows in view, wherever it is scrolled.
    auto* counting = new CountingDelegate(&t.list());
    t.list().setItemDelegate(counting);
    // The division drops a partly shown row, and a scrolled view can cut a row at both ends, hence
    // the 2. If a step were 50 pixels, a viewport of 690 would give 13 + 2 = 15.
    const int inView = t.column.viewport()->height() / step + 2;
    for (const int scrolled : {0, t.column.verticalScrollBar()->maximum() / 2, t.column.verticalScrollBar()->maximum()}) {
        SCOPED_TRACE(scrolled);
        t.column.verticalScrollBar()->setValue(scrolled);
        // Paints caused by the scrolling itself are let through first, so the counters hold only
        // what the grab below draws.
        QApplication::processEvents();
        counting->painted = 0;
        counting->sized = 0;
        // Renders the column at once; the picture is not needed, only the calls it causes.
        static_cast<void>(t.column.grab());
        // Without a lower bound, a list that drew nothing at all would pass the limits below.
        EXPECT_GT(counting->painted, 0);
        EXPECT_LE(counting->painted, inView);
        EXPECT_LE(counting->sized, inView);
    }
    // In the middle, rows fill the view and there is room left for the wheel to scroll further
    // down.
    t.column.verticalScrollBar()->setValue(t.column.verticalScrollBar()->maximum() / 2);
    QApplication::processEvents();
    // The list is as tall as all its rows, so a point in the column has to be mapped to the list's
    // own coordinates before it can name a row.
    const QPoint middle = t.list().viewport()->mapFrom(t.column.viewport(), t.column.viewport()->rect().center());
    const QModelIndex shown = t.list().indexAt(middle);
    // The centre could fall on the spacing between two rows, where there is no index; all that
    // follows needs a real row.
    ASSERT_TRUE(shown.isValid());
    for (const AppAppearance::Look look : {AppAppearance::Look::light, AppAppearance::Look::dark}) {
        AppAppearance::apply(*qApp, look);
        QApplication::processEvents();
        testing::saveScreenshot(t.column, look == AppAppearance::Look::light ? "version-list-1000-light"
                                                                             : "version-list-1000-dark");
    }

    // The wheel over the list scrolls the column: the list has nothing of its own to scroll.
    const int before = t.column.verticalScrollBar()->value();
    // An angle of -120 is one notch towards the user, which scrolls down.
    QWheelEvent wheel(QPointF(middle), t.list().viewport()->mapToGlobal(QPointF(middle)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    // Marks the event as one from the window system, like a real turn of the wheel. It is passed
    // to notify directly because sendEvent would clear that mark.
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    QApplication::instance()->notify(t.list().viewport(), &wheel);
    EXPECT_GT(t.column.verticalScrollBar()->value(), before);
    EXPECT_EQ(t.list().verticalScrollBar()->maximum(), 0);

    // A click on a row in view asks to open that version.
    const QPoint onRow = t.list().visualRect(shown).center();
    QTest::mouseClick(t.list().viewport(), Qt::LeftButton, Qt::NoModifier, onRow);
    EXPECT_EQ(t.card->versionToOpen(), t.rows().number(shown.row()));
    ASSERT_TRUE(t.card->openConfirmation());
    // Closed before the right click, so that the dialog does not stand in the way of the menu.
    t.card->openConfirmation()->close();
    QApplication::processEvents();
    // A right click on it opens that version's menu.
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, onRow, t.list().viewport()->mapToGlobal(onRow));
    QApplication::sendEvent(t.list().viewport(), &menuEvent);
    // The event has returned while the menu is still open, so the menu can be looked up as the
    // active popup.
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().front()->text().toStdString(),
              Strings::Stack::deleteVersion(t.rows().number(shown.row())));
    menu->close();
    QApplication::processEvents();
    // The room below a row belongs to no row.
    const QPoint between(onRow.x(), t.list().visualRect(shown).top() + VersionRowDelegate::rowHeight() + 1);
    EXPECT_FALSE(t.list().indexAt(between).isValid());
}

TEST(VersionList, DeletingAndAddingTouchOnlyTheirOwnRow) {
    ThousandVersions t;
    // The spies start after the first fill, so the counts below belong to the changes made in this
    // test.
    QSignalSpy removed(&t.rows(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&t.rows(), &QAbstractItemModel::rowsInserted);
    QSignalSpy resets(&t.rows(), &QAbstractItemModel::modelReset);
    const QString before499 = t.caption(499);

    // Version 500 deleted through its menu and the confirmation.
    std::unique_ptr<QMenu> menu(t.card->makeVersionMenu(500));
    menu->actions().front()->trigger();
    ASSERT_TRUE(t.card->deleteConfirmation());
    for (QAbstractButton* button : t.card->deleteConfirmation()->buttons())
        if (button->text() == "Delete") button->click();
    // The row stays until the worker's answer comes back; then that row alone goes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !t.model().isReadingVersions(); }, 10000));
    QApplication::processEvents();
    std::vector<std::int64_t> expected = ThousandVersions::range(1, 499);
    for (std::int64_t n = 501; n <= 1000; ++n) expected.push_back(n);
    EXPECT_EQ(t.numbers(), expected);
    ASSERT_EQ(removed.size(), 1);
    // The signal carries the parent, the first and the last row. Version 500 is in row 499,
    // counted from zero, and equal ends mean a single row.
    EXPECT_EQ(removed.front().at(1).toInt(), 499);
    EXPECT_EQ(removed.front().at(2).toInt(), 499);
    // A reset would also give the right numbers, but it makes the view start over for all the
    // rows.
    EXPECT_EQ(resets.size(), 0);
    EXPECT_TRUE(inserted.isEmpty());
    // The loaded version keeps its mark, and the rows around keep their captions.
    EXPECT_EQ(t.loaded(), (std::vector<std::int64_t>{1000}));
    EXPECT_EQ(t.caption(499), before499);
    // Removing a row leaves no caption to make, so nothing is pending even though the test has not
    // waited for it.
    EXPECT_FALSE(t.rows().isMakingCaptions());
    const int step = VersionRowDelegate::rowHeight() + VersionRowDelegate::rowSpacing;
    EXPECT_EQ(t.list().height(), 999 * step - VersionRowDelegate::rowSpacing);

    // A stack adds version 1001 and loads it: one row at the end, the mark moves there.
    t.package.appendVersion(ProjectVersion(1001, ThousandVersions::record(1001), std::nullopt), [](std::string_view) {});
    test::writeFile(t.package.masterURL(1001), std::string(1001, 'x'));
    // The list comes first, so that the row of version 1001 exists when the mark is moved to it.
    t.model().setVersions(t.package.read().versions());
    t.model().setLoadedRecordMaster(t.package.masterURL(1001));
    t.settle();
    expected.push_back(1001);
    EXPECT_EQ(t.numbers(), expected);
    ASSERT_EQ(inserted.size(), 1);
    // After the deletion there are 999 rows, 0 to 998, so the new one is row 999.
    EXPECT_EQ(inserted.front().at(1).toInt(), 999);
    EXPECT_EQ(inserted.front().at(2).toInt(), 999);
    EXPECT_EQ(resets.size(), 0);
    EXPECT_EQ(t.loaded(), (std::vector<std::int64_t>{1001}));
    EXPECT_EQ(t.caption(1001).toStdString(),
              Strings::Stack::versionCaption(ThousandVersions::record(1001).stackedAt, 1, 2, 1001));
    EXPECT_EQ(t.caption(499), before499);

    // A list in another order is taken whole, and still right.
    std::vector<ProjectVersion> reversed = t.model().versions();
    std::reverse(reversed.begin(), reversed.end());
    t.model().setVersions(reversed);
    t.settle();
    // The one case here where a reset is expected: the rows that stay no longer follow each other
    // in the same order.
    EXPECT_EQ(resets.size(), 1);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(t.numbers(), expected);
    // The mark follows the number, which is now in the first row instead of the last.
    EXPECT_EQ(t.loaded(), (std::vector<std::int64_t>{1001}));
}

/// Lists before and after, by number: what a change leaves on the rows.
struct Change {
    const char* name;
    std::vector<std::int64_t> before;
    std::vector<std::int64_t> after;
    /// The versions whose record the new list changes (another aligned count).
    std::vector<std::int64_t> changed = {};
};

class VersionListChanges : public ::testing::TestWithParam<Change> {};

TEST_P(VersionListChanges, TheRowsFollowTheListInItsOrder) {
    const Change& change = GetParam();
    // A record depends on the number alone, except that a changed one has 2 aligned lights instead
    // of 1 in the new list. Its caption must then go from 1 of 2 to 2 of 2.
    const auto record = [&](std::int64_t n, bool after) {
        StackRecord r = ThousandVersions::record(n);
        if (after && std::find(change.changed.begin(), change.changed.end(), n) != change.changed.end())
            r.alignedCount = 2;
        return r;
    };
    const auto versions = [&](const std::vector<std::int64_t>& numbers, bool after) {
        std::vector<ProjectVersion> list;
        for (const std::int64_t n : numbers) list.emplace_back(n, record(n, after), std::nullopt);
        return list;
    };
    VersionListModel rows;
    rows.setVersions(versions(change.before, false), std::nullopt, std::nullopt);
    // The first captions are finished before the change, so a row that keeps its old caption
    // despite a changed record is caught.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rows.isMakingCaptions(); }, 5000));
    rows.setVersions(versions(change.after, true), std::nullopt, std::nullopt);
    std::vector<std::int64_t> shown;
    for (int i = 0; i < rows.rowCount(); ++i) shown.push_back(rows.number(i));
    // Compared before waiting: the rows follow the list at once, and only the captions arrive
    // later.
    EXPECT_EQ(shown, change.after);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rows.isMakingCaptions(); }, 5000));
    // Each row's caption is its own record's as the new list has it.
    for (int i = 0; i < rows.rowCount(); ++i) {
        const StackRecord r = record(shown[static_cast<std::size_t>(i)], true);
        // There are no master files behind these versions, so the expected caption leaves the size
        // out.
        const std::string expected = Strings::Stack::versionCaption(r.stackedAt, r.alignedCount, 2, std::nullopt);
        EXPECT_EQ(rows.index(i).data(VersionListModel::captionRole).toString().toStdString(), expected) << shown[i];
    }
}

// In "runs removed and added" only 2 and 5 stay: 1, then 3 and 4, then 6 go, while 0, then 7 and
// 8, then 9 come in. Several runs at once show whether row positions are kept right as earlier
// runs shift them. The cases with a number twice show that a number need not be unique in a list.
INSTANTIATE_TEST_SUITE_P(
    VersionList, VersionListChanges,
    ::testing::ValuesIn(std::vector<Change>{
        {"first", {}, {1, 2, 3}},
        {"emptied", {1, 2, 3}, {}},
        {"one at the end", {1, 2, 3}, {1, 2, 3, 4}},
        {"one in the middle", {1, 3}, {1, 2, 3}},
        {"runs removed and added", {1, 2, 3, 4, 5, 6}, {0, 2, 7, 8, 5, 9}},
        {"all replaced", {1, 2}, {3, 4}},
        {"reordered", {1, 2, 3}, {3, 1, 2}},
        {"a number twice", {1, 2}, {1, 2, 2}},
        {"a number twice before", {1, 1, 2}, {1, 2}},
        {"a changed record", {1, 2, 3}, {1, 2, 3}, {2}},
        {"a changed record beside a new one", {1, 2, 3}, {1, 2, 4, 3}, {3}},
    }),
    [](const ::testing::TestParamInfo<Change>& info) {
        // GoogleTest allows only letters, digits and underscores here, so "one at the end" becomes
        // "one_at_the_end".
        std::string name = info.param.name;
        for (char& c : name)
            if (c == ' ') c = '_';
        return name;
    });

}  // namespace
}  // namespace velnor::app
