#pragma once
#include <QString>

#include <cstddef>
#include <filesystem>
#include <functional>

#include "app/model/PanelPresenter.hpp"

namespace velnor::app {

/// The window model's dialogs as non-native Qt dialogs: window-modal on the
/// application's active (else visible main) window, application-modal without
/// one. The window gives the one `standard` presenter to its model.
class DialogPanelPresenter final : public PanelPresenter {
public:
    void chooseFile(const OpenPanelRequest& request, std::function<void(std::filesystem::path)> chosen) override;
    void chooseSaveFile(const SavePanelRequest& request,
                        std::function<void(std::filesystem::path, std::size_t)> chosen) override;
    void showExportDone(const QString& informative, std::function<void()> showInFolder) override;

    /// The presenter the window gives its model; it lives as long as the program.
    static DialogPanelPresenter& standard();
};

}  // namespace velnor::app
