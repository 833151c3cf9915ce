#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velnor {

/// What this process may use of the machine: the CPUs of its affinity mask
/// within a cgroup CPU quota, and the memory within a cgroup memory limit and
/// the address-space limit. The pure forms take what was read, so tests can
/// give any combination.
namespace ResourceLimits {

/// CPUs usable with `affinity` CPUs in the mask and a cgroup v2 "cpu.max"
/// text ("max 100000", or "<quota> <period>" in microseconds, the quota
/// rounded up to whole CPUs). An empty or unreadable text means no quota.
/// At least 1.
int processorCount(int affinity, std::string_view cpuMax);

/// Memory usable with `physical` bytes of memory, a cgroup v2 "memory.max"
/// text ("max" or a byte count; empty means no limit) and an address-space
/// limit in bytes (absent: unlimited): the smallest of them, at least 0.
std::int64_t usableMemory(std::int64_t physical, std::string_view memoryMax,
                          std::optional<std::int64_t> addressSpaceLimit);

/// The memory limit of this process's cgroups as read under `root` (the file
/// system's root, "/"; tests give a tree of their own): the smallest of the
/// cgroup v2 "memory.max" of its group and every group above it, and of the
/// cgroup v1 "memory.limit_in_bytes" of its memory group and every group
/// above it ("<root>/proc/self/cgroup" says where it stands; the hierarchies
/// are under "<root>/sys/fs/cgroup"). Nothing when no file gives a number
/// ("max", missing or unreadable files); cgroup v1's "no limit" is a huge
/// number, returned as it is.
std::optional<std::int64_t> cgroupMemoryLimit(const std::filesystem::path& root);

/// The memory this process's cgroups leave free now, read under `root` as
/// `cgroupMemoryLimit` reads the limits: for every group along the way that
/// has a limit, that limit less what the group holds ("memory.current" in
/// version 2, "memory.usage_in_bytes" in version 1), page cache the kernel can
/// drop at once ("inactive_file", "total_inactive_file" in "memory.stat") not
/// counted; the smallest of them, at least 0. Nothing when no group has a limit.
std::optional<std::int64_t> cgroupMemoryAvailable(const std::filesystem::path& root);

/// What the kernel says could be given to programs now without swapping: the
/// "MemAvailable" line of "<root>/proc/meminfo", in bytes. Nothing when the file
/// or the line is missing or unreadable.
std::optional<std::int64_t> machineMemoryAvailable(const std::filesystem::path& root);

/// The address space this process holds now: the "VmSize" line of
/// "<root>/proc/self/status", in bytes; nothing when it cannot be read.
std::optional<std::int64_t> addressSpaceHeld(const std::filesystem::path& root);

/// The CPUs this process may run on now: its affinity mask, limited by the
/// CPU quota of its cgroup and of every cgroup above it. At least 1.
int detectProcessorCount();

/// The memory this process may use now, not the machine's whole memory:
/// physical memory, limited by what the machine has available
/// (`machineMemoryAvailable("/")`), by what its cgroups leave free
/// (`cgroupMemoryAvailable("/")`) and by what RLIMIT_AS leaves of the address
/// space (`addressSpaceHeld("/")` not counted).
std::int64_t detectUsableMemory();
/// The same with the files under "proc" and "sys" read under `root` in place of "/".
std::int64_t detectUsableMemory(const std::filesystem::path& root);

/// The most memory this process may ever hold, whatever it holds now:
/// physical memory, limited by `cgroupMemoryLimit("/")` and by RLIMIT_AS.
std::int64_t detectMemoryLimit();
/// The same with the cgroup files read under `root` in place of "/".
std::int64_t detectMemoryLimit(const std::filesystem::path& root);

/// `detectUsableMemory()`, read once per process.
std::int64_t usableMemoryBytes();

}  // namespace ResourceLimits
}  // namespace velnor
