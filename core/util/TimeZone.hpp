#pragma once
#include <chrono>
#include <functional>
#include <optional>

#include "core/util/IsoDate.hpp"

namespace velnor {

/// The zone in which clock times are shown: a fixed offset east of UTC, or the
/// system's local zone (its offset found per instant, daylight saving included).
class TimeZone {
public:
    /// The largest fixed offset a zone can have, either side of UTC.
    static constexpr std::chrono::seconds maximumOffset{18 * 3600};

    /// A zone `offset` east of UTC; nothing when the offset lies beyond 18 hours
    /// either way.
    static std::optional<TimeZone> fixed(std::chrono::seconds offset);

    /// The system's local zone (TZ), read through `IsoDate::localOffset`.
    static TimeZone local();

    /// The zone the system is currently in: `local()` unless a provider was
    /// installed with `setCurrentProvider`.
    static TimeZone current();

    /// Replaces what `current()` answers (tests pin it); an empty function
    /// restores the system's local zone. Safe to call from any thread.
    static void setCurrentProvider(std::function<TimeZone()> provider);

    /// Offset from UTC at `at`, east positive.
    std::chrono::seconds offset(Date at) const;

    /// The fixed offset, or nothing for the local zone.
    std::optional<std::chrono::seconds> fixedOffset() const { return fixedOffset_; }

    bool operator==(const TimeZone&) const = default;

private:
    explicit TimeZone(std::optional<std::chrono::seconds> fixedOffset) : fixedOffset_(fixedOffset) {}

    std::optional<std::chrono::seconds> fixedOffset_;
};

}  // namespace velnor
