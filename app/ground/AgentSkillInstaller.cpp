/*
 * Copies a bundled skill folder into the "skills" folder of agents found under the home folder,
 * and later renews or removes it. An install builds the whole copy under a hidden staging name,
 * renames it into place, and then records a digest of what was installed. The launch renewal
 * compares that record with the files on disk and replaces only copies that still match it, so
 * edited ones are kept. Work below an agent's folder mostly goes through open folder descriptors
 * and refuses symbolic links, so a path that changes midway does not redirect a copy or a removal.
 */
#include "app/ground/AgentSkillInstaller.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

#include "core/tools/StarNetLicense.hpp"
#include "core/util/AtomicFile.hpp"
#include "core/util/Paths.hpp"
#include "core/util/Uuid.hpp"

namespace fs = std::filesystem;

namespace velnor::app {

namespace {

// Owns one file descriptor and closes it on destruction, which also covers the many exits by
// exception here. A negative value means it holds none, so a failed open can be stored directly
// and tested.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        // The descriptor held before goes to the other object and is closed when that one is
        // destroyed.
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Takes the error code as a value, because later calls may overwrite errno before the message is
// built.
[[noreturn]] void fail(int code, const std::string& action, const fs::path& path) {
    throw AgentSkillInstaller::FileError(code, action + " " + path.string() + ": " + std::strerror(code) + ".");
}

[[noreturn]] void refuseLink(const fs::path& path) {
    throw AgentSkillInstaller::FileError(ELOOP, path.string() + " is a symbolic link, so Velnor leaves it alone.");
}

// The open fails when the last path component is a symbolic link or is not a folder; links higher
// up in a path are still followed.
constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// The names in a folder, "." and ".." left out.
std::vector<std::string> entries(int dirFd, const fs::path& where) {
    // The directory stream takes over the descriptor it is given and closes it at the end, so it
    // gets a duplicate and the caller's stays open. Both share one read position, which is why the
    // stream is rewound before reading.
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) fail(errno, "Cannot read", where);
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        const int code = errno;
        ::close(copy);
        fail(code, "Cannot read", where);
    }
    ::rewinddir(dir);
    // All names are gathered before any is returned, so callers can delete entries without
    // disturbing a listing in progress.
    std::vector<std::string> names;
    // A null from readdir means either the end or an error, and only errno tells them apart. It is
    // cleared before each call, since the work on a name may also set it.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    // Saved before the stream is closed, which could change errno.
    const int code = errno;
    ::closedir(dir);
    if (code != 0) fail(code, "Cannot read", where);
    return names;
}

/// Removes `name` in `parentFd`, a folder with everything in it; a link is
/// removed itself, never what it points to.
void removeTree(int parentFd, const std::string& name, const fs::path& where) {
    struct stat info {};
    if (::fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, "Cannot remove", where);
    if (S_ISDIR(info.st_mode)) {
        Fd folder(::openat(parentFd, name.c_str(), directoryFlags));
        if (!folder) fail(errno, "Cannot remove", where);
        // A folder must be empty before it can be removed, so its entries go first, depth first.
        // Any failure throws and leaves the rest of the tree where it is.
        for (const std::string& entry : entries(folder.get(), where)) removeTree(folder.get(), entry, where / entry);
        if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) fail(errno, "Cannot remove", where);
    } else if (::unlinkat(parentFd, name.c_str(), 0) != 0) {
        fail(errno, "Cannot remove", where);
    }
}

void copyFile(int fromFd, int toFd, const fs::path& where) {
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(fromFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno, "Cannot copy", where);
        if (n == 0) break;
        ssize_t written = 0;
        // A write may take fewer bytes than offered: of 65536 bytes read, a first write of 40000
        // leaves 25536 for the next round, starting at offset 40000.
        while (written < n) {
            const ssize_t w = ::write(toFd, buffer + written, static_cast<std::size_t>(n - written));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) fail(errno, "Cannot copy", where);
            written += w;
        }
    }
    // Asks for the data to reach the disk before the caller renames the tree into place, and
    // reports write errors that show up only then.
    if (::fsync(toFd) != 0) fail(errno, "Cannot copy", where);
}

