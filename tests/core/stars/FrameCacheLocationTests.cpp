/*
 * Checks where the frame cache goes and how leftovers of earlier runs are cleared. A configured
 * path is read from the settings, then resolve either accepts that folder or falls back to the
 * temporary one with a reason to show. FileManager carries the file system calls as replaceable
 * functions, which lets the tests redirect the temporary folder and dictate whether a folder is
 * writable. The sweep works on real folders inside test directories.
 */
#include "core/stars/FrameCacheLocation.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

// A missing key, an empty string and a value that is not a string all count as not configured; a
// usable string comes back unchanged.
TEST(FrameCacheLocation, ReadsTheConfiguredPath) {
    test::TempDir dir;
    Settings settings = Settings::atPath(dir / "app.json");
    EXPECT_EQ(FrameCacheLocation::configuredPath(settings), std::nullopt);
    settings.set("cacheDirectory", "");
    EXPECT_EQ(FrameCacheLocation::configuredPath(settings), std::nullopt);
    settings.set("cacheDirectory", 42);
    EXPECT_EQ(FrameCacheLocation::configuredPath(settings), std::nullopt);
    settings.set("cacheDirectory", "/Volumes/Fast/cache");
    EXPECT_EQ(FrameCacheLocation::configuredPath(settings), "/Volumes/Fast/cache");
    // The key is pinned as text, since a changed key would no longer find paths already saved in
    // settings.
    EXPECT_STREQ(FrameCacheLocation::defaultsKey, "cacheDirectory");
}

// A cache folder's name holds the number of the process that made it, and that number decides
// whether the folder is stale.
TEST(FrameCacheLocation, SweepsTheConfiguredAndTheTemporaryFolder) {
    test::TempDir configured, temporary;
    // Folders of a process that ended (999999999 is no process number the
    // system hands out) go; that of this running process stays.
    const std::string uuid = "0F7E5C4A-1B2C-4D3E-8F9A-0B1C2D3E4F5A";
    const fs::path ended = "velnor-aligned-999999999-" + uuid;
    const fs::path running = "velnor-aligned-" + std::to_string(::getpid()) + "-" + uuid;
    for (const auto& folder : {configured.path(), temporary.path()}) {
        fs::create_directories(folder / ended);
        // A file inside makes the folder non-empty, so the sweep has to remove it with its
        // contents.
        test::writeFile(folder / ended / "frame-0.f32", "frame");
        fs::create_directories(folder / running);
    }
    // Only the temporary directory is replaced; listing and removing still run on the real disk,
    // within the two test folders.
    FrameCacheLocation::FileManager manager = FrameCacheLocation::FileManager::standard();
    const fs::path temp = temporary.path();
    manager.temporaryDirectory = [temp] { return temp; };

    auto removed = FrameCacheLocation::removeStaleCaches(configured.path().string(), manager);
    // Both lists are sorted because the order in which the two folders are swept is not what is
    // being tested.
    std::sort(removed.begin(), removed.end());
    std::vector<fs::path> expected{configured.path() / ended, temporary.path() / ended};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    EXPECT_TRUE(fs::exists(configured.path() / running));
    EXPECT_TRUE(fs::exists(temporary.path() / running));

    // Without a configured folder only the temporary one is looked at.
    fs::create_directories(configured.path() / ended);
    // The temporary folder was already swept above, so nothing is left to report, and the stale
    // folder made again in the other place must survive.
    EXPECT_EQ(FrameCacheLocation::removeStaleCaches(std::nullopt, manager), std::vector<fs::path>{});
    EXPECT_TRUE(fs::exists(configured.path() / ended));
}

struct ResolveCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters and digits
    // only.
    const char* name;
    std::optional<std::string> configured;  // "$HOME/…" and "$DIR/…" are filled in
    // The answer given for whatever path is asked about.
    bool writable;
    std::string expectedDirectory;          // "$TMP" or a path with the same placeholders
    // Absent when the choice needs no explanation: the configured folder was taken, or none was
    // configured.
    std::optional<std::string> expectedReason;
};

