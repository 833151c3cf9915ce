#pragma once
#include <sys/resource.h>

#include <cstdint>

namespace velnor::test {

/// Peak resident memory of this process so far, bytes.
inline std::int64_t peakResidentBytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace velnor::test
