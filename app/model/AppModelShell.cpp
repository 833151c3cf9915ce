/*
 * Covers the window model's edges: choosing a file to open, judging whether an export can be
 * offered, and the steps taken at termination. The open panel answers through a callback that
 * leads into open.
 */
#include <QPointer>

#include "app/model/AppModel.hpp"
#include "app/stacking/StackModel.hpp"
#include "core/project/ProjectPackage.hpp"

namespace fs = std::filesystem;

namespace velnor::app {

void AppModel::presentOpenPanel() {
    OpenPanelRequest request;
    request.message = QStringLiteral("Choose a project or a stacked master TIFF");
    request.nameFilters = {QStringLiteral("Projects and masters (*.velnor project.json *.tif *.tiff *.TIF *.TIFF)")};
    request.packagesAsFiles = true;
    // The panel's answer may come after the model is gone, so the callback holds a guarded pointer
    // and drops the choice then.
    QPointer<AppModel> self(this);
    panels->chooseFile(request, [self](fs::path chosen) {
        if (!self) return;
        // A package's project file stands for the package.
        if (chosen.filename() == "project.json" && ProjectPackage::isPackage(chosen.parent_path()))
            chosen = chosen.parent_path();
        self->open(chosen);
    });
}

bool AppModel::exportAvailable() const {
    // Only a landed development gives a picture to export.
    return phase_.kind == Phase::Kind::ready && landedChainRecipe_ && !cropSession_ && !skyMaskSession_;
}

std::optional<std::string> AppModel::saveForTermination() {
    // Cancelled first so that the waiting autosave cannot fire after the save made here.
    autosaveTask_.cancel();
    return autosaveIfDirty();
}

void AppModel::stopWorkForTermination() {
    cancelAllWork();
    if (auto* job = stack_->jobTask()) job->cancel();
}

}  // namespace velnor::app