class FrameCacheResolve : public ::testing::TestWithParam<ResolveCase> {};

// HOME points to a test folder while resolve runs, so that "~" expands to a known place.
TEST_P(FrameCacheResolve, ChoosesTheFolder) {
    test::TempDir home, dir;
    fs::create_directory(home / "fast");
    fs::create_directory(dir / "cache");
    test::writeFile(dir / "file", "x");
    // Copied into a string, because the pointer from getenv may not outlive the setenv below.
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.path().c_str(), 1);
    // Replaces each placeholder wherever it occurs. The search starts again from the front after a
    // replacement, so a value must not contain its own key or the loop would not end.
    auto fill = [&](std::string text) {
        for (auto [key, value] : {std::pair{std::string("$DIR"), dir.path().string()},
                                  std::pair{std::string("$HOMEDIR"), home.path().string()},
                                  std::pair{std::string("$TMP"), std::string("/scratch/tmp")}})
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
        return text;
    };
    const auto& c = GetParam();
    FrameCacheLocation::FileManager manager = FrameCacheLocation::FileManager::standard();
    // This path is only compared as text. In "notWritable" it is chosen although isWritable says
    // no to everything, so the fallback itself is not tested for writing.
    manager.temporaryDirectory = [] { return fs::path("/scratch/tmp"); };
    const bool writable = c.writable;
    // The answer comes from the case, not from the disk, so the outcome does not depend on the
    // account that runs the tests; root, for one, may write almost anywhere.
    manager.isWritable = [writable](const fs::path&) { return writable; };
    std::optional<std::string> configured;
    if (c.configured) configured = fill(*c.configured);
    const auto choice = FrameCacheLocation::resolve(configured, manager);
    ::setenv("HOME", savedHome.c_str(), 1);
    std::optional<std::string> reason;
    if (c.expectedReason) reason = fill(*c.expectedReason);
    // Compares folder and reason together, so a right fallback with a wrong message fails too.
    EXPECT_EQ(choice, (FrameCacheLocation::Choice{fs::path(fill(c.expectedDirectory)), reason}));
}

// "none" and "empty" fall back silently, since nothing was asked for. "file" shows that a plain
// file at the configured path is treated like a missing folder. The messages name the path in its
// expanded form.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameCacheResolve,
    ::testing::ValuesIn(std::vector<ResolveCase>{
        {"none", std::nullopt, true, "$TMP", std::nullopt},
        {"empty", "", true, "$TMP", std::nullopt},
        {"usable", "$DIR/cache", true, "$DIR/cache", std::nullopt},
        {"tilde", "~/fast", true, "$HOMEDIR/fast", std::nullopt},
        {"file", "$DIR/file", true, "$TMP", "Frame cache folder $DIR/file is not there (disk not mounted?); using $TMP"},
        {"notWritable", "$DIR/cache", false, "$TMP",
         "Frame cache folder $DIR/cache is not writable; using $TMP"},
        {"notMounted", "$DIR/Volumes/Fast/cache", true, "$TMP",
         "Frame cache folder $DIR/Volumes/Fast/cache is not there (disk not mounted?); using $TMP"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// The reason is part of equality: the same folder chosen with and without an explanation is two
// different choices.
TEST(FrameCacheLocation, ChoicesAreEqualOnlyWithBothFields) {
    using Choice = FrameCacheLocation::Choice;
    EXPECT_EQ((Choice{"/a", std::nullopt}), (Choice{"/a", std::nullopt}));
    EXPECT_NE((Choice{"/a", std::nullopt}), (Choice{"/a", "why"}));
    EXPECT_NE((Choice{"/a", "why"}), (Choice{"/b", "why"}));
}

// Called without a file manager, resolve uses the standard one.
TEST(FrameCacheLocation, StandardFileManagerUsesTheTemporaryFolder) {
    const auto choice = FrameCacheLocation::resolve(std::nullopt);
    EXPECT_EQ(choice.directory, fs::temp_directory_path());
}

}  // namespace
}  // namespace velnor
