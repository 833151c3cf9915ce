#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

/// A point in time: microseconds since 1970-01-01T00:00:00Z (covers the years 1 to 9999 and far beyond).
using Date = std::chrono::sys_time<std::chrono::microseconds>;

/// Internet date-times (RFC 3339), the one form in which dates reach files.
namespace IsoDate {

/// Whether `parse` accepts a fraction of a second.
enum class Fractions { accepted, refused };

/// "2025-03-01T21:14:03Z": UTC, whole seconds (a fraction is dropped towards the
/// past), no fraction written. Throws `std::out_of_range` for a date outside the
/// years 0 to 9999, which the form cannot hold.
std::string format(Date date);

/// Reads "YYYY-MM-DDTHH:MM:SS" followed by an optional fraction of a second
/// ("." and one or more digits, kept to the microsecond) and a zone: "Z" or an
/// offset "+HH:MM" / "-HH:MM" east of UTC. "T" and "Z" may be lower-case. The
/// whole text must be the date-time; calendar fields are range-checked (day of
/// the month included; no leap second 60). With `Fractions::refused` a text with
/// a fraction gives nothing. Nothing for any other text.
std::optional<Date> parse(std::string_view text, Fractions fractions = Fractions::accepted);

/// The fixed date long before any capture that stands for "no date": midnight
/// UTC on 1 January of the year 1. Formats as "0001-01-01T00:00:00Z" and reads back unchanged.
Date distantPast();

/// The offset of the system's local time zone (TZ) from UTC at `at`, daylight saving included.
std::chrono::seconds localOffset(Date at);

}  // namespace IsoDate
}  // namespace velnor
