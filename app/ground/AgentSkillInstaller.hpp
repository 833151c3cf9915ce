#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velnor::app {

/// Keeps the application's agent skill (the folder "velnor-agent") in the
/// skills folders of the AI agents found in the home folder: tells whether
/// each copy is missing, current or outdated, installs, removes, and renews
/// outdated copies at launch. Works on the file system only and keeps no state.
///
/// Every write stays inside an agent's "skills" folder. An install copies the
/// skill into a staging folder beside the installed one and swaps the two in
/// one step, so the installed skill is always one whole tree; a failed install
/// removes its staging copy. No symbolic link is followed: links inside the
/// skill are not copied, a link at "skills" or "velnor-agent" is refused, and
/// removal never goes through a link. Beside the installed skill a record
/// (".velnor-agent.installed") holds the SHA-256 of the tree that was
/// installed, so the launch renewal replaces only copies nobody edited.
class AgentSkillInstaller {
public:
    struct Agent {
        /// Shown to the user.
        std::string name;
        /// The agent's settings folder, relative to the home folder.
        std::string folder;
        bool operator==(const Agent&) const = default;
    };

    enum class Status { notInstalled, current, outdated };

    /// An install without a skill in the application.
    class InstallError : public std::runtime_error {
    public:
        InstallError() : std::runtime_error("This build of Velnor has no agent skill inside.") {}
    };

    /// A file-system failure, described in one sentence with its path.
    class FileError : public std::runtime_error {
    public:
        FileError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
        int code() const { return code_; }

    private:
        int code_;
    };

    /// Relative path (starting with "/") to the bytes of each regular file.
    using Contents = std::map<std::string, std::string>;

    /// What the launch renewal did.
    struct UpdateReport {
        /// Outdated copies replaced by the application's skill.
        std::vector<Agent> renewed;
        /// Outdated copies left alone because they differ from what was installed.
        std::vector<Agent> skipped;
    };

    static constexpr const char* skillName = "velnor-agent";
    static constexpr const char* recordName = ".velnor-agent.installed";

    /// "Claude Code" (".claude"), "Codex" (".codex"), "Other agents" (".agents").
    static const std::vector<Agent>& knownAgents();

    AgentSkillInstaller(std::optional<std::filesystem::path> source, std::filesystem::path home);

    /// The application's skill and the user's home folder, worked out anew.
    static AgentSkillInstaller bundled();
    /// "share/velnor/skills/velnor-agent" beside the program (or one folder
    /// up), else in `$XDG_DATA_HOME`, then in `$XDG_DATA_DIRS`; none when no
    /// such folder exists.
    static std::optional<std::filesystem::path> bundledSource();

    const std::optional<std::filesystem::path>& source() const { return source_; }
    const std::filesystem::path& home() const { return home_; }

    /// `home` / folder / "skills".
    std::filesystem::path skillsFolder(const Agent& agent) const;
    /// The skills folder / "velnor-agent".
    std::filesystem::path installedSkill(const Agent& agent) const;

    /// The known agents, in table order, whose folder in `home` is a folder.
    std::vector<Agent> detectedAgents() const;
    /// `notInstalled` when nothing is at the installed path; `current` without
    /// a source or when both trees hold the same files; else `outdated`.
    Status status(const Agent& agent) const;
    /// Puts a fresh copy of the skill in place of the agent's installed one.
    /// Throws `InstallError` without a source, `FileError` on a failure.
    void install(const Agent& agent) const;
    /// Removes the agent's installed skill; throws `FileError`, also when there is none.
    void uninstall(const Agent& agent) const;
    /// Renews every detected agent's outdated copy that still is what was
    /// installed; failures are dropped.
    UpdateReport updateInstalled() const;

    /// The regular files under `folder` (hidden ones too; links and other
    /// items skipped, never followed); empty when it cannot be read.
    static Contents contents(const std::filesystem::path& folder);
    /// SHA-256 of a tree's paths and bytes, as 64 lower-case hexadecimal digits.
    static std::string digest(const Contents& contents);

    /// Test seam: runs after the staging copy is made, before the swap; a
    /// throw fails the install there.
    std::function<void(const std::filesystem::path& staging)> beforeSwap;

private:
    std::optional<std::filesystem::path> source_;
    std::filesystem::path home_;
};

}  // namespace velnor::app
