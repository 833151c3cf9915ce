#pragma once
#include <QObject>
#include <QWidget>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/ground/AgentSkillInstaller.hpp"

class QVBoxLayout;

namespace velnor::app {

class FolderOpener;

/// The AI Agents pane's model: for each agent found in the home folder,
/// whether the application's skill is installed in its skills folder and
/// whether it matches; install, update and removal on the user's request.
/// GUI thread only; the installer's work runs synchronously.
class AgentSkillSettings : public QObject {
    Q_OBJECT
public:
    struct Row {
        AgentSkillInstaller::Agent agent;
        AgentSkillInstaller::Status status = AgentSkillInstaller::Status::notInstalled;
        /// The agent's skills folder.
        std::filesystem::path folder;
        bool operator==(const Row&) const = default;
    };

    explicit AgentSkillSettings(AgentSkillInstaller installer, QObject* parent = nullptr);

    const AgentSkillInstaller& installer() const { return installer_; }
    const std::vector<Row>& rows() const { return rows_; }
    /// The last failed change, shown until the next change succeeds.
    const std::optional<std::string>& failure() const { return failure_; }

    /// Lists the detected agents with their status again; the failure stays.
    void refresh();
    /// Installs (or updates) the skill for `agent`, then refreshes.
    void install(const AgentSkillInstaller::Agent& agent);
    /// Removes the agent's skill, then refreshes.
    void uninstall(const AgentSkillInstaller::Agent& agent);

Q_SIGNALS:
    void changed();

private:
    template <typename Change>
    void change(Change&& work);

    AgentSkillInstaller installer_;
    std::vector<Row> rows_;
    std::optional<std::string> failure_;
};

/// The AI Agents pane: the skill's explanation, one row per agent with its
/// skills folder, state and buttons, the failure line, and "Show Skill in
/// Folder". Refreshes each time it is shown.
class AgentSkillSettingsView : public QWidget {
    Q_OBJECT
public:
    /// `opener` opens the skill's folder; null uses the desktop's.
    explicit AgentSkillSettingsView(AgentSkillSettings* skill, FolderOpener* opener = nullptr,
                                    QWidget* parent = nullptr);

    AgentSkillSettings* skill() const { return skill_; }

    /// The path with the home folder written as "~".
    static QString abbreviated(const std::filesystem::path& path, const std::filesystem::path& home);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();

    AgentSkillSettings* skill_;
    FolderOpener* opener_;
    QVBoxLayout* content_ = nullptr;
};

}  // namespace velnor::app
