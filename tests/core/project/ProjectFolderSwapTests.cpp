#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/project/ProjectPackage.hpp"
#include "core/util/AtomicFile.hpp"
#include "core/util/OutputLock.hpp"
#include "tests/support/FolderSwap.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

/// A project of one version, and another folder laid out as a project with
/// a version 2 of its own, which no work in the first may touch.
struct TwoProjects {
    test::TempDir dir;
    ProjectPackage mine{dir / "P.velnor"};
    ProjectPackage other{dir / "other.velnor"};
    fs::path movedTo = dir / "moved";

    TwoProjects() {
        mine.write(VelnorProject({ProjectVersion(1, StackRecord(), std::nullopt)}));
        test::writeFile(mine.masterURL(1), "master 1");
        fs::create_directories(mine.previewsURL());
        test::writeFile(mine.previewURL(2), "a stale preview of 2");
        other.write(VelnorProject({ProjectVersion(2, StackRecord(), std::nullopt)}));
        test::writeFile(other.masterURL(2), "the other master 2");
        fs::create_directories(other.previewsURL());
        test::writeFile(other.previewURL(2), "the other preview 2");
    }
    /// The project as it is now, at the place it was moved to.
    ProjectPackage moved() const { return ProjectPackage(movedTo); }
};

TEST(OpenedProject, EverythingARunDoesStaysInTheFolderItOpened) {
    TwoProjects p;
    const ProjectPackage run = p.mine.opened();
    const auto before = test::folderSnapshot(p.other.url());
    test::swapForLink(p.mine.url(), p.other.url(), p.movedTo);
    ASSERT_TRUE(fs::is_symlink(p.mine.url()));
    EXPECT_FALSE(run.stillAtItsPath());

    {
        // Numbered, written, recorded and swept, all while the path leads elsewhere.
        const ProjectPackage::NumberClaim claim = run.claimNextVersion();
        EXPECT_EQ(claim.number, 2);
        const auto staged = run.stageMaster(2);
        const std::string bytes = "the new master 2";
        ASSERT_EQ(::write(staged->descriptor(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        EXPECT_TRUE(AtomicFile::publishTogether(*staged, {}, run.storedPreview(2)));
        run.appendVersion(ProjectVersion(2, StackRecord(), std::nullopt), {});
        EXPECT_EQ(run.read().versions().size(), 2u);
        test::writeFile(p.movedTo / "masters" / "v7.tiff", "an unlisted master");
        EXPECT_EQ(run.takeBackUnlistedMasters({}), std::vector<std::int64_t>{7});
    }

    EXPECT_EQ(test::folderSnapshot(p.other.url()), before);
    EXPECT_EQ(test::readFile(p.moved().masterURL(2)), "the new master 2");
    EXPECT_FALSE(fs::exists(p.moved().previewURL(2)));
    std::vector<std::int64_t> numbers;
    const VelnorProject written = p.moved().read();
    for (const ProjectVersion& v : written.versions()) numbers.push_back(v.number);
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2, 7}));
    // The locks were let go in the folder they were taken in.
    EXPECT_FALSE(fs::exists(OutputLock::lockFile(p.moved().masterURL(2))));
}

TEST(OpenedProject, AFolderThatIsALinkIsNotOpened) {
    TwoProjects p;
    test::swapForLink(p.mine.url(), p.other.url(), p.movedTo);
    try {
        (void)p.mine.opened();
        FAIL() << "a linked project folder was opened";
    } catch (const ProjectPackageError& error) {
        EXPECT_EQ(error.kind(), ProjectPackageError::Kind::linkedFolder);
    }
    // A master named inside it is refused too, before anything is written.
    EXPECT_THROW(ProjectPackage::stageMaster(p.mine.masterURL(3)), ProjectPackageError);
    EXPECT_FALSE(fs::exists(p.other.masterURL(3)));
}

TEST(OutputLockRelease, LetsGoInTheFolderItWasTakenIn) {
    test::TempDir dir;
    fs::create_directories(dir / "masters");
    const fs::path output = dir / "masters" / "v5.tiff";
    std::optional<OutputLock> lock(std::in_place, output);
    // The folder is moved away (not in one step) and another, holding a lock
    // file of the same name, takes its place.
    fs::rename(dir / "masters", dir / "away");
    fs::create_directories(dir / "masters");
    test::writeFile(OutputLock::lockFile(output), "another run's lock file");
    lock.reset();
    EXPECT_EQ(test::readFile(OutputLock::lockFile(output)), "another run's lock file");
    EXPECT_FALSE(fs::exists(dir / "away" / ".v5.tiff.lock"));
}

/// Between one run's open of the lock file and its lock, the run that held
/// the lock lets go (removing the file) and a third run takes a new one.
std::optional<OutputLock> thirdRun;
int takeOverCalls = 0;
void anotherRunTakesOver(const fs::path& lockFile) {
    if (takeOverCalls++ != 0) return;
    fs::remove(lockFile);
    if (auto taken = OutputLock::tryTake(lockFile.parent_path() / "v5.tiff")) thirdRun.emplace(std::move(*taken));
}

TEST(OutputLockTaking, ALockCountsOnlyWhileItsNameLeadsToTheFileLocked) {
    test::TempDir dir;
    const fs::path output = dir / "v5.tiff";
    const auto earlier = OutputLock::replaceBeforeLocking(&anotherRunTakesOver);
    const auto taken = OutputLock::tryTake(output);
    OutputLock::replaceBeforeLocking(earlier);
    ASSERT_TRUE(thirdRun) << "the third run took no lock";
    // Only one of the two runs may hold the output: the third one does.
    EXPECT_FALSE(taken);
    thirdRun.reset();
    takeOverCalls = 0;
}

}  // namespace
}  // namespace velnor
