/*
 * Checks file replacement through a temporary file in the target's folder, which is renamed into
 * place once complete. The tests follow that temporary file through its life: its name carries the
 * writer's process number, a lock marks it as in use, and publishing or dropping it ends it. Later
 * writes in the same folder sweep up what ended processes left behind. The last tests publish a
 * main file with its companions, killing the run at each step and making the folder flush fail, to
 * see which files are then in place.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/util/AtomicFile.hpp"
#include "tests/support/TempDir.hpp"

using namespace velnor;
namespace fs = std::filesystem;

namespace {

// Permission bits with set-user-ID, set-group-ID and sticky, without the file type. `stat` follows
// links, and a failed call is recorded as a test failure and gives 0.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Counts direct entries, hidden ones included, so a leftover temporary file changes the number.
std::size_t entriesIn(const fs::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
    return n;
}

}  // namespace

TEST(AtomicFile, AReplacedFileKeepsItsPermissions) {
    test::TempDir dir;
    // None of these is 0644, so under the usual umask of 022 a mode that was not carried over
    // would show.
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0755}}) {
        const fs::path file = dir / ("kept-" + std::to_string(mode));
        test::writeFile(file, "old");
        // Set with `chmod` because the umask does not apply to it, unlike the mode given when a
        // file is created.
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        AtomicFile::write(file, std::string_view("new"));
        EXPECT_EQ(test::readFile(file), "new");
        EXPECT_EQ(modeOf(file), mode);
        AtomicFile::writeWith(file, [](const fs::path& temp) { test::writeFile(temp, "newer"); });
        EXPECT_EQ(test::readFile(file), "newer");
        EXPECT_EQ(modeOf(file), mode) << "written through writeWith";
    }
    // A new file gets the usual permissions, less the umask.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // The umask can only be read by setting it, hence the two calls above. A mask of 022 leaves
    // 0644, and 077 leaves 0600.
    AtomicFile::write(dir / "fresh", std::string_view("x"));
    EXPECT_EQ(modeOf(dir / "fresh"), 0644 & ~mask);
}

TEST(AtomicFile, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    test::TempDir dir;
    const fs::path file = dir / "record.json";
    test::writeFile(file, "old");
    // The writer fails after half its data is on disk; its own exception must reach the caller
    // unchanged in type.
    EXPECT_THROW(AtomicFile::writeWith(file,
                                       [](const fs::path& temp) {
                                           test::writeFile(temp, "half");
                                           throw std::runtime_error("disk full");
                                       }),
                 std::runtime_error);
    // A writer that claims success without leaving a file is a failure too.
    EXPECT_THROW(AtomicFile::writeWith(file, [](const fs::path&) {}), fs::filesystem_error);
    EXPECT_EQ(test::readFile(file), "old");
    // Only `record.json` is left, so both failed writes cleaned up after themselves.
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(AtomicFile, TemporaryNamesTellTheProcessThatMadeThem) {
    // The temporary file must share the target's folder, since a rename replaces a file in one
    // step only within one file system.
    const fs::path made = AtomicFile::temporaryBeside(fs::path("/some/folder/v3.tiff"));
    EXPECT_EQ(made.parent_path(), fs::path("/some/folder"));
    EXPECT_EQ(AtomicFile::temporaryNameProcess(made.filename().string()), ::getpid());
    struct Case {
        const char* name;
        std::optional<pid_t> process;
    };
    // The last `.tmp-` counts, so `.a.tmp-5.tmp-77-1-2` belongs to process 77, not 5. After it
    // come exactly three numbers, the first of them a process number above 0 that fits `pid_t`.
    const Case cases[] = {
        {".v4.tiff.tmp-4711-0-123", 4711},
        {".project.json.tmp-12-3-45", 12},
        {".a.tmp-5.tmp-77-1-2", 77},
        {"v4.tiff.tmp-4711-0-123", std::nullopt},     // not hidden
        {".tmp-4711-0-123", std::nullopt},            // no file name
        {".v4.tiff.tmp-4711-0", std::nullopt},        // a part missing
        {".v4.tiff.tmp-4711-0-123-9", std::nullopt},  // a part too many
        {".v4.tiff.tmp-4711--123", std::nullopt},
        {".v4.tiff.tmp-47x1-0-123", std::nullopt},
        {".v4.tiff.tmp-0-0-123", std::nullopt},
        {".v4.tiff.tmp-99999999999-0-123", std::nullopt},  // no process number
        {".v4.tiff.tmp-4711-0-123 ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(AtomicFile::temporaryNameProcess(c.name), c.process) << c.name;
}

// A file is removed only if its name parses as a temporary name, its process has ended, and it is
// a regular file of the same user. Each file below but the two ended ones breaks one of these
// conditions.
TEST(AtomicFile, AWriteRemovesOnlyTheTemporaryFilesOfEndedProcesses) {
    test::TempDir dir;
    test::TempDir elsewhere;
    // 999999999 lies above every process number the system hands out.
    const std::string ended = ".v4.tiff.tmp-999999999-0-123";
    const std::string endedProject = ".project.json.tmp-999999999-7-1";
    // This test's own process number, so the writer counts as alive.
    const std::string running = ".v5.tiff.tmp-" + std::to_string(::getpid()) + "-0-9";
    const std::string link = ".v6.tiff.tmp-999999999-0-1";
    const std::string folder = ".v7.tiff.tmp-999999999-0-1";
    const std::string alike = ".v8.tiff.tmp-999999999-0";
    const std::string visible = "v9.tiff.tmp-999999999-0-1";
    for (const auto& name : {ended, endedProject, running, alike, visible}) test::writeFile(dir / name, "left");
    test::writeFile(elsewhere / "target", "kept");
    // The entry's name fits, but neither the link nor the file it points to may be touched.
    fs::create_symlink(elsewhere / "target", dir / link);
    fs::create_directory(dir / folder);
    test::writeFile(dir / folder / "inside", "kept");
    std::optional<std::string> foreign;
    // Only root may give a file to another user, so this case is left out for other users.
    if (::geteuid() == 0) {
        foreign = ".v10.tiff.tmp-999999999-0-1";
        test::writeFile(dir / *foreign, "someone else's");
        ASSERT_EQ(::chown((dir / *foreign).c_str(), 65534, 65534), 0);
    }

    // The sweep covers the whole folder: writing `m.tiff` also removes leftovers of `v4.tiff` and
    // `project.json`.
    AtomicFile::write(dir / "m.tiff", std::string_view("new"));
    EXPECT_FALSE(fs::exists(dir / ended));
    EXPECT_FALSE(fs::exists(dir / endedProject));
    for (const auto& name : {running, alike, visible}) EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
    EXPECT_TRUE(fs::is_symlink(dir / link));
    EXPECT_EQ(test::readFile(elsewhere / "target"), "kept");
    EXPECT_EQ(test::readFile(dir / folder / "inside"), "kept");
    if (foreign) {
        EXPECT_TRUE(fs::exists(dir / *foreign));
    }
    EXPECT_EQ(test::readFile(dir / "m.tiff"), "new");

    // Asked directly, it names what it removed; a missing folder is no error.
    test::writeFile(dir / ended, "left again");
    EXPECT_EQ(AtomicFile::removeStaleTemporaries(dir.path()), std::vector<fs::path>{dir / ended});
    EXPECT_TRUE(AtomicFile::removeStaleTemporaries(dir / "missing").empty());
}

// Covers both ends of a staged file: `publish` moves it over the target, and leaving the scope
// without it deletes the temporary file.
TEST(AtomicFile, AStagedFileIsPublishedWhenAskedOrRemoved) {
    test::TempDir dir;
    const fs::path file = dir / "m.tiff";
    test::writeFile(file, "old");
    {
        AtomicFile::Staged staged(file);
        EXPECT_EQ(staged.temporary().parent_path(), dir.path());
        test::writeFile(staged.temporary(), "new");
        EXPECT_EQ(test::readFile(file), "old");  // nothing changes before publishing
        staged.publish();
        EXPECT_EQ(test::readFile(file), "new");
    }
    {
        AtomicFile::Staged staged(file);
        test::writeFile(staged.temporary(), "dropped");
    }
    EXPECT_EQ(test::readFile(file), "new");
    // Neither the published nor the dropped temporary file remains beside `m.tiff`.
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(AtomicFile, AStagedFileStaysInTheFolderItOpenedAndAskedForRefusesALinkedOne) {
    test::TempDir dir;
    const fs::path folder = dir / "masters";
    fs::create_directories(folder);
    // The folder is swapped for another after the file was staged: the file goes to the one opened.
    {
        // From here on the staged file is tied to the opened folder itself, not to the path that
        // led to it.
        AtomicFile::Staged staged(folder / "m.tiff");
        fs::rename(folder, dir / "moved");
        fs::create_directories(folder);
        // Written through the descriptor, because the folder's path now names the new, empty
        // folder.
        ASSERT_EQ(::write(staged.descriptor(), "new", 3), 3);
        staged.publish();
        EXPECT_EQ(test::readFile(dir / "moved" / "m.tiff"), "new");
        EXPECT_EQ(entriesIn(folder), 0u);
    }
    // A link in the folder's place: followed when allowed, refused when not.
    const fs::path linked = dir / "linked";
    fs::create_directory_symlink(dir / "moved", linked);
    // The staged object is destroyed at the end of this expression, so nothing stays behind in the
    // linked folder.
    EXPECT_NO_THROW(AtomicFile::Staged(linked / "a.tiff"));
    try {
        AtomicFile::Staged refused(linked / "a.tiff", AtomicFile::Staged::FolderLink::refuse);
        FAIL() << "a file was staged in a linked folder";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
        // The error names the folder that is a link, not the file to be staged in it.
        EXPECT_EQ(e.path1(), linked);
    }
    // Files to remove beside a publication are never removed through a link.
    AtomicFile::Staged main(folder / "n.tiff");
    test::writeFile(main.temporary(), "n");
    const fs::path throughLink = linked / "m.tiff";
    // The refusal must not use up `main`: the same staged file is handed over again below.
    EXPECT_THROW(AtomicFile::publishTogether(main, {}, std::span<const fs::path>(&throughLink, 1)), fs::filesystem_error);
    EXPECT_EQ(test::readFile(dir / "moved" / "m.tiff"), "new");
    // One whose folder is gone has nothing to remove.
    const fs::path gone = dir / "gone" / "p.jpg";
    AtomicFile::publishTogether(main, {}, std::span<const fs::path>(&gone, 1));
    EXPECT_EQ(test::readFile(folder / "n.tiff"), "n");
}

namespace {

/// A temporary name of a process that no longer runs (999999999 is no process
/// number the system hands out), as a writer of another process namespace leaves it.
const char* const unseenWriterName = ".v4.tiff.tmp-999999999-0-7";

// True if another open of the file holds its lock. `flock` locks belong to the open file, not the
// process, so a fresh `open` conflicts even with a lock held by this same process. `LOCK_NB` makes
// the call return at once instead of waiting. A lock gained here ends with the `close`; a file
// that cannot be opened counts as not locked.
bool lockedElsewhere(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

}  // namespace

TEST(AtomicFile, TheSweepLeavesATemporaryFileThatAWriterHoldsLocked) {
    test::TempDir dir;
    const fs::path file = dir / unseenWriterName;
    test::writeFile(file, "being written");
    // The writer is out of sight, but holds its file locked through its own descriptor.
    const int writer = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);
    // The process number alone would mark this file as left over; the lock is what saves it.
    EXPECT_TRUE(AtomicFile::removeStaleTemporaries(dir.path()).empty());
    AtomicFile::write(dir / "other.json", std::string_view("{}"));
    EXPECT_EQ(test::readFile(file), "being written");
    ::close(writer);
    // Closing the only descriptor released the lock, so the same file may now go.
    EXPECT_EQ(AtomicFile::removeStaleTemporaries(dir.path()), std::vector<fs::path>{file});

    // A staged file is created at once and stays locked until it is published or dropped.
    {
        AtomicFile::Staged staged(dir / "m.tiff");
        ASSERT_TRUE(fs::is_regular_file(staged.temporary()));
        EXPECT_TRUE(lockedElsewhere(staged.temporary()));
        test::writeFile(staged.temporary(), "new");
        // Writing opened and closed the file a second time. With `flock` that leaves the first
        // descriptor's lock in force, whereas a POSIX `fcntl` lock would have been lost.
        EXPECT_TRUE(lockedElsewhere(staged.temporary()));
        staged.publish();
        EXPECT_FALSE(lockedElsewhere(dir / "m.tiff"));
    }
    EXPECT_EQ(test::readFile(dir / "m.tiff"), "new");
    // `other.json` and `m.tiff`.
    EXPECT_EQ(entriesIn(dir.path()), 2u);
}

// Publishing flushes the new files, removes the old companions, moves the main file into place and
// then the new companions. A kill may therefore leave a master without a preview, but not one with
// a preview from another run. Each case names the last step reached and what must then be on disk.
TEST(AtomicFile, AKillAtAnyStepNeverLeavesAMasterBesideAnotherRunsPreview) {
    using Step = AtomicFile::PublishStep;
    struct Case {
        std::optional<Step> killedAt;
        const char* master;
        std::optional<std::string> preview;
    };
    const Case cases[] = {
        {Step::flushed, "old master", "old preview"},
        {Step::oldCompanionsRemoved, "old master", std::nullopt},
        {Step::mainInPlace, "new master", std::nullopt},
        {Step::companionsInPlace, "new master", "new preview"},
        {std::nullopt, "new master", "new preview"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.killedAt ? static_cast<int>(*c.killedAt) : -1);
        test::TempDir dir;
        const fs::path master = dir / "m.tiff";
        const fs::path preview = dir / "m.preview.tiff";
        const fs::path stored = dir / "stored.jpg";
        test::writeFile(master, "old master");
        test::writeFile(preview, "old preview");
        test::writeFile(stored, "old stored preview");

        // The run is a child that stops at the step and is killed there.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must leave through `_exit`, or it would carry on with the test program as a
        // second copy. Its failures reach the parent only as exit status 2.
        if (child == 0) {
            try {
                AtomicFile::Staged newMaster(master);
                AtomicFile::Staged newPreview(preview);
                test::writeFile(newMaster.temporary(), "new master");
                test::writeFile(newPreview.temporary(), "new preview");
                AtomicFile::Staged* companions[] = {&newPreview};
                const fs::path alsoRemove[] = {stored};
                AtomicFile::publishTogether(newMaster, companions, alsoRemove, [&](Step step) {
                    // SIGKILL cannot be caught, so no destructor tidies up and the disk stays as
                    // this step left it. An empty `killedAt` equals no step, so that run goes
                    // through to the end.
                    if (step == c.killedAt) ::raise(SIGKILL);
                });
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (c.killedAt) {
            // Death by a signal also shows that the step was reached; otherwise the child would
            // have exited normally.
            ASSERT_TRUE(WIFSIGNALED(status));
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }

        EXPECT_EQ(test::readFile(master), c.master);
        if (c.preview) {
            EXPECT_EQ(test::readFile(preview), *c.preview);
        } else {
            EXPECT_FALSE(fs::exists(preview));
        }
        // The stored preview goes with the old master's own preview.
        EXPECT_EQ(fs::exists(stored), c.killedAt == Step::flushed);
        // What the killed run left is swept by the next write in the folder.
        AtomicFile::write(dir / "next.json", std::string_view("{}"));
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_FALSE(AtomicFile::temporaryNameProcess(entry.path().filename().string())) << entry.path();
    }
}

namespace velnor {
namespace {

// Takes the place of the call that flushes a folder's descriptor, failing as a system call does:
// -1 with the reason in `errno`.
int failingFolderFlush(int) {
    errno = EIO;
    return -1;
}

/// A folder that cannot be flushed after the rename leaves the file in
/// place: the writer hears a warning (false), not a failure.
TEST(AtomicFile, AFolderThatCannotBeFlushedAfterTheRenameIsAWarningNotAFailure) {
    test::TempDir dir;
    const fs::path file = dir / "master.tiff";
    const fs::path preview = dir / "master.preview.tiff";
    test::writeFile(file, "old");
    // The replacement outlives this scope, so the earlier function is kept and put back below,
    // before the results are checked.
    const auto earlier = AtomicFile::replaceFolderFlush(&failingFolderFlush);
    // Both start as true, so a false below can only have come from the calls.
    bool written = true;
    bool published = true;
    EXPECT_NO_THROW(written = AtomicFile::write(file, std::string_view("new")));
    {
        AtomicFile::Staged master(dir / "second.tiff");
        AtomicFile::Staged companion(master, preview);
        test::writeFile(master.temporary(), "second");
        test::writeFile(companion.temporary(), "its preview");
        AtomicFile::Staged* companions[] = {&companion};
        // The flush failure must stop neither the master nor the preview from reaching its place;
        // only the returned value tells of it.
        EXPECT_NO_THROW(published = AtomicFile::publishTogether(master, companions, std::span<const fs::path>()));
    }
    AtomicFile::replaceFolderFlush(earlier);
    EXPECT_FALSE(written);
    EXPECT_FALSE(published);
    EXPECT_EQ(test::readFile(file), "new");
    EXPECT_EQ(test::readFile(dir / "second.tiff"), "second");
    EXPECT_EQ(test::readFile(preview), "its preview");
    // With the folder flushed, the same write says so.
    EXPECT_TRUE(AtomicFile::write(file, std::string_view("newer")));
}

}  // namespace
}  // namespace velnor
