/*
 * Drives the add-frames and output dialogs the way a user would, by typing a name and clicking a
 * button, then reads the result from the stack model. A test opens a panel, lets it list its
 * folder, answers it, and checks frames, output place or status log. Closed dialogs are deleted
 * only when deferred deletes are delivered, which the tests do by hand. Tests of the remembered
 * folder keep their settings inside a temporary directory.
 */
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QSignalSpy>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <string>
#include <vector>

#include "app/stacking/StackPreview.hpp"
#include "app/workspace/StackFilePanels.hpp"
#include "core/util/Settings.hpp"
#include "tests/app/stacking/StackModelFixture.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/support/ScopedEnv.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;
using testing::ModelFixture;
using testing::names;
using testing::writeFrame;

/// Deletes the dialogs earlier tests closed, so no window is left over.
void closeDialogs() {
    // No event loop runs between tests, so pending deletions have to be delivered here; the null
    // receiver means those of all objects.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A failed assertion leaves only this helper; the calling test goes on.
    for (QWidget* widget : QApplication::topLevelWidgets()) ASSERT_FALSE(widget->isVisible()) << widget->metaObject()->className();
}

/// Waits until the dialog has listed its folder (what is typed is matched against that listing).
QFileDialog* listed(QFileDialog* dialog) {
    auto* files = dialog->findChild<QFileSystemModel*>();
    if (files) {
        // The wait counts only signals that arrive while it runs, so call this right after opening
        // the dialog or changing its folder. A folder already reported would use up the 5 seconds
        // and fail.
        QSignalSpy loaded(files, &QFileSystemModel::directoryLoaded);
        EXPECT_TRUE(loaded.wait(5000));
    }
    return dialog;
}

/// Types `text` into the dialog's name field and presses its accept button.
void choose(QFileDialog& dialog, const QString& text) {
    // The object names belong to Qt's own file dialog, so this works only while the panels do not
    // use the native one.
    auto* edit = dialog.findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(edit, nullptr);
    // The output panel opens with a proposed name in the field, and the typed text must not be
    // mixed with it.
    edit->clear();
    QTest::keyClicks(edit, text);
    auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_NE(buttons, nullptr);
    QPushButton* accept = buttons->button(dialog.acceptMode() == QFileDialog::AcceptSave ? QDialogButtonBox::Save
                                                                                           : QDialogButtonBox::Open);
    ASSERT_NE(accept, nullptr);
    // A click on a disabled button does nothing, and the test would then fail later with a less
    // clear message.
    ASSERT_TRUE(accept->isEnabled()) << dialog.selectedFiles().join(",").toStdString();
    QTest::mouseClick(accept, Qt::LeftButton);
}

// Only closes the dialog; the object lives on until its deferred delete is delivered.
void cancel(QFileDialog& dialog) {
    auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_NE(buttons, nullptr);
    QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
}

TEST(StackModelPanels, AddPanelMessagesForEveryKind) {
    struct Case {
        std::optional<FrameKind> kind;
        QString title;
    };
    ModelFixture f;
    for (const Case& c : std::vector<Case>{{std::nullopt, "Choose light frames or folders of frames"},
                                           {FrameKind::light, "Choose lights frames or a folder of them"},
                                           {FrameKind::dark, "Choose darks frames or a folder of them"},
                                           {FrameKind::flat, "Choose flats frames or a folder of them"},
                                           {FrameKind::bias, "Choose biases frames or a folder of them"}}) {
        // The guarded pointer turns null when the dialog is destroyed, which the last check of
        // each pass relies on.
        QPointer<QFileDialog> dialog = presentAddFramesPanel(*f.model, c.kind, nullptr);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->windowTitle(), c.title);
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
        EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
        cancel(*dialog);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(dialog);  // closed and deleted
    }
    EXPECT_TRUE(f.model->frames().empty());
}

