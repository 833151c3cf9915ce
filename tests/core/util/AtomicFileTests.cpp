#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "core/util/AtomicFile.hpp"
#include "tests/support/TempDir.hpp"

using namespace velnor;
namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::size_t entriesIn(const fs::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
    return n;
}

}  // namespace

TEST(AtomicFile, AReplacedFileKeepsItsPermissions) {
    test::TempDir dir;
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0755}}) {
        const fs::path file = dir / ("kept-" + std::to_string(mode));
        test::writeFile(file, "old");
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
    AtomicFile::write(dir / "fresh", std::string_view("x"));
    EXPECT_EQ(modeOf(dir / "fresh"), 0644 & ~mask);
}

TEST(AtomicFile, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    test::TempDir dir;
    const fs::path file = dir / "record.json";
    test::writeFile(file, "old");
    EXPECT_THROW(AtomicFile::writeWith(file,
                                       [](const fs::path& temp) {
                                           test::writeFile(temp, "half");
                                           throw std::runtime_error("disk full");
                                       }),
                 std::runtime_error);
    // A writer that claims success without leaving a file is a failure too.
    EXPECT_THROW(AtomicFile::writeWith(file, [](const fs::path&) {}), fs::filesystem_error);
    EXPECT_EQ(test::readFile(file), "old");
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}
