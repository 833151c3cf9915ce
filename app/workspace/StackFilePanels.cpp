// The file dialogs of the stacking workspace: frames to add, and the place of
// the project package.
#include "app/workspace/StackFilePanels.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <cctype>

#include "app/stacking/StackModel.hpp"
#include "core/project/ProjectPackage.hpp"

namespace velnor::app {

namespace fs = std::filesystem;

namespace {

fs::path toPath(const QString& text) { return fs::path(text.toStdString()); }

QString toQString(const fs::path& path) { return QString::fromStdString(path.string()); }

/// Frames and folders, several at once: a choice that names existing files or
/// folders is taken as it is instead of entering the folder.
class AddFramesDialog final : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    void accept() override {
        const QStringList chosen = selectedFiles();
        const bool allExist = !chosen.isEmpty() && std::all_of(chosen.begin(), chosen.end(), [](const QString& path) {
            return QFileInfo::exists(path);
        });
        if (allExist && chosen != QStringList{directory().absolutePath()}) {
            QDialog::accept();
            return;
        }
        QFileDialog::accept();
    }
};

/// The place of a project package: an existing package folder is chosen as a
/// whole, not entered.
class OutputDialog final : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    void accept() override {
        const QStringList chosen = selectedFiles();
        if (!chosen.isEmpty() && ProjectPackage::isPackage(toPath(chosen.front())) &&
            QFileInfo(chosen.front()).isDir()) {
            QDialog::accept();
            return;
        }
        QFileDialog::accept();
    }
};

std::string lowerPlural(FrameKind kind) {
    switch (kind) {
        case FrameKind::light: return "lights";
        case FrameKind::dark: return "darks";
        case FrameKind::flat: return "flats";
        case FrameKind::bias: return "biases";
    }
    return "lights";
}

}  // namespace

namespace {

/// The window a dialog belongs to: the active window, else the main window, else none.
QWidget* panelParent(QWidget* mainWindow) {
    QWidget* window = QApplication::activeWindow();
    if (window && window->isVisible()) return window;
    return mainWindow && mainWindow->isVisible() ? mainWindow : nullptr;
}

/// Shows `dialog` and passes what was chosen to `completion` while `stack` lives.
QFileDialog* presentPanel(StackModel& stack, QFileDialog* dialog,
                          std::function<void(const QStringList&)> completion) {
    dialog->setAttribute(Qt::WA_DeleteOnClose, true);
    QPointer<StackModel> model(&stack);
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [model, dialog, completion = std::move(completion)](int result) {
                         if (result != QDialog::Accepted || !model) return;
                         completion(dialog->selectedFiles());
                     });
    // A sheet-like dialog on a window; with no window at all, modal to the application.
    dialog->setWindowModality(dialog->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->show();
    return dialog;
}

}  // namespace

QFileDialog* presentAddFramesPanel(StackModel& model, std::optional<FrameKind> kind, QWidget* mainWindow) {
    auto* dialog = new AddFramesDialog(panelParent(mainWindow));
    // The dialog's own widgets, so that folders and files can be chosen together.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    const std::string message =
        kind ? "Choose " + lowerPlural(*kind) + " frames or a folder of them" : "Choose light frames or folders of frames";
    dialog->setWindowTitle(QString::fromStdString(message));
    // Beside the night's folders; on an empty list, the folder the last add
    // was chosen in, this launch or an earlier one.
    if (!model.frames().empty())
        dialog->setDirectory(toQString(model.frames().front().url.parent_path().parent_path()));
    else if (const auto folder = model.framesFolder())
        dialog->setDirectory(toQString(*folder));
    QPointer<StackModel> self(&model);
    // The folder the chosen files and folders stand in, which is where the
    // dialog was unless a full path was typed.
    QObject::connect(dialog, &QDialog::accepted, dialog, [self, dialog] {
        const QStringList chosen = dialog->selectedFiles();
        if (!self || chosen.isEmpty()) return;
        self->setFramesFolder(toPath(QFileInfo(chosen.front()).absolutePath()));
    });
    return presentPanel(model, dialog, [self, kind](const QStringList& chosen) {
        std::vector<fs::path> urls;
        for (const auto& path : chosen) urls.push_back(toPath(path));
        if (self) self->add(urls, kind);
    });
}

namespace {

/// The save dialog for a project package's place, starting from `current` when there is one.
QFileDialog* projectPlaceDialog(QWidget* parent, const QString& title, const std::optional<fs::path>& current) {
    auto* dialog = new OutputDialog(parent);
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setWindowTitle(title);
    const QString extension = QString::fromUtf8(ProjectPackage::pathExtension.data(),
                                                static_cast<qsizetype>(ProjectPackage::pathExtension.size()));
    dialog->setNameFilter(QStringLiteral("Velnor project (*.") + extension + QStringLiteral(")"));
    if (current) {
        dialog->setDirectory(toQString(current->parent_path()));
        dialog->selectFile(QString::fromStdString(current->filename().string()));
    } else {
        dialog->selectFile(QStringLiteral("project.") + extension);
    }
    return dialog;
}

/// The chosen place as a package: the package extension added when it lacks it.
fs::path chosenPackage(const QString& chosen) {
    fs::path location = toPath(chosen);
    if (!ProjectPackage::isPackage(location)) location += "." + std::string(ProjectPackage::pathExtension);
    return location;
}

}  // namespace

QFileDialog* presentOutputPanel(StackModel& model, QWidget* mainWindow) {
    QFileDialog* dialog =
        projectPlaceDialog(panelParent(mainWindow), QStringLiteral("Where to keep the project"), model.outputURL());
    QPointer<StackModel> self(&model);
    return presentPanel(model, dialog, [self](const QStringList& chosen) {
        if (!self || chosen.isEmpty()) return;
        // A place that cannot be written is refused now, not after the stack.
        self->acceptOutput(chosenPackage(chosen.front()));
    });
}

QFileDialog* presentKeptMasterPanel(StackModel& model, QWidget* mainWindow) {
    const auto& keptMaster = model.keptMaster();
    if (!keptMaster || model.phase().isRunning()) return nullptr;
    // The failed place's folder may be gone (an unplugged drive): the dialog then starts at its own choice.
    // The master went to <package>/masters/vN.tiff.
    const std::optional<fs::path> failed = keptMaster->plan.outputURL.parent_path().parent_path();
    QFileDialog* dialog =
        projectPlaceDialog(panelParent(mainWindow), QStringLiteral("Choose another place for the project"), failed);
    QPointer<StackModel> self(&model);
    return presentPanel(model, dialog, [self](const QStringList& chosen) {
        if (!self || chosen.isEmpty()) return;
        self->writeKeptMaster(chosenPackage(chosen.front()));
    });
}

}  // namespace velnor::app