TEST(StackModelPanels, AddPanelOpensBesideTheNightsFoldersAndAddsFoldersAndFiles) {
    velnor::test::TempDir dir;
    // Paths are compared by their spelling, so the temporary directory is resolved first. Only
    // that part exists yet, and canonical fails on a missing path.
    const fs::path night = fs::canonical(dir.path()) / "night";
    writeFrame(night / "Lights" / "L_1.fits");
    writeFrame(night / "Darks" / "d1.fits");
    writeFrame(night / "offsets" / "b1.fits");
    writeFrame(night / "Flats" / "f1.fits");
    // The folder chosen is remembered in this test's own settings.
    const velnor::test::ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};

    // Has to come before the window is shown, as a visible top-level window fails the check in
    // this helper.
    closeDialogs();
    ModelFixture f;
    QWidget window;
    window.resize(900, 600);
    window.show();
    f.model->add({night / "Lights" / "L_1.fits"});

    QFileDialog* dialog = listed(presentAddFramesPanel(*f.model, std::nullopt, &window));
    // The listed frame is in night/Lights and the panel opens one level up, so the sibling folders
    // can be typed by name alone.
    EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), night);
    // No window is active here: the panel belongs to the main window.
    EXPECT_EQ(dialog->parentWidget(), &window);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    velnor::app::testing::saveScreenshot(*dialog, "stack-add-frames-panel");

    // Two folders and one file at once, none entered.
    choose(*dialog, "\"Darks\" \"offsets\" \"Flats/f1.fits\"");
    // No kind was passed, so one answer is split over three kinds: the frame in "offsets" ends up
    // as a bias, and the single file from "Flats" as a flat.
    EXPECT_EQ(names(f.model->frames(FrameKind::dark)), std::vector<std::string>{"d1.fits"});
    EXPECT_EQ(names(f.model->frames(FrameKind::bias)), std::vector<std::string>{"b1.fits"});
    EXPECT_EQ(names(f.model->frames(FrameKind::flat)), std::vector<std::string>{"f1.fits"});

    // With a kind, everything chosen takes it.
    dialog = listed(presentAddFramesPanel(*f.model, FrameKind::flat, &window));
    choose(*dialog, "\"Lights\"");
    // "Lights" holds only L_1.fits, added above as a light; choosing it again as a flat must not
    // change its kind.
    EXPECT_EQ(f.model->frames()[0].kind, FrameKind::light);  // already listed: skipped
}

TEST(StackModelPanels, AddPanelOnAnEmptyListOpensInTheFolderLastChosenFrom) {
    velnor::test::TempDir dir;
    const fs::path darks = fs::canonical(dir.path()) / "night" / "Darks";
    writeFrame(darks / "d1.fits");
    // Stays unchosen: the check on the list below shows that picking one file does not bring in
    // the rest of its folder.
    writeFrame(darks / "d2.fits");
    const velnor::test::ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};

    closeDialogs();
    ModelFixture f;
    QWidget window;
    window.resize(900, 600);
    window.show();
    QFileDialog* dialog = presentAddFramesPanel(*f.model, FrameKind::dark, &window);
    dialog->setDirectory(QString::fromStdString(darks.string()));
    // The name is relative, so the folder is set first and its listing awaited before typing.
    choose(*listed(dialog), "\"d1.fits\"");
    ASSERT_EQ(names(f.model->frames()), std::vector<std::string>{"d1.fits"});

    // A cancelled panel leaves the folder as it was; a new project's panel opens there.
    f.model->newProject();
    dialog = presentAddFramesPanel(*f.model, std::nullopt, &window);
    EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), darks);
    // Moves to another folder before cancelling, so the next panel shows that only an accepted
    // choice is remembered.
    dialog->setDirectory(QString::fromStdString(dir.path().string()));
    cancel(*dialog);
    dialog = presentAddFramesPanel(*f.model, std::nullopt, &window);
    EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), darks);
    cancel(*dialog);
}

TEST(StackModelPanels, AddPanelAfterARelaunchOpensInTheFolderLastChosenFrom) {
    velnor::test::TempDir dir;
    const fs::path darks = fs::canonical(dir.path()) / "night" / "Darks";
    writeFrame(darks / "d1.fits");
    const auto settings = std::make_shared<Settings>(Settings::atPath(dir.path() / "settings.json"));
    // Stands in for starting the program again: every call builds a new model with an empty list
    // over the same settings object. The loader returns no preview.
    const auto launch = [&settings] {
        StackModel::Services services;
        services.previewLoader = [](const fs::path&, const CancellationToken&) { return std::optional<StackPreview>(); };
        services.defaults = settings;
        return std::make_unique<StackModel>(services);
    };

    closeDialogs();
    QWidget window;
    window.resize(900, 600);
    window.show();
    {
        // This model is gone at the end of the block, so the folder can reach the next one only
        // through the settings.
        const auto first = launch();
        QFileDialog* dialog = presentAddFramesPanel(*first, FrameKind::dark, &window);
        dialog->setDirectory(QString::fromStdString(darks.string()));
        choose(*listed(dialog), "\"d1.fits\"");
        ASSERT_EQ(names(first->frames()), std::vector<std::string>{"d1.fits"});
    }
    // Delivers the deletes directly, because closeDialogs would fail on the window that is still
    // shown.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const auto next = launch();
    QFileDialog* dialog = presentAddFramesPanel(*next, std::nullopt, &window);
    EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), darks);
    cancel(*dialog);
    // A folder that is gone is not offered.
    fs::remove_all(darks);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The same model offered this folder a moment ago, so its existence is checked on asking and
    // not just at launch.
    EXPECT_EQ(next->framesFolder(), std::nullopt);
    // A folder chosen by its full path, typed while the dialog shows another
    // one: the next launch opens beside the folder chosen.
    const fs::path lights = fs::canonical(dir.path()) / "other" / "Lights";
    writeFrame(lights / "l1.fits");
    {
        const auto second = launch();
        dialog = presentAddFramesPanel(*second, std::nullopt, &window);
        // Differs from the folder typed below, so remembering the folder on display instead of the
        // chosen one would be noticed.
        dialog->setDirectory(QString::fromStdString(fs::canonical(dir.path()).string()));
        choose(*listed(dialog), QString::fromStdString("\"" + lights.string() + "\""));
        ASSERT_EQ(names(second->frames()), std::vector<std::string>{"l1.fits"});
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const auto third = launch();
    dialog = presentAddFramesPanel(*third, std::nullopt, &window);
    // What is remembered is the folder that holds the choice: for the file Darks/d1.fits that was
    // Darks, for the folder other/Lights it is "other".
    EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), lights.parent_path());
    cancel(*dialog);
}

