#pragma once
#include <QWidget>

#include <memory>
#include <string>

#include "app/pipeline/InstalledTools.hpp"

class QFormLayout;

namespace velnor::app {

class ToolSettings;

/// The Tools pane: where each outside program was found and in what state it
/// is: the RC-Astro products' activation, the free programs' versions, their
/// licence terms, and the offers to download, update or review terms. It
/// changes nothing itself but through `ToolSettings` and the newest versions
/// of its downloads. Showing it probes again; the feed of newest versions is
/// asked once per settings model.
class ToolsSettingsPane : public QWidget {
    Q_OBJECT
public:
    /// The RC-Astro maker's site as shown and as linked.
    static constexpr const char* rcAstroSite = "rc-astro.com";
    static constexpr const char* rcAstroURL = "https://www.rc-astro.com/";

    explicit ToolsSettingsPane(ToolSettings& tools, QWidget* parent = nullptr);
    ~ToolsSettingsPane() override;

    /// Opens a link; only https addresses are opened.
    static bool openLink(const QString& address);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void fetchLatest();
    void addRcAstro(const InstalledTools& installed);
    void addFreeTool(StarNetTool tool, const InstalledTools::FreeTool& free, bool spaced);

    ToolSettings& tools_;
    QFormLayout* form_ = nullptr;
    std::shared_ptr<bool> alive_;
};

}  // namespace velnor::app
