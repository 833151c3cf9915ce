#pragma once
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "app/pipeline/InstalledTools.hpp"
#include "app/settings/LicenseSheet.hpp"
#include "app/ground/AgentSkillInstaller.hpp"
#include "core/util/Settings.hpp"


class QTabWidget;

namespace velnor::app {

class AgentSkillSettings;
class AgentSkillSettingsView;
class FolderOpener;
class GeneralSettingsPane;

class ToolSettings;
class ToolsSettingsPane;
class Updater;

/// The content of the settings window: a 500-px tab view of the General,
/// Tools and AI Agents panes. The pane shown is the setting "settings.tab"
/// ("general", "tools" or "agents"; anything else reads as "general"), read
/// each time the window is shown and written on every change. Each later
/// activation of the window probes the outside tools again. While a licence
/// review is pending it shows the licence sheet, and after it the alert of a
/// newly installed program.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    enum class Tab { general, tools, agents };

    static constexpr const char* tabKey = "settings.tab";
    static constexpr int width = 500;

    /// `opener` opens the skill's folder (null: the desktop's).
    SettingsView(ToolSettings& tools, Updater& updater, AgentSkillInstaller skills, Settings defaults = Settings(),
                 FolderOpener* opener = nullptr, QWidget* parent = nullptr);
    ~SettingsView() override;

    /// "general", "tools", "agents"; unknown text reads as `general`.
    static Tab tabFor(const std::optional<std::string>& stored);
    static const char* rawValue(Tab tab);

    Tab tab() const;
    QTabWidget* tabs() const { return tabs_; }
    GeneralSettingsPane* general() const { return general_; }
    ToolsSettingsPane* toolsPane() const { return toolsPane_; }
    AgentSkillSettingsView* agentsPane() const { return agentsPane_; }
    AgentSkillSettings* skills() const { return skills_; }
    /// The licence sheet while one is up.
    LicenseSheet* licenseSheet() const { return sheet_; }
    /// The installed-program alert while one is up.
    QMessageBox* installedAlertBox() const { return alert_; }

    /// The alert for a newly installed program: "<name> is installed", with
    /// "Apply" and "OK" when it offers turning the program on, else the
    /// default button only.
    static QMessageBox* makeInstalledAlert(const InstalledToolAlert& alert, QWidget* parent);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void readTab();
    void reviewChanged();
    void installedAlertChanged();

    ToolSettings& tools_;
    Settings defaults_;
    QTabWidget* tabs_ = nullptr;
    GeneralSettingsPane* general_ = nullptr;
    ToolsSettingsPane* toolsPane_ = nullptr;
    AgentSkillSettings* skills_ = nullptr;
    AgentSkillSettingsView* agentsPane_ = nullptr;
    QPointer<LicenseSheet> sheet_;
    QPointer<QMessageBox> alert_;
    QPointer<QWidget> watchedWindow_;
    bool activatedOnce_ = false;
    bool readingTab_ = false;
};

class AppModel;

/// The settings window: one top-level window holding the settings content,
/// with the window's own outside-tool settings over the application's model.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    SettingsWindow(AppModel& model, Updater& updater, QWidget* parent = nullptr);
    SettingsView* view() const { return view_; }

    /// Shows the one settings window (a window of `owner`), making it on
    /// first use, and brings it forward.
    static SettingsWindow* open(AppModel& model, Updater& updater, QWidget* owner);

private:
    ToolSettings* tools_ = nullptr;
    SettingsView* view_ = nullptr;
};

}  // namespace velnor::app
