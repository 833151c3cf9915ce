// Where a window run writes: only into the project folder it opened, and
// under a claimed number even in a brand-new project.
#include <gtest/gtest.h>

#include <optional>

#include "app/stacking/StackJob.hpp"
#include "core/util/OutputLock.hpp"
#include "tests/app/stacking/StackRunFixture.hpp"
#include "tests/support/FolderSwap.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;

// The job given here replaces the stacking and tries, from inside the run, to take the lock on the
// very path the plan will write, so the claim is tested while it matters.
TEST(StackRunProjectFolder, ABrandNewProjectsFirstNumberIsClaimedAsEveryOther) {
    RunFixture f;
    f.twoLightsIntoTheProject();
    ASSERT_FALSE(fs::exists(f.package()));
    std::optional<bool> heldWhileRunning;
    f.job = [&](const StackPlan& plan, StackJob::Log, StackJob::Progress, LivePictureCallback) {
        try {
            // An empty answer means the number is already claimed, which is the outcome wanted
            // here.
            heldWhileRunning = !OutputLock::tryTake(plan.outputURL).has_value();
        } catch (const OutputLockError&) {
            // A lock that could not even be tried counts as not held, so the error fails the test
            // instead of passing for a claim.
            heldWhileRunning = false;
        }
        StackJob::Result result;
        result.report.aligned = 2;
        result.record = StackJob::record(plan, ImageBuffer(4, 4), result.report, {}, IsoDate::distantPast());
        test::writeFile(plan.outputURL, "master");
        return LaneTask<StackJob::Result>::ready(std::move(result));
    };
    f.model->run();
    f.waitForEnd();
    // Still empty if the job never ran, so this must stand before the value is read.
    ASSERT_TRUE(heldWhileRunning);
    EXPECT_TRUE(*heldWhileRunning) << "another window could have written v1.tiff meanwhile";
    const ProjectPackage package(f.package());
    ASSERT_TRUE(package.exists());
    EXPECT_TRUE(package.read().versionNumbered(1));
    // The claim lasts only as long as the run: its lock file must not stay behind beside the
    // master.
    EXPECT_FALSE(fs::exists(OutputLock::lockFile(package.masterURL(1))));
}

TEST_F(StackRunControl, AProjectSwappedForALinkDuringARunChangesNothingOutside) {
    RunFixture f;
    f.model->setFrames(rows());
    f.model->setOutputURL(f.package());
    const ProjectPackage other(f.dir.path() / "other.velnor");
    other.write(VelnorProject({ProjectVersion(1, StackRecord(), std::nullopt)}));
    test::writeFile(other.masterURL(1), "the other project's master");
    fs::create_directories(other.previewsURL());
    test::writeFile(other.previewURL(1), "the other project's preview");
    // Taken after the last write to the other project, so any later difference comes from the run.
    const auto before = test::folderSnapshot(other.url());
    const fs::path moved = f.dir.path() / "moved.velnor";
    // Swapped once the run is numbered, before anything of it is written.
    f.job = [&](const StackPlan& plan, StackJob::Log log, StackJob::Progress progress, LivePictureCallback live) {
        // From here on the project's path leads to the other project, which also has a version 1:
        // a run that wrote by path would replace that master.
        test::swapForLink(f.package(), other.url(), moved);
        return StackJob::run(plan, f.model->scheduler(), std::move(log), std::move(progress), std::move(live));
    };
    f.model->run();
    f.waitForEnd();
    ASSERT_EQ(f.jobsStarted, 1);
    // The end of the phase does not cover the versions still being read by the project-file
    // worker.
    waitForVersions(*f.model);

    EXPECT_EQ(test::folderSnapshot(other.url()), before);
    // The folder the run opened now has this name, so its master and version 1 must be found here.
    const ProjectPackage project(moved);
    EXPECT_TRUE(fs::exists(project.masterURL(1)));
    ASSERT_TRUE(project.exists());
    EXPECT_TRUE(project.read().versionNumbered(1));
    EXPECT_FALSE(fs::exists(OutputLock::lockFile(project.masterURL(1))));
}

}  // namespace
}  // namespace velnor::app
