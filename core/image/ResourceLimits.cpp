#include "core/image/ResourceLimits.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace velnor::ResourceLimits {

namespace {

std::optional<std::int64_t> wholeNumber(std::string_view text) {
    std::int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

std::string firstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    if (file) std::getline(file, line);
    return line;
}

/// The cgroup v2 folders of this process, from its own up to the root.
std::vector<std::string> cgroupFolders() {
    std::ifstream file("/proc/self/cgroup");
    std::string line, relative;
    while (std::getline(file, line)) {
        if (line.rfind("0::", 0) == 0) {
            relative = line.substr(3);
            break;
        }
    }
    std::vector<std::string> folders;
    if (relative.empty() || relative.front() != '/' || relative.find("..") != std::string::npos) return folders;
    for (;;) {
        folders.push_back("/sys/fs/cgroup" + (relative == "/" ? std::string() : relative));
        if (relative == "/") break;
        const auto slash = relative.find_last_of('/');
        relative = slash == 0 ? "/" : relative.substr(0, slash);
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
            const std::int64_t cpus = (*quota + *period - 1) / *period;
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

int detectProcessorCount() {
    int affinity = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) affinity = CPU_COUNT(&set);
    if (affinity <= 0) {
        const unsigned n = std::thread::hardware_concurrency();
        affinity = n == 0 ? 1 : static_cast<int>(n);
    }
    int count = affinity;
    for (const std::string& folder : cgroupFolders()) count = processorCount(count, firstLine(folder + "/cpu.max"));
    return count;
}

std::int64_t detectUsableMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    std::int64_t physical =
        pages > 0 && pageSize > 0 ? static_cast<std::int64_t>(pages) * static_cast<std::int64_t>(pageSize) : 0;
    for (const std::string& folder : cgroupFolders())
        physical = usableMemory(physical, firstLine(folder + "/memory.max"), std::nullopt);
    std::optional<std::int64_t> addressSpace;
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(std::numeric_limits<std::int64_t>::max()))
        addressSpace = static_cast<std::int64_t>(limit.rlim_cur);
    return usableMemory(physical, {}, addressSpace);
}

std::int64_t usableMemoryBytes() {
    static const std::int64_t bytes = detectUsableMemory();
    return bytes;
}

}  // namespace velnor::ResourceLimits
