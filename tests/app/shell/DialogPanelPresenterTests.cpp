/*
 * Opens the export panel and the export-done alert through the standard presenter and works them
 * as a user would. The presenter is given no parent window, so each test first shows a main window
 * for the dialog to attach to, then looks the dialog up among that window's children. Answers come
 * back through the callbacks passed in, which the tests store or count. The dialogs are Qt's own
 * widgets, which is what lets the tests reach the fields and buttons inside them.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <optional>

#include "app/model/AppModel.hpp"
#include "app/shell/DialogPanelPresenter.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/app/support/WindowModelDocuments.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using velnor::app::AppModel;
using velnor::app::DialogPanelPresenter;
using velnor::app::testing::waitUntil;

namespace {

// Waits for a visible dialog of type T below the window and returns it, or null when the wait runs
// out, so callers must assert the result before using it. Hidden dialogs are passed over; if
// several are visible, the last one found is returned.
template <class T>
T* shownDialog(QWidget& window) {
    T* found = nullptr;
    waitUntil([&] {
        for (T* dialog : window.findChildren<T*>())
            if (dialog->isVisible()) found = dialog;
        return found != nullptr;
    });
    return found;
}

}  // namespace

TEST(PanelPresenter, TheExportPanelStartsOnTheChosenTypeAndFollowsTheTypeList) {
    velnor::test::TempDir dir;
    QMainWindow window;
    window.resize(900, 600);
    window.show();
    velnor::app::SavePanelRequest request;
    request.types = AppModel::exportFileTypes(true);
    // A zero-based index into types. Index 1 is the JPEG entry, and the answer at the end uses the
    // same numbering.
    request.selected = 1;
    request.message = QString::fromUtf8(AppModel::exportPanelMessage);
    request.name = "M31-v2-render.jpeg";
    request.directory = dir.path();
    // Stays empty until the panel answers, which separates no answer yet from an answer of type 0.
    std::optional<std::pair<fs::path, std::size_t>> chosen;
    DialogPanelPresenter::standard().chooseSaveFile(request, [&](fs::path file, std::size_t type) {
        chosen.emplace(file, type);
    });
    QFileDialog* dialog = shownDialog<QFileDialog>(window);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    // A native panel would have no fileNameEdit child to find below; that is the object name Qt
    // gives the name field in its own dialog.
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog->nameFilters().size(), 4);
    EXPECT_TRUE(dialog->selectedNameFilter().startsWith(QStringLiteral("JPEG")));
    auto* message = dialog->findChild<QLabel*>("exportMessage");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text(), request.message);
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), QStringLiteral("M31-v2-render.jpeg"));
    velnor::app::testing::saveScreenshot(*dialog, "export_panel");

    // Another type renames the file to that type's extension; accepting answers with both.
    dialog->selectNameFilter(dialog->nameFilters()[3]);
    // Selecting a filter from code doesn't send the signal that a user's pick in the list does, so
    // it is sent by hand to trigger the renaming.
    Q_EMIT dialog->filterSelected(dialog->nameFilters()[3]);
    EXPECT_EQ(name->text(), QStringLiteral("M31-v2-render.psd"));
    // Called by name because accept is a protected member of QFileDialog.
    QMetaObject::invokeMethod(dialog, "accept");
    ASSERT_TRUE(waitUntil([&] { return chosen.has_value(); }));
    EXPECT_EQ(chosen->first, dir / "M31-v2-render.psd");
    EXPECT_EQ(chosen->second, 3u);
}

TEST(PanelPresenter, TheExportDoneAlertOffersTheFolder) {
    QMainWindow window;
    window.resize(900, 600);
    window.show();
    int shown = 0;
    DialogPanelPresenter::standard().showExportDone(QStringLiteral("Wrote 3 files to projects."), [&] { ++shown; });
    QMessageBox* box = shownDialog<QMessageBox>(window);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("Export done"));
    EXPECT_EQ(box->informativeText(), QStringLiteral("Wrote 3 files to projects."));
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    QStringList buttons;
    QPushButton* show = nullptr;
    for (QAbstractButton* button : box->buttons()) {
        // Button texts may carry an & that marks the shortcut key, so it is removed from the copy
        // before comparing.
        buttons << button->text().remove(QLatin1Char('&'));
        if (button->text() == QStringLiteral("Show in Folder")) show = qobject_cast<QPushButton*>(button);
    }
    EXPECT_TRUE(buttons.contains(QStringLiteral("OK")));
    ASSERT_TRUE(show);
    QTest::mouseClick(show, Qt::LeftButton);
    EXPECT_EQ(shown, 1);

    // Without a window nothing is shown.
    window.hide();
    // Hiding the window may leave it recorded as the active one, so that is cleared too, and the
    // presenter has no window to attach to.
    QApplication::setActiveWindow(nullptr);
    DialogPanelPresenter::standard().showExportDone(QStringLiteral("Wrote x."), [&] { ++shown; });
    // Gives a dialog opened through the event loop time to appear; checking at once could miss it.
    QTest::qWait(20);
    // A message box is a top-level widget even with a parent, so this list would include a stray
    // one. It also covers the first alert, which must have closed after its click.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* other = qobject_cast<QMessageBox*>(widget)) {
            EXPECT_FALSE(other->isVisible());
        }
    }
}