/// Copies the folders and regular files of `fromFd` into the empty folder
/// `toFd`; links and other items are not copied.
void copyTree(int fromFd, int toFd, const fs::path& from, const fs::path& to) {
    for (const std::string& name : entries(fromFd, from)) {
        struct stat info {};
        if (::fstatat(fromFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, "Cannot copy", from / name);
        if (S_ISDIR(info.st_mode)) {
            Fd source(::openat(fromFd, name.c_str(), directoryFlags));
            if (!source) fail(errno, "Cannot copy", from / name);
            // Owner access is added so that the new folder can be opened and filled even when the
            // source is read-only: 0555 is requested as 0755, before the umask applies.
            if (::mkdirat(toFd, name.c_str(), (info.st_mode & 07777) | S_IRWXU) != 0)
                fail(errno, "Cannot create", to / name);
            Fd target(::openat(toFd, name.c_str(), directoryFlags));
            if (!target) fail(errno, "Cannot create", to / name);
            copyTree(source.get(), target.get(), from / name, to / name);
        } else if (S_ISREG(info.st_mode)) {
            // Without O_NONBLOCK the open could hang if the name became a pipe after the check
            // above.
            Fd source(::openat(fromFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!source) fail(errno, "Cannot copy", from / name);
            // O_EXCL makes an existing item an error instead of overwriting it. The owner can
            // always read and write the requested mode, so 0444 becomes 0644.
            Fd target(::openat(toFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               (info.st_mode & 0777) | S_IRUSR | S_IWUSR));
            if (!target) fail(errno, "Cannot create", to / name);
            copyFile(source.get(), target.get(), to / name);
        }
    }
}

// Collects file bytes keyed by path below the root, such as "/docs/a.md" when the first prefix is
// empty. Unlike the copying functions it does not throw on file errors: what cannot be read is
// left out, and so are links and other special items. Empty folders leave no trace either, so two
// trees that differ only in those compare as equal.
void readTree(int dirFd, const std::string& prefix, AgentSkillInstaller::Contents& out) {
    std::vector<std::string> names;
    try {
        names = entries(dirFd, prefix);
    } catch (const AgentSkillInstaller::FileError&) {
        return;
    }
    for (const std::string& name : names) {
        struct stat info {};
        if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string key = prefix + "/" + name;
        if (S_ISDIR(info.st_mode)) {
            Fd folder(::openat(dirFd, name.c_str(), directoryFlags));
            if (folder) readTree(folder.get(), key, out);
        } else if (S_ISREG(info.st_mode)) {
            Fd file(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat opened {};
            // Checked again on the open descriptor, because the name may have come to mean another
            // item since it was examined.
            if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
            std::string bytes;
            char buffer[1 << 16];
            bool failed = false;
            while (true) {
                const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) failed = true;
                if (n <= 0) break;
                bytes.append(buffer, static_cast<std::size_t>(n));
            }
            // A file whose read broke off is omitted whole, so a truncated text is not taken for
            // its contents.
            if (!failed) out[key] = std::move(bytes);
        }
    }
}

/// Opens the agent's "skills" folder without following a link at it;
/// `create` makes it (with the folders above) when missing.
Fd openSkills(const fs::path& agentFolder, const fs::path& skills, bool create) {
    if (create) {
        std::error_code error;
        fs::create_directories(agentFolder, error);
        if (error) fail(error.value(), "Cannot create", agentFolder);
    }
    // Opened without O_NOFOLLOW, so the agent's own folder may be a symbolic link; the refusal
    // starts at "skills" below it.
    Fd agent(::open(agentFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!agent) fail(errno, create ? "Cannot create" : "Cannot remove", create ? agentFolder : skills / "velnor-agent");
    // An existing "skills" folder is the normal case when other skills are present, so EEXIST is
    // accepted and the checks below decide whether the item is usable.
    if (create && ::mkdirat(agent.get(), "skills", 0755) != 0 && errno != EEXIST) fail(errno, "Cannot create", skills);
    struct stat info {};
    // This check exists for its clear message. Should a link appear after it, the open below still
    // fails because of its flags.
    if (::fstatat(agent.get(), "skills", &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) refuseLink(skills);
    Fd folder(::openat(agent.get(), "skills", directoryFlags));
    if (!folder) fail(errno, create ? "Cannot create" : "Cannot remove", create ? skills : skills / "velnor-agent");
    return folder;
}

/// What lies at `name` in `dirFd`: none when nothing does; a link is refused.
std::optional<struct stat> itemAt(int dirFd, const char* name, const fs::path& where) {
    struct stat info {};
    if (::fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only a missing item counts as nothing there; any other error throws, so an unreadable
        // item is not mistaken for a free name.
        if (errno == ENOENT) return std::nullopt;
        fail(errno, "Cannot read", where);
    }
    if (S_ISLNK(info.st_mode)) refuseLink(where);
    return info;
}

// Returns the recorded digest without trailing newlines and spaces, or an empty text when the
// record is missing, a link, empty or unreadable. The caller treats empty as having no record.
std::string readRecord(int skillsFd) {
    Fd file(::openat(skillsFd, AgentSkillInstaller::recordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return {};
    char buffer[256];
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n <= 0) return {};
    std::string text(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

const std::vector<AgentSkillInstaller::Agent>& AgentSkillInstaller::knownAgents() {
    static const std::vector<Agent> agents = {
        {"Claude Code", ".claude"},
        {"Codex", ".codex"},
        {"Other agents", ".agents"},
    };
    return agents;
}

AgentSkillInstaller::AgentSkillInstaller(std::optional<fs::path> source, fs::path home)
    : source_(std::move(source)), home_(std::move(home)) {}

// Finds the skill folder shipped with the program; the first candidate that is a folder wins. For
// a program in /opt/app/bin, /opt/app/bin/share is tried first and /opt/app/share second, then the
// folder beside the user's data folder, then the system data folders. When the program's own path
// cannot be read, the first two are skipped.
std::optional<fs::path> AgentSkillInstaller::bundledSource() {
    const fs::path relative = fs::path("velnor") / "skills" / skillName;
    std::vector<fs::path> candidates;
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        candidates.push_back(program.parent_path() / "share" / relative);
        candidates.push_back(program.parent_path().parent_path() / "share" / relative);
    }
    candidates.push_back(Paths::dataFolder().parent_path() / relative);
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    // An empty variable counts as unset, and relative entries in the list are passed over below.
    std::string dirs = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
    std::stringstream list(dirs);
    for (std::string dir; std::getline(list, dir, ':');) {
        if (!dir.empty() && fs::path(dir).is_absolute()) candidates.push_back(fs::path(dir) / relative);
    }
    for (const fs::path& candidate : candidates) {
        if (fs::is_directory(candidate, error)) return candidate;
    }
    return std::nullopt;
}

AgentSkillInstaller AgentSkillInstaller::bundled() { return AgentSkillInstaller(bundledSource(), Paths::homeFolder()); }

fs::path AgentSkillInstaller::skillsFolder(const Agent& agent) const { return home_ / agent.folder / "skills"; }

fs::path AgentSkillInstaller::installedSkill(const Agent& agent) const { return skillsFolder(agent) / skillName; }

std::vector<AgentSkillInstaller::Agent> AgentSkillInstaller::detectedAgents() const {
    std::vector<Agent> found;
    for (const Agent& agent : knownAgents()) {
        std::error_code error;
        // An agent counts as present when its folder exists under the home folder. A failed check
        // counts as absent and does not throw.
        if (fs::is_directory(home_ / agent.folder, error)) found.push_back(agent);
    }
    return found;
}

AgentSkillInstaller::Status AgentSkillInstaller::status(const Agent& agent) const {
    std::error_code error;
    // Looks at the item itself, so even a link that points nowhere counts as installed.
    if (!fs::exists(fs::symlink_status(installedSkill(agent), error))) return Status::notInstalled;
    // With no bundled skill there is nothing to compare with, and reporting the copy as current
    // keeps it from being offered for renewal.
    if (!source_) return Status::current;
    // Compares relative paths and file bytes; permissions and times play no part.
    return contents(installedSkill(agent)) == contents(*source_) ? Status::current : Status::outdated;
}

// Installs or replaces the skill for one agent. Until the rename, everything happens under the
// staging name, so a failed copy leaves an installed skill untouched. Throws when there is no
// source or when a step up to and including the rename fails; cleaning up the old copy and writing
// the record may fail silently.
void AgentSkillInstaller::install(const Agent& agent) const {
    if (!source_) throw InstallError();
    const fs::path skills = skillsFolder(agent);
    const fs::path installed = skills / skillName;
    Fd skillsFd = openSkills(home_ / agent.folder, skills, true);
    // Decides which rename is used below, and stops with an error before anything is copied if a
    // symbolic link sits at the skill's name.
    const bool replacing = itemAt(skillsFd.get(), skillName, installed).has_value();

    // Staged inside the same folder so that the final step can be a plain rename instead of a copy
    // across file systems. The random part keeps it apart from the leftovers of an interrupted
    // install.
    const std::string staging = ".velnor-agent-" + Uuid::random();
    if (::mkdirat(skillsFd.get(), staging.c_str(), 0755) != 0) fail(errno, "Cannot create", skills / staging);
    try {
        Fd from(::open(source_->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!from) fail(errno, "Cannot copy", *source_);
        Fd to(::openat(skillsFd.get(), staging.c_str(), directoryFlags));
        if (!to) fail(errno, "Cannot create", skills / staging);
        copyTree(from.get(), to.get(), *source_, skills / staging);
        // Called when the copy is complete but not yet visible under its final name; an exception
        // from it removes the staged copy like any other failure.
        if (beforeSwap) beforeSwap(skills / staging);

        if (replacing) {
            // Swaps the two names in one step, so the skill's name refers to either the old or the
            // new tree at every moment.
            if (::renameat2(skillsFd.get(), staging.c_str(), skillsFd.get(), skillName, RENAME_EXCHANGE) != 0) {
                if (errno != EINVAL && errno != ENOSYS) fail(errno, "Cannot replace", installed);
                // No exchange on this file system: move the old copy aside, put
                // the new one in, and move the old one back when that fails.
                const std::string aside = ".velnor-agent-old-" + Uuid::random();
                if (::renameat(skillsFd.get(), skillName, skillsFd.get(), aside.c_str()) != 0)
                    fail(errno, "Cannot replace", installed);
                if (::renameat(skillsFd.get(), staging.c_str(), skillsFd.get(), skillName) != 0) {
                    // Kept because the rename that puts the old copy back may overwrite errno, and
                    // the first failure is the one to report.
                    const int code = errno;
                    ::renameat(skillsFd.get(), aside.c_str(), skillsFd.get(), skillName);
                    fail(code, "Cannot replace", installed);
                }
                try {
                    removeTree(skillsFd.get(), aside, skills / aside);
                } catch (const FileError&) {
                    // The new skill is in place; the old copy stays under its hidden name.
                }
            }
        } else if (::renameat2(skillsFd.get(), staging.c_str(), skillsFd.get(), skillName, RENAME_NOREPLACE) != 0) {
            // RENAME_NOREPLACE turns an item that appeared since the check into an error. Only a
            // missing kernel or file system feature leads to the plain rename.
            if (errno != EINVAL && errno != ENOSYS) fail(errno, "Cannot move", installed);
            if (::renameat(skillsFd.get(), staging.c_str(), skillsFd.get(), skillName) != 0)
                fail(errno, "Cannot move", installed);
        }
    } catch (...) {
        // A failed cleanup is swallowed so that the original exception is the one the caller
        // receives.
        try {
            removeTree(skillsFd.get(), staging, skills / staging);
        } catch (const FileError&) {
        }
        throw;
    }
    // After an exchange the old tree sits under the staging name.
    struct stat leftover {};
    // After a plain rename the staging name no longer exists and this finds nothing. A failed
    // removal is ignored, since the new skill is already in place.
    if (::fstatat(skillsFd.get(), staging.c_str(), &leftover, AT_SYMLINK_NOFOLLOW) == 0) {
        try {
            removeTree(skillsFd.get(), staging, skills / staging);
        } catch (const FileError&) {
        }
    }
    try {
        // Digests the installed copy instead of the source, because that is what the renewal later
        // compares. It is written after the swap: if the program stops in between, an older record
        // does not match the new files and the renewal skips them.
        AtomicFile::write(skills / recordName, digest(contents(installed)) + "\n");
    } catch (const std::exception&) {
        // Without a record the launch renewal leaves this copy alone; the install itself stands.
    }
}

// Removes the skill whether or not it was edited, and throws when it is not there or is a link.
// The record goes last, and its removal may fail unnoticed because an install can lack one.
void AgentSkillInstaller::uninstall(const Agent& agent) const {
    const fs::path skills = skillsFolder(agent);
    const fs::path installed = skills / skillName;
    Fd skillsFd = openSkills(home_ / agent.folder, skills, false);
    if (!itemAt(skillsFd.get(), skillName, installed)) fail(ENOENT, "Cannot remove", installed);
    removeTree(skillsFd.get(), skillName, installed);
    ::unlinkat(skillsFd.get(), recordName, 0);
}

// Renews outdated copies that nobody has changed since they were installed. An agent whose install
// fails appears in neither list of the report, and one agent's failure does not stop the others.
AgentSkillInstaller::UpdateReport AgentSkillInstaller::updateInstalled() const {
    UpdateReport report;
    if (!source_) return report;
    for (const Agent& agent : detectedAgents()) {
        if (status(agent) != Status::outdated) continue;
        std::string record;
        try {
            const Fd skillsFd = openSkills(home_ / agent.folder, skillsFolder(agent), false);
            record = readRecord(skillsFd.get());
        } catch (const FileError&) {
            continue;
        }
        // A matching record shows that the files are as the install left them. If one file was
        // edited, its digest differs and the copy is reported as skipped, as is a copy without a
        // record.
        if (record.empty() || record != digest(contents(installedSkill(agent)))) {
            report.skipped.push_back(agent);
            continue;
        }
        try {
            install(agent);
            report.renewed.push_back(agent);
        } catch (const std::exception&) {
            // Left as it was; the settings pane shows it as outdated.
        }
    }
    return report;
}

// A folder that cannot be opened gives an empty result, the same as one without files.
AgentSkillInstaller::Contents AgentSkillInstaller::contents(const fs::path& folder) {
    Contents out;
    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root) readTree(root.get(), "", out);
    return out;
}

// Each path and size ends with a zero byte, so the borders between entries count too: "/a" holding
// "xy" and "/ax" holding "y" would both join to "/axy" without them, but give different input
// here.
std::string AgentSkillInstaller::digest(const Contents& contents) {
    std::string all;
    for (const auto& [path, bytes] : contents) {
        all += path;
        all.push_back('\0');
        all += std::to_string(bytes.size());
        all.push_back('\0');
        all += bytes;
    }
    return sha256Hex(all);
}

}  // namespace velnor::app
