/*
 * Checks how a skill folder is copied into the home folders of agents, brought up to date and
 * removed again. Each test gets its own temporary tree with a fake home and a small source skill,
 * drives the installer, and judges it by what is then on disk. Status comes from comparing an
 * installed copy with the source, while a digest record beside the copy notes what was installed.
 * The later tests guard what must survive: user edits, link targets, an earlier copy when an
 * install fails, and files outside the skills folders.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "app/ground/AgentSkillInstaller.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using velnor::app::AgentSkillInstaller;
using velnor::test::readFile;
using velnor::test::writeFile;
using Agent = AgentSkillInstaller::Agent;
using Status = AgentSkillInstaller::Status;

namespace {

// The second value is the agent's folder directly under home, which installed() joins with
// "skills". The three stand in the same order that knownAgents() is expected to return.
const Agent claude{"Claude Code", ".claude"};
const Agent codex{"Codex", ".codex"};
const Agent others{"Other agents", ".agents"};

// Names may hold folders, as in "scripts/render.sh", so the parent folders are made before each
// write. Files already under the root but not named in the map stay as they are.
void writeTree(const fs::path& root, const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) {
        fs::create_directories((root / name).parent_path());
        writeFile(root / name, bytes);
    }
}

/// Every item under `root` (relative path, with "/" after folders and "@" before link targets).
std::set<std::string> listing(const fs::path& root) {
    std::set<std::string> items;
    // The iterator does not follow links to folders by default, so a link gives one entry and
    // nothing from behind it is listed.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(root).string();
        // The link test has to come first: is_directory() follows links, so a link to a folder
        // would otherwise be listed as a real folder. File entries carry their bytes, so comparing
        // two listings compares contents as well as names.
        if (it->is_symlink()) items.insert(name + "@" + fs::read_symlink(it->path()).string());
        else if (it->is_directory()) items.insert(name + "/");
        else items.insert(name + " " + readFile(it->path()));
    }
    return items;
}

// Members are initialised in the order they are declared, so dir must stay above home and source,
// which are built from it. The source lies outside home, as an installed application's own data
// would.
class AgentSkillInstallerTest : public ::testing::Test {
protected:
    velnor::test::TempDir dir{"velnor-skill"};
    fs::path home = dir / "home";
    fs::path source = dir / "app/share/velnor/skills/velnor-agent";
    // A plain file, one in a subfolder and a hidden one, so that a copy or comparison that misses
    // nested or hidden files shows up.
    const std::map<std::string, std::string> skill{
        {"SKILL.md", "# skill\n"}, {"scripts/render.sh", "#!/bin/sh\n"}, {".hidden", "h"}};

    // Makes home and the source skill but no agent folder. Tests that need an agent to be detected
    // create its folder themselves.
    void SetUp() override {
        fs::create_directories(home);
        writeTree(source, skill);
    }
    // Builds a new installer for each call, so the tests carry no object state from one step to
    // the next, and a changed source is seen at once.
    AgentSkillInstaller installer() const { return AgentSkillInstaller(source, home); }
    fs::path installed(const Agent& agent) const { return home / agent.folder / "skills" / "velnor-agent"; }
};

}  // namespace

// A plain file named .agents does not count as an agent. The folders are made in the reverse of
// the table's order, so the last detection shows that creation order has no effect.
TEST_F(AgentSkillInstallerTest, DetectsOnlyAgentFoldersInTableOrder) {
    EXPECT_TRUE(installer().detectedAgents().empty());
    fs::create_directories(home / ".codex");
    writeFile(home / ".agents", "not a folder");
    EXPECT_EQ(installer().detectedAgents(), std::vector<Agent>{codex});
    fs::create_directories(home / ".claude");
    EXPECT_EQ(installer().detectedAgents(), (std::vector<Agent>{claude, codex}));
    EXPECT_EQ(AgentSkillInstaller::knownAgents(), (std::vector<Agent>{claude, codex, others}));
}

TEST_F(AgentSkillInstallerTest, InstallCreatesTheFoldersAndReplacesAnOldCopyWhole) {
    const auto skills = home / ".claude" / "skills";
    // Not even the agent's own folder exists yet. That reads as not installed rather than as an
    // error, and install() has to create the whole path.
    EXPECT_EQ(installer().status(claude), Status::notInstalled);
    installer().install(claude);
    EXPECT_EQ(AgentSkillInstaller::contents(installed(claude)), AgentSkillInstaller::contents(source));
    EXPECT_EQ(AgentSkillInstaller::contents(installed(claude)).size(), 3u);
    EXPECT_TRUE(fs::is_regular_file(installed(claude) / "scripts/render.sh"));
    EXPECT_EQ(installer().status(claude), Status::current);
    // The record lies beside the copy, not inside it, so it takes no part in the comparison with
    // the source. It holds the digest of the source's contents and a newline.
    EXPECT_EQ(readFile(skills / ".velnor-agent.installed"),
              AgentSkillInstaller::digest(AgentSkillInstaller::contents(source)) + "\n");

    // An older copy with a file the new skill no longer has.
    fs::remove_all(installed(claude));
    // The record of the first install is still there and still matches the source, yet the status
    // must be outdated, because the files themselves decide.
    writeTree(installed(claude), {{"SKILL.md", "# old\n"}, {"old/gone.txt", "x"}});
    EXPECT_EQ(installer().status(claude), Status::outdated);
    installer().install(claude);
    // The listing also shows folders, so this fails if old/gone.txt goes but its empty folder
    // stays behind.
    EXPECT_EQ(listing(installed(claude)), listing(source));
    EXPECT_EQ(listing(skills), (std::set<std::string>{
                                   "velnor-agent/", "velnor-agent/SKILL.md # skill\n", "velnor-agent/.hidden h",
                                   "velnor-agent/scripts/", "velnor-agent/scripts/render.sh #!/bin/sh\n",
                                   ".velnor-agent.installed " +
                                       AgentSkillInstaller::digest(AgentSkillInstaller::contents(source)) + "\n"}))
        << "no staging copy is left";
}

// The copies in the table are written by hand and have no record beside them, so status must work
// from the files alone. Only regular files count: an empty extra folder or a link leaves the copy
// current, while an extra file makes it outdated even when it is empty.
TEST_F(AgentSkillInstallerTest, StatusComparesEveryRegularFileAndIgnoresLinks) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> change;
        Status status;
    } cases[] = {
        {"identical", [](const fs::path&) {}, Status::current},
        {"changed byte", [](const fs::path& p) { writeFile(p / "SKILL.md", "# skilL\n"); }, Status::outdated},
        {"extra file", [](const fs::path& p) { writeFile(p / "notes.txt", ""); }, Status::outdated},
        {"extra hidden file", [](const fs::path& p) { writeFile(p / "scripts/.cache", "c"); }, Status::outdated},
        {"missing file", [](const fs::path& p) { fs::remove(p / ".hidden"); }, Status::outdated},
        {"empty extra folder", [](const fs::path& p) { fs::create_directories(p / "empty"); }, Status::current},
        {"link to a file", [](const fs::path& p) { fs::create_symlink(p / "SKILL.md", p / "link.md"); },
         Status::current},
        {"link to a folder", [](const fs::path& p) { fs::create_directory_symlink("/etc", p / "etc"); },
         Status::current},
    };
    for (const auto& c : cases) {
        // Every case edits the copy, so each one starts again from a fresh tree. Otherwise one
        // case's extra file would decide the next case's result.
        fs::remove_all(installed(codex));
        writeTree(installed(codex), skill);
        c.change(installed(codex));
        EXPECT_EQ(installer().status(codex), c.status) << c.what;
    }
    // A link inside the source is neither compared nor copied.
    fs::create_symlink("/etc/hostname", source / "hostname");
    fs::remove_all(installed(codex));
    writeTree(installed(codex), skill);
    EXPECT_EQ(installer().status(codex), Status::current);
    installer().install(codex);
    // symlink_status() looks at the link itself. Plain exists() follows it and would also answer
    // false for a copied link whose target is missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed(codex) / "hostname")));
}

// With no source there is nothing to compare against, so a copy that exists counts as current
// whatever it holds. Installing throws, and the launch update does nothing and does not throw.
TEST_F(AgentSkillInstallerTest, WithoutASkillInTheApplication) {
    const AgentSkillInstaller none(std::nullopt, home);
    writeTree(installed(claude), {{"SKILL.md", "anything"}});
    fs::create_directories(home / ".codex");
    EXPECT_EQ(none.status(claude), Status::current);
    EXPECT_EQ(none.status(codex), Status::notInstalled);
    try {
        none.install(codex);
        FAIL() << "install without a skill must throw";
    } catch (const AgentSkillInstaller::InstallError& error) {
        EXPECT_STREQ(error.what(), "This build of Velnor has no agent skill inside.");
    }
    const auto report = none.updateInstalled();
    EXPECT_TRUE(report.renewed.empty());
    EXPECT_TRUE(report.skipped.empty());
    // The refusal must come before the first write, so not even an empty skills folder appears.
    EXPECT_FALSE(fs::exists(home / ".codex" / "skills"));
    EXPECT_EQ(readFile(installed(claude) / "SKILL.md"), "anything");
}

TEST_F(AgentSkillInstallerTest, UninstallRemovesTheCopyAndFailsWhenThereIsNone) {
    fs::create_directories(home / ".claude");
    EXPECT_THROW(installer().uninstall(claude), AgentSkillInstaller::FileError) << "no skills folder";
    installer().install(claude);
    installer().uninstall(claude);
    EXPECT_EQ(installer().status(claude), Status::notInstalled);
    // is_empty() throws for a missing path, so this also shows that uninstall leaves the skills
    // folder itself in place.
    EXPECT_TRUE(fs::is_empty(home / ".claude" / "skills")) << "the record goes with the copy";
    try {
        installer().uninstall(claude);
        FAIL() << "removing a missing copy must throw";
    } catch (const AgentSkillInstaller::FileError& error) {
        EXPECT_EQ(error.code(), ENOENT);
        EXPECT_NE(std::string(error.what()).find(installed(claude).string()), std::string::npos) << error.what();
    }
}

// After the two edits both copies differ from the source, but only the first still has the bytes
// that install() wrote. That one may be replaced without losing work, and the other must be
// reported as skipped. The .agents folder exists without a copy, so it belongs in neither list.
TEST_F(AgentSkillInstallerTest, LaunchUpdateRenewsOnlyUneditedOutdatedCopies) {
    fs::create_directories(home / ".agents");
    installer().install(claude);
    installer().install(codex);
    // A new version of the application's skill.
    writeFile(source / "SKILL.md", "# skill, version 2\n");
    // The user edited the Codex copy.
    writeFile(installed(codex) / "SKILL.md", "# my own changes\n");

    const auto report = installer().updateInstalled();
    EXPECT_EQ(report.renewed, std::vector<Agent>{claude});
    EXPECT_EQ(report.skipped, std::vector<Agent>{codex});
    EXPECT_EQ(installer().status(claude), Status::current);
    EXPECT_EQ(readFile(installed(codex) / "SKILL.md"), "# my own changes\n");
    EXPECT_FALSE(fs::exists(home / ".agents" / "skills")) << "no first install at launch";

    // Install still replaces the edited copy on request.
    installer().install(codex);
    EXPECT_EQ(installer().status(codex), Status::current);
    EXPECT_TRUE(installer().updateInstalled().renewed.empty());
}

// Two places for a link are tried: the skill folder itself, and the skills folder above it. In the
// second case an install that followed the link would create velnor-agent inside the target.
TEST_F(AgentSkillInstallerTest, LinksAtTheSkillOrSkillsFolderAreRefused) {
    const fs::path target = dir / "elsewhere";
    writeTree(target, {{"keep.txt", "precious"}});
    const auto before = listing(target);

    fs::create_directories(home / ".claude" / "skills");
    fs::create_directory_symlink(target, installed(claude));
    EXPECT_THROW(installer().install(claude), AgentSkillInstaller::FileError);
    EXPECT_THROW(installer().uninstall(claude), AgentSkillInstaller::FileError);
    EXPECT_TRUE(fs::is_symlink(installed(claude)));

    fs::create_directories(home / ".codex");
    fs::create_directory_symlink(target, home / ".codex" / "skills");
    EXPECT_THROW(installer().install(codex), AgentSkillInstaller::FileError);
    EXPECT_THROW(installer().uninstall(codex), AgentSkillInstaller::FileError);
    // Neither link may make the launch update throw, since an escaping exception would fail the
    // test here. The comparison below shows that it wrote nothing through them.
    installer().updateInstalled();

    EXPECT_EQ(listing(target), before) << "nothing was written or removed through a link";
    // No staging copy was left beside the refused link either.
    EXPECT_EQ(listing(home / ".claude" / "skills"), std::set<std::string>{"velnor-agent@" + target.string()});
}

TEST_F(AgentSkillInstallerTest, AFailureMidInstallLeavesOneWholeTreeAndNoStagingCopy) {
    AgentSkillInstaller failing = installer();
    // The hook runs once the staging copy is filled and before it takes the final place. A failed
    // ASSERT_TRUE only leaves the lambda, so the throw would not happen and the EXPECT_THROW below
    // would fail too.
    failing.beforeSwap = [](const fs::path& staging) {
        ASSERT_TRUE(fs::exists(staging / "SKILL.md"));
        throw std::runtime_error("injected");
    };
    // Without an earlier copy: nothing is installed.
    EXPECT_THROW(failing.install(claude), std::runtime_error);
    // The skills folder has been created by now and stays, but it holds neither a staging copy nor
    // a record.
    EXPECT_TRUE(fs::is_empty(home / ".claude" / "skills"));

    // Over an earlier copy: the earlier copy stays whole.
    writeTree(installed(claude), {{"SKILL.md", "# old\n"}, {"old.txt", "o"}});
    // Taken over the whole skills folder, so a leftover staging copy or a record written too early
    // would show as a difference.
    const auto before = listing(home / ".claude" / "skills");
    EXPECT_THROW(failing.install(claude), std::runtime_error);
    EXPECT_EQ(listing(home / ".claude" / "skills"), before);
}

TEST_F(AgentSkillInstallerTest, WritesStayInsideTheAgentsSkillsFolders) {
    fs::create_directories(home / ".claude" / "projects");
    fs::create_directories(home / ".codex");
    writeFile(home / ".codex" / "config.toml", "model = x\n");
    writeFile(home / ".bashrc", "# shell\n");
    // Lists home without what lies under the two skills folders. rfind with position 0 matches
    // only at the start of the path, and the entries for the skills folders themselves are dropped
    // too.
    const auto outsideSkills = [this] {
        std::set<std::string> items;
        for (const std::string& item : listing(home)) {
            if (item.rfind(".claude/skills", 0) != 0 && item.rfind(".codex/skills", 0) != 0) items.insert(item);
        }
        return items;
    };
    const auto before = outsideSkills();

    installer().install(claude);
    installer().install(codex);
    // Makes both copies outdated, so that the launch update really has something to write.
    writeFile(source / "SKILL.md", "# new\n");
    installer().updateInstalled();
    installer().uninstall(codex);

    EXPECT_EQ(outsideSkills(), before);
    EXPECT_FALSE(fs::exists(home / ".agents"));
}
