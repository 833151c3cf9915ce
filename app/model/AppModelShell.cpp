#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>

#include "app/model/AppModel.hpp"
#include "app/stacking/StackModel.hpp"
#include "core/project/ProjectPackage.hpp"

namespace fs = std::filesystem;

namespace velnor::app {

namespace {

/// A project package folder is chosen as a whole, not entered; choosing its
/// project.json chooses the package.
class OpenDialog final : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    void accept() override {
        const QStringList chosen = selectedFiles();
        if (!chosen.isEmpty()) {
            const fs::path path(chosen.front().toStdString());
            if (QFileInfo(chosen.front()).isDir() && ProjectPackage::isPackage(path)) {
                QDialog::accept();
                return;
            }
        }
        QFileDialog::accept();
    }
};

}  // namespace

void AppModel::presentOpenPanel() {
    QWidget* window = QApplication::activeWindow();
    auto* dialog = new OpenDialog(window && window->isVisible() ? window : nullptr);
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setWindowTitle(QStringLiteral("Choose a project or a stacked master TIFF"));
    dialog->setNameFilters({QStringLiteral("Projects and masters (*.velnor project.json *.tif *.tiff *.TIF *.TIFF)")});
    dialog->setAttribute(Qt::WA_DeleteOnClose, true);
    dialog->setWindowModality(dialog->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    QPointer<AppModel> self(this);
    connect(dialog, &QDialog::finished, dialog, [self, dialog](int result) {
        if (result != QDialog::Accepted || !self || dialog->selectedFiles().isEmpty()) return;
        fs::path chosen(dialog->selectedFiles().front().toStdString());
        if (chosen.filename() == "project.json" && ProjectPackage::isPackage(chosen.parent_path()))
            chosen = chosen.parent_path();
        self->open(chosen);
    });
    dialog->show();
}

bool AppModel::exportAvailable() const {
    return phase_.kind == Phase::Kind::ready && !cropSession_ && !skyMaskSession_;
}

std::optional<std::string> AppModel::prepareForTermination() {
    autosaveTask_.cancel();
    std::optional<std::string> error = autosaveIfDirty();
    cancelAllWork();
    if (auto* job = stack_->jobTask()) job->cancel();
    return error;
}

}  // namespace velnor::app
