/*
 * Supplies a presenter whose dialogs do nothing, so a model can call its presenter without first
 * checking for one.
 */
#include "app/model/PanelPresenter.hpp"

namespace velnor::app {

namespace {

class NoPanels final : public PanelPresenter {
public:
    void chooseFile(const OpenPanelRequest&, std::function<void(std::filesystem::path)>) override {}
    void chooseSaveFile(const SavePanelRequest&, std::function<void(std::filesystem::path, std::size_t)>) override {}
    void showExportDone(const QString&, std::function<void()>) override {}
};

}  // namespace

PanelPresenter& PanelPresenter::none() {
    // Built on the first call and shared by later callers.
    static NoPanels presenter;
    return presenter;
}

}  // namespace velnor::app
