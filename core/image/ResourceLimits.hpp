#pragma once
#include <cstdint>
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

/// The CPUs this process may run on now: its affinity mask, limited by the
/// CPU quota of its cgroup and of every cgroup above it. At least 1.
int detectProcessorCount();

/// The memory this process may use now: physical memory, limited by the
/// memory limit of its cgroup (and those above it) and by RLIMIT_AS.
std::int64_t detectUsableMemory();

/// `detectUsableMemory()`, read once per process.
std::int64_t usableMemoryBytes();

}  // namespace ResourceLimits
}  // namespace velnor
