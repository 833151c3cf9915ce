#pragma once
#include <filesystem>
#include <utility>

namespace velnor {

/// The user's record of accepted licence texts of the free programs, kept in
/// one JSON file. The value holds only the file's path; two records are
/// equal when they name the same file.
struct LicenseAcceptances {
    std::filesystem::path file;

    explicit LicenseAcceptances(std::filesystem::path file) : file(std::move(file)) {}

    bool operator==(const LicenseAcceptances& other) const { return file == other.file; }
};

}  // namespace velnor
