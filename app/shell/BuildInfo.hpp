#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace velnor::app {

/// What this build says about itself: its identifier and an information
/// dictionary (a JSON object with string keys, values of any kind) made from
/// the values CMake was configured with. The start-up services switch on from
/// its entries and stay off when an entry is missing or empty; the addresses
/// are empty unless the build names them (VELNOR_STATS_URL,
/// VELNOR_CRASH_API_KEY, VELNOR_UPDATE_FEED_URL). Tests pass their own dictionaries.
namespace BuildInfo {

/// The application's identifier.
inline constexpr const char* identifier = "se.brimholt.velnor";

/// Keys of the dictionary.
inline constexpr const char* nameKey = "CFBundleName";
inline constexpr const char* shortVersionKey = "CFBundleShortVersionString";
inline constexpr const char* buildNumberKey = "CFBundleVersion";
inline constexpr const char* statsURLKey = "VelnorStatsURL";
/// The crash reporter's configuration: an object holding "apiKey".
inline constexpr const char* crashReportingKey = "VelnorCrashReporting";
/// The address of the update feed (a string).
inline constexpr const char* updateFeedKey = "VelnorUpdateFeedURL";

/// This build's dictionary. Entries configured empty are left out.
const nlohmann::json& info();

/// The string under `key` of a dictionary; empty when the dictionary is not an
/// object, the key is missing or its value is not a string.
std::string string(const nlohmann::json& info, const char* key);

}  // namespace BuildInfo

}  // namespace velnor::app
