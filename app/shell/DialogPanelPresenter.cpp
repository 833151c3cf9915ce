/*
 * Shows the file dialogs and the export notice without blocking: each method builds a dialog on
 * the heap, connects its outcome to the caller's closure and returns at once. The answer arrives
 * later from the event loop, and cancelling a file dialog calls nothing. The dialogs delete
 * themselves on closing, so the closures must own whatever they use after the method has returned.
 */
#include "app/shell/DialogPanelPresenter.hpp"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>

#include "core/project/ProjectPackage.hpp"

namespace fs = std::filesystem;

namespace velnor::app {

namespace {

/// The application's active window, else its visible main window; null when there is none.
QWidget* presentingWindow() {
    // The active window may be another dialog, which then becomes the parent, so the new one opens
    // above it.
    if (QWidget* active = QApplication::activeWindow(); active && active->isVisible()) return active;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* main = qobject_cast<QMainWindow*>(widget); main && main->isVisible()) return main;
    return nullptr;
}

QString qtPath(const fs::path& path) { return QString::fromStdString(path.string()); }

/// Chooses a project package folder as a whole rather than entering it.
class PackageOpenDialog final : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    // `QFileDialog::accept` would enter a chosen folder in this file mode. For a package the call
    // goes straight to `QDialog::accept`, which closes the dialog with the folder still selected;
    // other folders are entered as usual.
    void accept() override {
        const QStringList chosen = selectedFiles();
        if (!chosen.isEmpty() && QFileInfo(chosen.front()).isDir() &&
            ProjectPackage::isPackage(fs::path(chosen.front().toStdString()))) {
            QDialog::accept();
            return;
        }
        QFileDialog::accept();
    }
};

// With a parent only that window's chain is blocked; without one there is nothing to attach to, so
// the whole application is.
void present(QDialog* dialog) {
    dialog->setAttribute(Qt::WA_DeleteOnClose, true);
    dialog->setWindowModality(dialog->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->show();
}

// A label "TIFF" with the patterns tif and tiff becomes "TIFF (*.tif *.tiff)", the form Qt reads
// the globs from.
QString filterOf(const ExportFileType& type) {
    QStringList globs;
    for (const QString& pattern : type.patterns) globs << QStringLiteral("*.") + pattern;
    return type.label + QStringLiteral(" (") + globs.join(QLatin1Char(' ')) + QLatin1Char(')');
}

/// The name with its extension replaced by `extension` (added when it has none).
QString withExtension(const QString& name, const QString& extension) {
    if (name.isEmpty()) return name;
    // Only the last extension is replaced: "m31.stack.tif" with "png" gives "m31.stack.png". A dot
    // in first place starts a hidden name and no extension, so ".draft" becomes ".draft.png".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    return stem + QLatin1Char('.') + extension;
}

}  // namespace

void DialogPanelPresenter::chooseFile(const OpenPanelRequest& request, std::function<void(fs::path)> chosen) {
    QWidget* window = presentingWindow();
    QFileDialog* dialog =
        request.packagesAsFiles ? new PackageOpenDialog(window) : new QFileDialog(window);
    // The overridden `accept` takes part only in Qt's own widget dialog, not in the platform's.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setWindowTitle(request.message);
    if (!request.nameFilters.isEmpty()) dialog->setNameFilters(request.nameFilters);
    if (request.directory) dialog->setDirectory(qtPath(*request.directory));
    // AllDirs lists folders whatever the name filters say, so the user can still move through
    // them.
    QDir::Filters filters = QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Files;
    if (request.executablesOnly) filters |= QDir::Executable;
    if (request.showHidden) filters |= QDir::Hidden;
    dialog->setFilter(filters);
    // The closure is moved into the connection, as the dialog outlives this call. The selection is
    // read while `finished` is being delivered, before the dialog is deleted.
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, chosen = std::move(chosen)](int result) {
        if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return;
        chosen(fs::path(dialog->selectedFiles().front().toStdString()));
    });
    present(dialog);
}

void DialogPanelPresenter::chooseSaveFile(const SavePanelRequest& request,
                                          std::function<void(fs::path, std::size_t)> chosen) {
    // Without a type there is nothing to offer, and `size() - 1` below would wrap around.
    if (request.types.empty()) return;
    auto* dialog = new QFileDialog(presentingWindow());
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setWindowTitle(QStringLiteral("Export"));
    QStringList filters;
    for (const auto& type : request.types) filters << filterOf(type);
    // An index past the end falls back to the last type: 7 with three types selects 2.
    const std::size_t selected = std::min(request.selected, request.types.size() - 1);
    dialog->setNameFilters(filters);
    dialog->selectNameFilter(filters[static_cast<qsizetype>(selected)]);
    dialog->setDefaultSuffix(QString::fromStdString(request.types[selected].extension));
    dialog->setDirectory(qtPath(request.directory));
    dialog->selectFile(QString::fromStdString(request.name));
    if (!request.message.isEmpty()) {
        // The message goes in a new row under the dialog's own, across all columns. This needs the
        // grid layout of Qt's widget dialog; with another layout the message is left out.
        if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
            auto* message = new QLabel(request.message, dialog);
            message->setObjectName(QStringLiteral("exportMessage"));
            message->setWordWrap(true);
            grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
        }
    }
    // Choosing another type gives the name that type's extension, as the default name had.
    const auto types = request.types;
    // `filters` and `types` share one order, so the position of the chosen filter is the index of
    // its type. Both are captured as copies because `request` is only borrowed for this call.
    QObject::connect(dialog, &QFileDialog::filterSelected, dialog, [dialog, filters, types](const QString& filter) {
        const qsizetype index = filters.indexOf(filter);
        if (index < 0) return;
        const QString extension = QString::fromStdString(types[static_cast<std::size_t>(index)].extension);
        dialog->setDefaultSuffix(extension);
        // The name field is found by the object name Qt gives it; if it is not found, only the
        // default suffix changes.
        if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            name->setText(withExtension(name->text(), extension));
    });
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [dialog, filters, chosen = std::move(chosen)](int result) {
                         if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return;
                         // A filter that is not in the list gives -1, which is raised to 0, so the
                         // caller gets a valid index into its types.
                         const qsizetype index = std::max<qsizetype>(0, filters.indexOf(dialog->selectedNameFilter()));
                         chosen(fs::path(dialog->selectedFiles().front().toStdString()),
                                static_cast<std::size_t>(index));
                     });
    present(dialog);
}

void DialogPanelPresenter::showExportDone(const QString& informative, std::function<void()> showInFolder) {
    QWidget* window = presentingWindow();
    // The notice is dropped when no window is visible, and `showInFolder` is then never called.
    if (!window) return;
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Export done"),
                                QStringLiteral("Export done"), QMessageBox::NoButton, window);
    box->setObjectName(QStringLiteral("exportDone"));
    box->setInformativeText(informative);
    QPushButton* show = box->addButton(QStringLiteral("Show in Folder"), QMessageBox::ActionRole);
    QPushButton* ok = box->addButton(QMessageBox::Ok);
    // Return confirms with OK, so the folder opens only when its button is chosen.
    box->setDefaultButton(ok);
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [show, showInFolder = std::move(showInFolder)](QAbstractButton* button) {
                         // Either button closes the box; the pointer comparison tells which one it
                         // was.
                         if (button == show && showInFolder) showInFolder();
                     });
    present(box);
}

DialogPanelPresenter& DialogPanelPresenter::standard() {
    static DialogPanelPresenter presenter;
    return presenter;
}

}  // namespace velnor::app