TEST(StackModelPanels, OutputPanelNamesThePackage) {
    velnor::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    // An existing package is a folder with contents; typing its name must give the package itself,
    // not a place inside it.
    fs::create_directories(root / "M31.velnor" / "masters");

    struct Case {
        QString typed;
        fs::path expected;
    };
    // "M42" has no suffix and gets ".velnor". "x.VELNOR" stays as typed, since the suffix is
    // recognised in any case and not added twice.
    for (const Case& c : std::vector<Case>{{"M42", root / "M42.velnor"},
                                           {"x.VELNOR", root / "x.VELNOR"},
                                           {"y.velnor", root / "y.velnor"},
                                           {"M31.velnor", root / "M31.velnor"}}) {
        ModelFixture f;
        // The place set here supplies both the folder the panel opens in and the name it proposes.
        f.model->setOutputURL(root / "proposed.velnor");
        QFileDialog* dialog = listed(presentOutputPanel(*f.model, nullptr));
        EXPECT_EQ(dialog->windowTitle(), "Where to keep the project");
        EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), root);
        EXPECT_EQ(dialog->findChild<QLineEdit*>("fileNameEdit")->text(), "proposed.velnor");
        choose(*dialog, c.typed);
        EXPECT_EQ(f.model->outputURL(), c.expected) << c.typed.toStdString();
    }
}

TEST(StackModelPanels, OutputPanelRefusesAPlaceThatCannotBeWritten) {
    velnor::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const testing::UnwritableFolder locked(root / "locked");
    // An empty reason means the folder could not be made unwritable; otherwise its text is
    // expected word for word in the status message below.
    if (locked.reason.empty()) GTEST_SKIP() << "no unwritable folder can be made here";
    ModelFixture f;
    f.model->setOutputURL(root / "kept.velnor");
    QFileDialog* dialog = listed(presentOutputPanel(*f.model, nullptr));
    dialog->setDirectory(QString::fromStdString(locked.path.string()));
    // The folder changed after the first listing, so a second wait is needed before typing.
    listed(dialog);
    choose(*dialog, "M42");
    // A refused place leaves the earlier one standing.
    EXPECT_EQ(f.model->outputURL(), root / "kept.velnor");
    // Stops here on an empty log, where back() would be undefined.
    ASSERT_FALSE(f.model->statusLog().empty());
    EXPECT_EQ(f.model->statusLog().back(),
              "Cannot keep the project in " + locked.path.string() + ": " + locked.reason + ".");
}

TEST(StackModelPanels, OutputPanelWithoutAPlaceProposesProjectAndCancelChangesNothing) {
    // The parent and modality checks below count on there being no other window.
    closeDialogs();
    ModelFixture f;
    QFileDialog* dialog = listed(presentOutputPanel(*f.model, nullptr));
    EXPECT_EQ(dialog->findChild<QLineEdit*>("fileNameEdit")->text(), "project.velnor");
    // No window at all: modal to the application.
    EXPECT_EQ(dialog->parentWidget(), nullptr);
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    velnor::app::testing::saveScreenshot(*dialog, "stack-output-panel");
    cancel(*dialog);
    EXPECT_EQ(f.model->outputURL(), std::nullopt);

    // A model gone before the answer: nothing is called.
    dialog = listed(presentOutputPanel(*f.model, nullptr));
    // Destroys the model while its panel is still open; with no parent the dialog stays alive and
    // can be accepted. No result is checked afterwards, as the test only has to get through the
    // answer without using the destroyed model.
    f.model.reset();
    choose(*dialog, "late");
}

}  // namespace
}  // namespace velnor::app
