/*
 * Checks the folders made for sharing files: their names, their privacy, and the clean-up of old
 * ones that comes with making a new one. The tests build real trees in a temporary folder, set
 * modification times back to fake age, and look at what create() leaves behind. Most of the
 * clean-up test is about entries that must stay.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/ground/ShareFolder.hpp"
#include "core/util/Uuid.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
namespace ShareFolder = velnor::app::ShareFolder;

namespace {

// Call this after the folder has been filled, because adding an entry sets a folder's modification
// time to the present again.
void age(const fs::path& path, std::chrono::hours by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

}  // namespace

TEST(ShareFolder, NamesAreThePrefixAndAnUpperCaseUuid) {
    const std::string uuid = velnor::Uuid::random();
    EXPECT_TRUE(ShareFolder::isShareFolderName("velnor-share-" + uuid));
    std::string lower = uuid;
    // The cast to unsigned char is needed because tolower() is undefined for negative values other
    // than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& name : {"velnor-share-" + lower, "velnor-share-" + uuid + "x", "x-velnor-share-" + uuid,
                                    std::string("velnor-share-"), "velnor-share-" + uuid.substr(1)})
        EXPECT_FALSE(ShareFolder::isShareFolderName(name)) << name;
}

// Both calls get the same time, so the names cannot differ through the clock. The root and its
// parents do not exist yet, and create() has to make them.
TEST(ShareFolder, EachShareIsANewPrivateFolder) {
    velnor::test::TempDir dir;
    const fs::path root = dir / "cache" / "velnor" / "share";
    const auto now = std::chrono::system_clock::now();
    const fs::path first = ShareFolder::create(root, now);
    const fs::path second = ShareFolder::create(root, now);
    EXPECT_NE(first, second);
    for (const fs::path& folder : {first, second}) {
        EXPECT_EQ(folder.parent_path(), root);
        EXPECT_TRUE(ShareFolder::isShareFolderName(folder.filename().string()));
        struct stat info {};
        // lstat() does not follow links, so a link to a folder would fail the S_ISDIR check. The
        // mask 07777 also covers the set-id and sticky bits, so the mode must be exactly 0700.
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }

    // A root that is a link or a file is refused.
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path linked = dir / "linked";
    fs::create_directory_symlink(elsewhere, linked);
    EXPECT_THROW(ShareFolder::create(linked, now), fs::filesystem_error);
    // The refusal must come before anything is made behind the link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    velnor::test::writeFile(dir / "file", "x");
    EXPECT_THROW(ShareFolder::create(dir / "file", now), fs::filesystem_error);
}

// An entry goes only if it has a share name, is a real folder, belongs to this user and is old
// enough. Each entry that stays breaks one of these rules. The ages of 25 and 23 hours lie on
// either side of the limit.
TEST(ShareFolder, ANewShareSweepsOnlyOldShareFoldersOfThisUser) {
    velnor::test::TempDir dir;
    const fs::path root = dir / "share";
    fs::create_directories(root);
    const auto name = [] { return "velnor-share-" + velnor::Uuid::random(); };

    const fs::path old = root / name();
    fs::create_directories(old / "inner");
    velnor::test::writeFile(old / "inner" / "M31-render.jpg", "jpeg");
    // A link inside an old share is removed, its target kept.
    const fs::path precious = dir / "precious";
    fs::create_directories(precious);
    velnor::test::writeFile(precious / "keep.txt", "keep");
    fs::create_directory_symlink(precious, old / "link");
    age(old, std::chrono::hours(25));

    const fs::path young = root / name();
    fs::create_directories(young);
    age(young, std::chrono::hours(23));

    const fs::path oldLink = root / name();  // a link named like a share folder
    fs::create_directory_symlink(precious, oldLink);

    const fs::path oldFile = root / name();
    velnor::test::writeFile(oldFile, "not a folder");
    age(oldFile, std::chrono::hours(48));

    const fs::path otherName = root / "velnor-share-notes";
    fs::create_directories(otherName);
    age(otherName, std::chrono::hours(48));

    // Another user's folder can only be made here by the superuser.
    const bool superuser = ::geteuid() == 0;
    const fs::path foreign = root / name();
    if (superuser) {
        fs::create_directories(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
        age(foreign, std::chrono::hours(48));
    }

    // The sweep has no call of its own here; it runs as part of making the new folder.
    const fs::path made = ShareFolder::create(root, std::chrono::system_clock::now());
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(precious / "keep.txt"));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::is_symlink(oldLink));
    EXPECT_TRUE(fs::exists(oldFile));
    EXPECT_TRUE(fs::exists(otherName));
    EXPECT_TRUE(fs::is_directory(made));
    // Without superuser rights the foreign folder was never made, so there is nothing to check.
    if (superuser) {
        EXPECT_TRUE(fs::exists(foreign));
    }
}
