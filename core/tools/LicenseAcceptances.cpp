/*
 * Keeps accepted licence checksums in a small JSON file, one string member per tool. Queries read
 * the file without a lock, while `accept` creates the folder, takes the lock, reads, changes one
 * member and writes the whole record back. That order matters: the lock file needs the folder, and
 * reading before locking could lose another process's entry.
 */
#include "core/tools/LicenseAcceptances.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/tools/StarNetLicense.hpp"
#include "core/util/AtomicFile.hpp"
#include "core/util/Paths.hpp"

namespace velnor {

namespace fs = std::filesystem;

namespace {

// The record as a map of strings; anything else reads as empty.
std::map<std::string, std::string> readRecord(const fs::path& file) {
    std::map<std::string, std::string> record;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) return record;
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return record;
        const auto json = nlohmann::json::parse(bytes);
        if (!json.is_object()) return record;
        for (const auto& [key, value] : json.items()) {
            // One member that is not a string discards the whole record, including members already
            // collected.
            if (!value.is_string()) return {};
            record[key] = value.get<std::string>();
        }
    } catch (...) {
        return {};
    }
    return record;
}

[[noreturn]] void throwErrno(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Holds an exclusive advisory lock on a lock file beside the record.
class RecordLock {
public:
    explicit RecordLock(const fs::path& record) {
        const fs::path lockFile = record.string() + ".lock";
        fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) throwErrno("cannot open the lock file", lockFile);
        // Blocks until the current holder lets go; a signal that interrupts the wait just starts
        // it again.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd_);
            throw fs::filesystem_error("cannot lock the record", lockFile, std::error_code(e, std::generic_category()));
        }
    }
    // Closing the descriptor releases the lock. The lock file stays on disk, so later processes
    // lock the same file.
    ~RecordLock() { ::close(fd_); }
    // A copy would close the same descriptor twice and release the lock early.
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

LicenseAcceptances LicenseAcceptances::standard() {
    if (const char* value = std::getenv("VELNOR_ACCEPTED_LICENSES"); value && *value) {
        std::error_code ec;
        fs::path path = fs::absolute(value, ec);
        // If the absolute path cannot be worked out, the value is used as it was given.
        return LicenseAcceptances(ec ? fs::path(value) : path);
    }
    return LicenseAcceptances(Paths::dataFolder() / "accepted-licenses.json");
}

bool LicenseAcceptances::isAccepted(const StarNetLicense& license) const {
    try {
        const auto record = readRecord(file);
        const auto found = record.find(std::string(toString(license.tool)));
        // A checksum stored for a different text does not count, so that licence has to be
        // accepted again.
        return found != record.end() && found->second == license.checksum();
    } catch (...) {
        return false;
    }
}

void LicenseAcceptances::accept(const StarNetLicense& license) const {
    const std::string checksum = license.checksum();
    const fs::path folder = file.parent_path();
    if (!folder.empty()) fs::create_directories(folder);
    RecordLock lock(file);
    // Read under the lock, so a concurrent acceptance's member is kept.
    auto record = readRecord(file);
    // Replaces an earlier checksum for the same tool. If the record read as empty, this becomes
    // its single member.
    record[std::string(toString(license.tool))] = checksum;
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [key, value] : record) json[key] = value;
    AtomicFile::write(file, json.dump(2) + "\n");
}

}  // namespace velnor
