#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "core/report/StackReport.hpp"
#include "core/util/IsoDate.hpp"

namespace velnor::test {

/// 2025-03-01T21:00:00Z plus `seconds`.
inline Date at(double seconds) {
    static const Date base = *IsoDate::parse("2025-03-01T21:00:00Z");
    return base + std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
}

inline double secondsOf(Date date) { return std::chrono::duration<double>(date - at(0)).count(); }

/// A frame with the given status and capture time and nothing else.
inline StackReport::Frame frame(const std::string& path, StackReport::Status status,
                                std::optional<double> seconds = std::nullopt) {
    StackReport::Frame f;
    f.path = path;
    f.status = status;
    if (seconds) f.time = at(*seconds);
    return f;
}

}  // namespace velnor::test
