#pragma once
#include <filesystem>
#include <string>

namespace velnor::test {

/// A fresh folder under the system temporary folder, removed with its contents on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "velnor-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

/// Reads a whole file into a string (binary).
std::string readFile(const std::filesystem::path& path);
/// Writes a whole string to a file (binary), replacing it.
void writeFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace velnor::test
