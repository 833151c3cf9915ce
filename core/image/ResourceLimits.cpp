/*
 * Turns Linux proc and cgroup text files, plus a few system calls, into one CPU count or one byte
 * count. Small parsers yield an optional number, where nothing means that the source sets no
 * bound. The folder functions find this process's cgroup v1 and v2 groups with their ancestors,
 * and the public functions fold what those folders hold by taking minimums, so the tightest bound
 * wins. Nothing is kept between calls except the figure cached by `usableMemoryBytes`.
 */
#include "core/image/ResourceLimits.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velnor::ResourceLimits {

namespace {

// The entire text must be one non-negative number: "max", an empty text, trailing characters and
// values too large for 64 bits all give nothing. Callers rely on this to treat "max" and a missing
// file alike, as no limit. Spaces are not skipped, hence `trimmed` first.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    std::int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// The result points into the caller's characters, so a temporary string must be used up within the
// same expression, as `wholeNumber(trimmed(firstLine(file)))` does.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

// A file that cannot be opened gives an empty string, which `wholeNumber` then turns into nothing.
std::string firstLine(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::string line;
    if (file) std::getline(file, line);
    return line;
}

/// A cgroup's path and those of the groups above it, up to "/"; nothing for
/// a path that is not absolute or climbs with "..".
std::vector<std::string> groupAndAncestors(std::string relative) {
    std::vector<std::string> paths;
    if (relative.empty() || relative.front() != '/' || relative.find("..") != std::string::npos) return paths;
    for (;;) {
        // The root is stored as an empty string so that it can be appended to a mount folder
        // without a trailing slash: "/a/b" gives "/a/b", "/a" and "".
        paths.push_back(relative == "/" ? std::string() : relative);
        if (relative == "/") break;
        const auto slash = relative.find_last_of('/');
        // A slash at position 0 must become "/" itself; `substr` would give an empty string, which
        // never equals "/", and the loop would not end.
        relative = slash == 0 ? "/" : relative.substr(0, slash);
    }
    return paths;
}

/// Where this process stands in each cgroup hierarchy: the lines of
/// "/proc/self/cgroup" under `root`, as (controller list, path).
std::vector<std::pair<std::string, std::string>> cgroupMemberships(const std::filesystem::path& root) {
    std::ifstream file(root / "proc/self/cgroup");
    std::vector<std::pair<std::string, std::string>> memberships;
    std::string line;
    while (std::getline(file, line)) {
        // Lines read "id:controllers:path". Only the first two colons split, so a path containing
        // a colon stays whole; "0::/user" gives an empty list and "/user".
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        memberships.emplace_back(line.substr(first + 1, second - first - 1), line.substr(second + 1));
    }
    return memberships;
}

/// The cgroup v2 folders of this process, from its own up to the root.
std::vector<std::filesystem::path> cgroupFolders(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> folders;
    for (const auto& [controllers, path] : cgroupMemberships(root)) {
        // The cgroup v2 entry is the one with an empty controller list.
        if (!controllers.empty()) continue;
        // The group starts with "/", so it is joined as text first; given alone to the path
        // operator it would count as absolute and replace `root`.
        for (const std::string& group : groupAndAncestors(path)) folders.push_back(root / ("sys/fs/cgroup" + group));
        break;
    }
    return folders;
}

/// The folders of this process's cgroup v1 memory group and those above it,
/// up to the hierarchy's root. The hierarchy is mounted in a folder named
/// after its controllers ("memory", or a list such as "cpu,memory").
std::vector<std::filesystem::path> memoryGroupFoldersV1(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> folders;
    for (const auto& [controllers, path] : cgroupMemberships(root)) {
        std::string_view list = controllers;
        bool memory = false;
        // Whole list entries are compared: for "cpu,memory" the first pass tests "cpu", the second
        // matches "memory". A name that merely contains "memory" does not match.
        while (!list.empty() && !memory) {
            const auto comma = list.find(',');
            memory = list.substr(0, comma) == "memory";
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
        if (!memory) continue;
        std::filesystem::path mount = root / "sys/fs/cgroup" / controllers;
        std::error_code error;
        // The error-code form keeps an unreadable folder from throwing; it then counts as absent
        // and the plain "memory" folder is used.
        if (!std::filesystem::is_directory(mount, error)) mount = root / "sys/fs/cgroup/memory";
        for (const std::string& group : groupAndAncestors(path)) folders.push_back(mount.string() + group);
        break;
    }
    return folders;
}

}  // namespace

int processorCount(int affinity, std::string_view cpuMax) {
    int count = std::max(1, affinity);
    const std::string_view text = trimmed(cpuMax);
    const auto space = text.find(' ');
    if (space != std::string_view::npos) {
        const auto quota = wholeNumber(text.substr(0, space));
        const auto period = wholeNumber(trimmed(text.substr(space + 1)));
        if (quota && period && *period > 0 && *quota > 0) {
            // Rounds up: a quota of 150000 with a period of 100000 gives 249999 / 100000 = 2 CPUs.
            const std::int64_t cpus = (*quota + *period - 1) / *period;
            // The minimum is taken in 64 bits before narrowing, so the result never exceeds
            // `count` and fits an int.
            count = static_cast<int>(std::min<std::int64_t>(count, std::max<std::int64_t>(1, cpus)));
        }
    }
    return count;
}

std::int64_t usableMemory(std::int64_t physical, std::string_view memoryMax,
                          std::optional<std::int64_t> addressSpaceLimit) {
    std::int64_t usable = std::max<std::int64_t>(0, physical);
    if (const auto limit = wholeNumber(trimmed(memoryMax))) usable = std::min(usable, *limit);
    if (addressSpaceLimit) usable = std::min(usable, std::max<std::int64_t>(0, *addressSpaceLimit));
    return usable;
}

std::optional<std::int64_t> cgroupMemoryLimit(const std::filesystem::path& root) {
    std::optional<std::int64_t> limit;
    const auto take = [&](const std::filesystem::path& file) {
        // Limits of all ancestors bind at once, so the smallest is kept; files without a number
        // leave `limit` untouched.
        if (const auto value = wholeNumber(trimmed(firstLine(file)))) limit = limit ? std::min(*limit, *value) : *value;
    };
    for (const auto& folder : cgroupFolders(root)) take(folder / "memory.max");
    for (const auto& folder : memoryGroupFoldersV1(root)) take(folder / "memory.limit_in_bytes");
    return limit;
}

std::optional<std::int64_t> cgroupMemoryAvailable(const std::filesystem::path& root) {
    std::optional<std::int64_t> available;
    // One group: its limit less what its members hold now, page cache that the
    // kernel can drop at once ("inactive_file") not counted as held.
    const auto take = [&](const std::filesystem::path& folder, const char* limitFile, const char* usageFile,
                          std::string_view inactiveKey) {
        const auto limit = wholeNumber(trimmed(firstLine(folder / limitFile)));
        if (!limit) return;
        // Unreadable usage counts as 0, which leaves the group's full limit as free.
        std::int64_t used = wholeNumber(trimmed(firstLine(folder / usageFile))).value_or(0);
        std::ifstream stat(folder / "memory.stat");
        std::string line;
        while (std::getline(stat, line)) {
            const auto space = line.find(' ');
            // The key is compared up to the space, so "inactive_file" does not match a
            // "total_inactive_file" line.
            if (space == std::string::npos || std::string_view(line).substr(0, space) != inactiveKey) continue;
            if (const auto inactive = wholeNumber(trimmed(std::string_view(line).substr(space + 1))))
                used -= std::min(used, *inactive);
            break;
        }
        // Usage may stand above the limit, for instance after the limit was lowered; that counts
        // as 0 free.
        const std::int64_t free = std::max<std::int64_t>(0, *limit - used);
        available = available ? std::min(*available, free) : free;
    };
    for (const auto& folder : cgroupFolders(root)) take(folder, "memory.max", "memory.current", "inactive_file");
    for (const auto& folder : memoryGroupFoldersV1(root))
        take(folder, "memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file");
    return available;
}

namespace {

/// The value of a "<key>:   <number> kB" line of a file under "proc", in bytes.
std::optional<std::int64_t> kilobyteLine(const std::filesystem::path& file, std::string_view key) {
    std::ifstream stream(file);
    std::string line;
    while (std::getline(stream, line)) {
        // The colon must follow the key directly, so a longer key with the same beginning is
        // passed over; the size test comes first to keep the index in range.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        std::string_view rest = trimmed(std::string_view(line).substr(key.size() + 1));
        if (!rest.ends_with("kB")) return std::nullopt;
        rest = trimmed(rest.substr(0, rest.size() - 2));
        const auto kilobytes = wholeNumber(rest);
        // Checked before multiplying, so the conversion to bytes cannot overflow.
        if (!kilobytes || *kilobytes > std::numeric_limits<std::int64_t>::max() / 1024) return std::nullopt;
        return *kilobytes * 1024;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> machineMemoryAvailable(const std::filesystem::path& root) {
    return kilobyteLine(root / "proc/meminfo", "MemAvailable");
}

std::optional<std::int64_t> addressSpaceHeld(const std::filesystem::path& root) {
    return kilobyteLine(root / "proc/self/status", "VmSize");
}

int detectProcessorCount() {
    int affinity = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) affinity = CPU_COUNT(&set);
    // Reached when the mask could not be read; `hardware_concurrency` may itself return 0 for
    // unknown, which becomes 1.
    if (affinity <= 0) {
        const unsigned n = std::thread::hardware_concurrency();
        affinity = n == 0 ? 1 : static_cast<int>(n);
    }
    int count = affinity;
    // Each result feeds the next call, so a group can only lower the count: 8 CPUs with quotas
    // worth 4 and then 1.5 CPUs go 8, 4, 2.
    for (const auto& folder : cgroupFolders("/")) count = processorCount(count, firstLine(folder / "cpu.max"));
    return count;
}

std::int64_t detectUsableMemory() { return detectUsableMemory("/"); }

namespace {

// Gives 0 when the system reports no figure, and that 0 carries through the callers' minimums to
// their result.
std::int64_t physicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    return pages > 0 && pageSize > 0 ? static_cast<std::int64_t>(pages) * static_cast<std::int64_t>(pageSize) : 0;
}

// Reads the soft limit; an infinite one, or one too large for a signed 64-bit number, counts as
// absent.
std::optional<std::int64_t> addressSpaceLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(limit.rlim_cur);
    return std::nullopt;
}

}  // namespace

// Only the proc and cgroup files follow `root`; physical memory and the address-space limit come
// from the running system.
std::int64_t detectUsableMemory(const std::filesystem::path& root) {
    std::int64_t usable = physicalMemory();
    if (const auto available = machineMemoryAvailable(root)) usable = std::min(usable, *available);
    if (const auto available = cgroupMemoryAvailable(root)) usable = std::min(usable, *available);
    std::optional<std::int64_t> addressSpace = addressSpaceLimit();
    // The limit covers address space already held, so that is taken off, stopping at 0; if it
    // cannot be read, the whole limit stays.
    if (addressSpace) *addressSpace -= std::min(*addressSpace, addressSpaceHeld(root).value_or(0));
    return usableMemory(usable, {}, addressSpace);
}

std::int64_t detectMemoryLimit() { return detectMemoryLimit("/"); }

std::int64_t detectMemoryLimit(const std::filesystem::path& root) {
    std::int64_t physical = physicalMemory();
    // The huge number cgroup v1 uses for "no limit" drops out here, because physical memory is
    // smaller.
    if (const auto limit = cgroupMemoryLimit(root)) physical = std::min(physical, *limit);
    return usableMemory(physical, {}, addressSpaceLimit());
}

std::int64_t usableMemoryBytes() {
    // Initialised on the first call, even when threads race for it; later changes in free memory
    // are not seen.
    static const std::int64_t bytes = detectUsableMemory();
    return bytes;
}

}  // namespace velnor::ResourceLimits
