/*
 * Drives the project card with simulated clicks, menu items and dialog buttons against a real
 * project folder in a temporary directory. Each test builds its own fixture, which writes the
 * project and its masters, loads version 2 and waits until the row captions are ready. Results are
 * read from the card's widgets, from the rows of its list model and from the files on disk.
 * Project reads and captions finish later than the call that starts them, so a test waits for the
 * model or the rows to report idle, then runs the event loop, before it compares rows.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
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

/// M31.velnor with versions 1 to 3 (45 of 60 lights each, masters of 1, 2 and
/// 3 kB) on the stacking model, version 2 loaded, and the card over it.
struct OutputCardFixture {
    // Declared first because the package below takes its path from it; members are built in this
    // order and destroyed in reverse.
    test::TempDir dir;
    testing::ModelFixture f;
    ProjectPackage package{dir.path() / "M31.velnor"};
    // The masters the model was asked to open, in order. Nothing is really opened, so tests
    // compare this list.
    std::vector<fs::path> opened;
    int reviews = 0;
    // Declared last, so the card is destroyed before the model and the counters its callback
    // reaches.
    std::unique_ptr<StackOutputCard> card;

    // The day is a single digit appended to "2026-12-1": record(2) is stacked on 2026-12-12. A
    // value of 10 or more would make a three-digit day and no valid date.
    static StackRecord record(std::int64_t day) {
        StackRecord r;
        r.alignedCount = 45;
        for (int i = 0; i < 45; ++i) r.lights.push_back("/night/l" + std::to_string(i) + ".fits");
        // One path repeated 15 times is enough, since the entries are counted: 45 lights and 15
        // excluded ones give the 60 in "45 of 60 lights".
        r.excludedLights = std::vector<std::string>(15, "/night/out.fits");
        r.stackedAt = IsoDate::parse("2026-12-1" + std::to_string(day) + "T22:00:00Z").value();
        r.masterWidth = 64;
        r.masterHeight = 48;
        return r;
    }

    OutputCardFixture() {
        fs::create_directories(package.mastersURL());
        package.write(VelnorProject({ProjectVersion(1, record(1), std::nullopt), ProjectVersion(2, record(2), std::nullopt),
                                     ProjectVersion(3, record(3), std::nullopt)}));
        // Version n gets a master of n * 1000 bytes, 2000 for version 2, so a caption that took
        // its size from another row's file would differ.
        for (std::int64_t n : {1, 2, 3})
            test::writeFile(package.masterURL(n), std::string(static_cast<std::size_t>(n) * 1000, 'x'));
        model().openMaster = [this](const fs::path& master) { opened.push_back(master); };
        // The versions are read back from the project file, so the model gets them as stored.
        // Index 1 is version 2, which has to agree with the master path passed beside it.
        const std::vector<ProjectVersion> listed = package.read().versions();
        model().load(listed[1].record, package.masterURL(2), package, listed);
        card = std::make_unique<StackOutputCard>(model(), [this] { ++reviews; });
        card->resize(320, card->sizeHint().height());
        // The card has to be on screen: Qt reports a child of a hidden parent as not visible, and
        // the clicks need rows that are laid out.
        card->show();
        settle();
    }
    StackModel& model() { return *f.model; }

    /// Lets the captions made on the worker arrive.
    void settle() const {
        // A timeout ends only this function and marks the test as failed; the caller runs on. The
        // constructor can use the check only through a void function like this one.
        ASSERT_TRUE(QTest::qWaitFor([this] { return !card->versionRows()->isMakingCaptions(); }, 5000));
        QApplication::processEvents();
    }
    // Gives an invalid index for a number that is not listed. Data read through it is empty, so a
    // missing row looks like one that is not loaded and has no caption.
    QModelIndex row(std::int64_t number) const {
        const int at = card->versionRows()->rowOf(number);
        return at < 0 ? QModelIndex() : card->versionRows()->index(at);
    }
    // Numbers in the order of the rows, so a comparison also catches a wrong order or a repeated
    // row.
    std::vector<std::int64_t> numbers() const {
        std::vector<std::int64_t> shown;
        for (int i = 0; i < card->versionRows()->rowCount(); ++i) shown.push_back(card->versionRows()->number(i));
        return shown;
    }
    /// A click on the middle of version `number`'s row.
    void click(std::int64_t number) const {
        VersionListView* list = card->versionList();
        // Item views take mouse events on their viewport, and visualRect is in the viewport's
        // coordinates, so both have to be used together.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualRect(row(number)).center());
    }
    // Matches the whole caption and gives null when no button has it. Callers that click the
    // result at once rely on the button being there.
    static QPushButton* button(QMessageBox* box, const QString& text) {
        for (QAbstractButton* b : box->buttons())
            if (b->text() == text) return qobject_cast<QPushButton*>(b);
        return nullptr;
    }
    /// Chooses the delete item of a version's menu.
    void chooseDelete(std::int64_t number) {
        // The menu is owned here and never shown. It is gone when this returns, so the
        // confirmation it opens has to outlive it.
        std::unique_ptr<QMenu> menu(card->makeVersionMenu(number));
        ASSERT_EQ(menu->actions().size(), 1);
        QAction* item = menu->actions().front();
        EXPECT_EQ(item->text(), QString::fromStdString(Strings::Stack::deleteVersion(number)));
        item->trigger();
    }
};

TEST(StackOutputCard, ShowsTheLocationAndTheVersions) {
    OutputCardFixture c;
    StackOutputCard& card = *c.card;
    EXPECT_EQ(card.titleLabel()->text(), "Project");
    EXPECT_EQ(card.locationLabel()->fullText(), "M31.velnor");
    // The label names the file alone; the tooltip holds the whole path.
    EXPECT_EQ(card.locationLabel()->toolTip(), QString::fromStdString(c.package.url().string()));
    EXPECT_EQ(card.chooseButton()->text(), "Choose…");
    EXPECT_TRUE(card.chooseButton()->isEnabled());
    EXPECT_FALSE(card.mosaicNote()->isVisible());
    ASSERT_TRUE(card.reviewButton());
    EXPECT_TRUE(card.reviewButton()->isVisible());
    EXPECT_TRUE(card.toolTip().startsWith("One folder that keeps the frames"));

    ASSERT_EQ(c.numbers(), (std::vector<std::int64_t>{1, 2, 3}));
    for (const std::int64_t number : c.numbers()) {
        const QModelIndex row = c.row(number);
        // The mark of the loaded row is checked in three forms that have to agree: the role, the
        // title's weight and the symbol.
        const bool loaded = number == 2;
        EXPECT_EQ(row.data(VersionListModel::loadedRole).toBool(), loaded);
        EXPECT_EQ(row.data(Qt::DisplayRole).toString(), QStringLiteral("Version %1").arg(number));
        EXPECT_EQ(row.data(Qt::ToolTipRole).toString(), "Open this version in Adjust");
        EXPECT_EQ(VersionRowDelegate::titleFont(loaded).weight(), loaded ? QFont::DemiBold : QFont::Normal);
        EXPECT_EQ(row.data(VersionListModel::symbolRole).toString(), loaded ? "checkmark.circle.fill" : "circle");
        const QString caption = row.data(VersionListModel::captionRole).toString();
        EXPECT_TRUE(caption.contains("45 of 60 lights")) << caption.toStdString();
        // For version 2 this is the date 2026-12-12, 45 of 60 lights and 2000 bytes.
        EXPECT_EQ(caption.toStdString(),
                  Strings::Stack::versionCaption(OutputCardFixture::record(number).stackedAt, 45, 60, number * 1000));
    }
    testing::saveScreenshot(card, "stack-output-card");
    // The rows are drawn in the colours of either appearance.
    for (const auto& [look, name] : {std::pair{AppAppearance::Look::light, "light"}, std::pair{AppAppearance::Look::dark, "dark"}}) {
        AppAppearance::apply(*qApp, look);
        // The look is set on the application, so the event loop runs once to let the change reach
        // the card before the picture is taken.
        QApplication::processEvents();
        testing::saveScreenshot(card, std::string("stack-output-card-") + name);
    }

    // "Review" runs its action while a record is loaded.
    QTest::mouseClick(card.reviewButton(), Qt::LeftButton);
    EXPECT_EQ(c.reviews, 1);
}

TEST(StackOutputCard, OpeningAVersionAsksFirstAndActsOnItsOwnNumber) {
    OutputCardFixture c;
    StackOutputCard& card = *c.card;
    // The loaded version does not open.
    c.click(2);
    EXPECT_FALSE(card.openConfirmation());

    c.click(3);
    QMessageBox* box = card.openConfirmation();
    // The dialog is open while the test goes on, so the click must return without waiting for an
    // answer.
    ASSERT_TRUE(box);
    EXPECT_EQ(card.versionToOpen(), 3);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text(), "Open version 3? The frame list and crop change to the ones that made it. Your "
                           "adjustments on version 2 stay saved.");
    // The versions change under the open dialog: it still opens version 3.
    c.model().setVersions({c.package.read().versions()[0]});
    // Only version 1 is listed now, and the row version 3 had is gone. The dialog must therefore
    // keep the number, not a row, and the box taken earlier must still be alive.
    QPushButton* open = OutputCardFixture::button(box, "Open Version 3");
    ASSERT_TRUE(open);
    open->click();
    QApplication::processEvents();
    EXPECT_EQ(c.opened, (std::vector<fs::path>{c.package.masterURL(3)}));
    // The pending number is cleared once the dialog is answered, by opening as well as by
    // cancelling.
    EXPECT_FALSE(card.versionToOpen());

    // Cancelling opens nothing.
    c.model().setVersions(c.package.read().versions());
    c.click(1);
    ASSERT_TRUE(card.openConfirmation());
    card.openConfirmation()->button(QMessageBox::Cancel)->click();
    QApplication::processEvents();
    // The single entry is version 3 from the first half; cancelling added none.
    EXPECT_EQ(c.opened.size(), 1u);
    EXPECT_FALSE(card.versionToOpen());
}

TEST(StackOutputCard, NothingChangesTheProjectDuringARun) {
    OutputCardFixture c;
    StackOutputCard& card = *c.card;
    c.model().setPhase(StackModel::Phase::running("Aligning"));
    QApplication::processEvents();
    EXPECT_FALSE(card.chooseButton()->isEnabled());
    EXPECT_FALSE(card.reviewButton()->isEnabled());
    // The list still takes the click during a run; it is the card that must ignore it.
    c.click(3);
    EXPECT_FALSE(card.openConfirmation());
    std::unique_ptr<QMenu> menu(card.makeVersionMenu(1));
    EXPECT_FALSE(menu->actions().front()->isEnabled());
    // Asks for the deletion directly, past the disabled menu item, so the card has to refuse by
    // itself as well.
    card.deleteRequested(1);
    EXPECT_FALSE(card.deleteConfirmation());
    // The loaded version's item is off as well, run or not.
    c.model().setPhase(StackModel::Phase::idle());
    QApplication::processEvents();
    std::unique_ptr<QMenu> loaded(card.makeVersionMenu(2));
    EXPECT_FALSE(loaded->actions().front()->isEnabled());
    std::unique_ptr<QMenu> other(card.makeVersionMenu(1));
    EXPECT_TRUE(other->actions().front()->isEnabled());
}

TEST(StackOutputCard, TheListAndItsDeletionFollowTheProjectTheHeaderNames) {
    OutputCardFixture c;
    StackOutputCard& card = *c.card;
    const auto choose = [&](const fs::path& place) {
        // What Choose… does with the place the panel gives.
        ASSERT_TRUE(c.model().acceptOutput(place));
        // The order of the waits matters: captions are made for the versions that were read, so
        // waiting for captions first could end before the new rows exist.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !c.model().isReadingVersions(); }, 5000));
        c.settle();
    };
    // Collects all the marked rows instead of the first, so a second mark would show.
    const auto marked = [&] {
        std::vector<std::int64_t> loaded;
        for (const std::int64_t number : c.numbers())
            if (c.row(number).data(VersionListModel::loadedRole).toBool()) loaded.push_back(number);
        return loaded;
    };

    // A new, empty project: no versions, none of M31's.
    choose(c.dir.path() / "k3.velnor");
    EXPECT_EQ(card.locationLabel()->fullText(), "k3.velnor");
    EXPECT_TRUE(c.numbers().empty());
    EXPECT_FALSE(card.versionList()->isVisible());

    // Another project with versions of its own: those are listed, none loaded,
    // and a deletion asks about that project and deletes from it only.
    const ProjectPackage other(c.dir.path() / "k4.velnor");
    fs::create_directories(other.mastersURL());
    // The numbers 1 and 2 exist in M31 as well, but these records are from days 14 and 15 instead
    // of 11 and 12. A caption left over from M31 would not match.
    other.write(VelnorProject({ProjectVersion(1, OutputCardFixture::record(4), std::nullopt),
                               ProjectVersion(2, OutputCardFixture::record(5), std::nullopt)}));
    for (const std::int64_t n : {1, 2}) test::writeFile(other.masterURL(n), "master");
    choose(other.url());
    EXPECT_EQ(card.locationLabel()->fullText(), "k4.velnor");
    EXPECT_EQ(c.numbers(), (std::vector<std::int64_t>{1, 2}));
    // Version 2 of M31 is still the loaded one, so a mark set by number alone would land on k4's
    // version 2.
    EXPECT_TRUE(marked().empty());
    EXPECT_EQ(c.row(1).data(VersionListModel::captionRole).toString().toStdString(),
              Strings::Stack::versionCaption(OutputCardFixture::record(4).stackedAt, 45, 60, 6));
    // The 6 expected in the caption above is the length of "master", the content written for k4's
    // files.
    std::unique_ptr<QMenu> menu(card.makeVersionMenu(2));
    EXPECT_TRUE(menu->actions().front()->isEnabled()) << "M31's loaded number means nothing in k4";
    c.chooseDelete(2);
    ASSERT_TRUE(card.deleteConfirmation());
    EXPECT_EQ(card.deleteConfirmation()->text().toStdString(), Strings::Stack::deleteVersionConfirm(2, "k4.velnor"));
    EXPECT_NE(card.deleteConfirmation()->text().indexOf("k4.velnor"), -1);
    OutputCardFixture::button(card.deleteConfirmation(), "Delete")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c.model().isReadingVersions(); }, 5000));
    QApplication::processEvents();
    EXPECT_EQ(c.numbers(), (std::vector<std::int64_t>{1}));
    EXPECT_FALSE(fs::exists(other.masterURL(2)));
    // M31 has a version 2 too; its master and its three entries must survive the deletion in k4.
    EXPECT_TRUE(fs::exists(c.package.masterURL(2)));
    EXPECT_EQ(c.package.read().versions().size(), 3u);
    // Opening one opens k4's.
    c.click(1);
    ASSERT_TRUE(card.openConfirmation());
    OutputCardFixture::button(card.openConfirmation(), "Open Version 1")->click();
    QApplication::processEvents();
    EXPECT_EQ(c.opened, std::vector<fs::path>{other.masterURL(1)});

    // Back at M31: its versions, version 2 loaded.
    choose(c.package.url());
    EXPECT_EQ(c.numbers(), (std::vector<std::int64_t>{1, 2, 3}));
    // The mark returns without loading again: choosing another project changes the list and leaves
    // the loaded record alone.
    EXPECT_EQ(marked(), std::vector<std::int64_t>{2});
}

TEST(StackOutputCard, DeletingAsksAndAFailedRemovalKeepsTheRow) {
    OutputCardFixture c;
    StackOutputCard& card = *c.card;
    // Dismissed: the version stays.
    c.chooseDelete(1);
    ASSERT_TRUE(card.deleteConfirmation());
    EXPECT_EQ(card.versionToDelete(), 1);
    EXPECT_EQ(card.deleteConfirmation()->text().toStdString(), Strings::Stack::deleteVersionConfirm(1, "M31.velnor"));
    card.deleteConfirmation()->button(QMessageBox::Cancel)->click();
    QApplication::processEvents();
    EXPECT_EQ(c.numbers(), (std::vector<std::int64_t>{1, 2, 3}));
    // Cancelling also clears the pending number, so the next request starts afresh.
    EXPECT_FALSE(card.versionToDelete());

    // Confirmed: version 1 goes.
    c.chooseDelete(1);
    OutputCardFixture::button(card.deleteConfirmation(), "Delete")->click();
    // The project file changes on the project-file worker; the rows follow its answer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c.model().isReadingVersions(); }, 5000));
    QApplication::processEvents();
    EXPECT_EQ(c.numbers(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_FALSE(fs::exists(c.package.masterURL(1)));

    // A master whose size cannot be read: the caption leaves the size out.
    fs::remove(c.package.masterURL(3));
    // The file was removed behind the model's back, so the card is told to look again before the
    // captions are awaited.
    card.refresh();
    c.settle();
    EXPECT_EQ(c.row(3).data(VersionListModel::captionRole).toString().toStdString(),
              Strings::Stack::versionCaption(OutputCardFixture::record(3).stackedAt, 45, 60, std::nullopt));

    // Something that is no master file in version 3's place: the removal fails,
    // the row stays, and the log says why.
    fs::create_directory(c.package.masterURL(3));
    c.chooseDelete(3);
    OutputCardFixture::button(card.deleteConfirmation(), "Delete")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c.model().isReadingVersions(); }, 5000));
    QApplication::processEvents();
    EXPECT_EQ(c.numbers(), (std::vector<std::int64_t>{2, 3}));
    const auto& log = c.model().statusLog();
    // Only the start of the line is compared, as the reason behind it depends on the error the
    // file system reports.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.starts_with("Version 3 not deleted: ");
    }));
}

TEST(StackOutputCard, WithoutAReviewActionOrARecordThereIsNoReview) {
    OutputCardFixture c;
    // Two different absences are checked: without an action the button is never made and is null,
    // while a card with an action keeps its button and hides it.
    StackOutputCard plain(c.model(), nullptr);
    EXPECT_FALSE(plain.reviewButton());

    // A master that is no numbered version has no record to review, and no row is loaded.
    c.model().setLoadedRecordMaster(c.dir.path() / "x.tiff");
    QApplication::processEvents();
    EXPECT_FALSE(c.card->reviewButton()->isVisible());
    for (const std::int64_t number : c.numbers())
        EXPECT_FALSE(c.row(number).data(VersionListModel::loadedRole).toBool());
    c.click(2);
    // Clicking version 2 asks now, because it is no longer the loaded one. With no version loaded,
    // the text has no adjustments to mention.
    ASSERT_TRUE(c.card->openConfirmation());
    EXPECT_FALSE(c.card->openConfirmation()->text().contains("stay saved"));
    c.card->openConfirmation()->close();

    // No location and no versions: an empty name, and "Choose…" only.
    c.model().newProject();
    QApplication::processEvents();
    EXPECT_EQ(c.card->locationLabel()->fullText(), "");
    EXPECT_EQ(c.card->locationLabel()->toolTip(), "");
    EXPECT_TRUE(c.card->chooseButton()->isEnabled());
    // The card stays in use after its project is gone, so old rows must not linger and the list is
    // hidden.
    EXPECT_EQ(c.card->versionRows()->rowCount(), 0);
    EXPECT_FALSE(c.card->versionList()->isVisible());
}

TEST(StackOutputCard, ALongNameIsShortenedInTheMiddle) {
    OutputCardFixture c;
    std::string name(120, 'a');
    // This makes a name of 131 characters, far too wide for a card of 320 pixels. The file is
    // never created; only its name is shown.
    name.append("-end.velnor");
    const fs::path longName = c.dir.path() / name;
    c.model().setOutputURL(longName);
    QApplication::processEvents();
    const QString shown = c.card->locationLabel()->text();
    // text() is what is drawn and fullText() the whole name, so they differ only when the name was
    // shortened.
    EXPECT_NE(shown, c.card->locationLabel()->fullText());
    // U+2026 is the ellipsis. With the start and the end both checked, it can only stand in
    // between, and the file extension stays readable.
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    EXPECT_TRUE(shown.endsWith("end.velnor"));
    EXPECT_TRUE(shown.startsWith("aaa"));
    EXPECT_EQ(c.card->locationLabel()->toolTip(), QString::fromStdString(longName.string()));
}

}  // namespace
}  // namespace velnor::app
