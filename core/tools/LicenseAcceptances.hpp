#pragma once
#include <filesystem>
#include <utility>

namespace velnor {

struct StarNetLicense;

/// The user's record of accepted licence texts of the free programs, kept in
/// one JSON file: an object whose members are tool identifiers holding the
/// checksum of the accepted text. The value holds only the file's path; two
/// records are equal when they name the same file. Every query reads the file
/// afresh; an unreadable or malformed file reads as empty.
struct LicenseAcceptances {
    std::filesystem::path file;

    explicit LicenseAcceptances(std::filesystem::path file) : file(std::move(file)) {}

    /// The current user's record: "VELNOR_ACCEPTED_LICENSES" when set and not
    /// empty (relative paths from the current folder), else
    /// "accepted-licenses.json" in the data folder (`Paths::dataFolder()`).
    static LicenseAcceptances standard();

    /// Whether the record holds exactly the licence's checksum for its tool
    /// (case-sensitive). Never fails.
    bool isAccepted(const StarNetLicense& license) const;

    /// Stores the licence's checksum for its tool, keeping every other member.
    /// The file is rewritten atomically (pretty-printed, sorted members) while
    /// an advisory lock on "<file>.lock" is held, so acceptances made at the
    /// same time by several processes are all kept. Throws
    /// `std::filesystem::filesystem_error` when the folder, the lock or the file
    /// cannot be created or written; the record is then unchanged.
    void accept(const StarNetLicense& license) const;

    bool operator==(const LicenseAcceptances& other) const { return file == other.file; }
};

}  // namespace velnor
