#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/shell/BuildInfo.hpp"

namespace velnor::app {

/// The update feed: whether the build names one, and what it says. The feed
/// is a small JSON object,
///   {"version": "0.2.0", "page": "https://example.org/velnor/0.2.0"}
/// naming the newest release and the web page that tells about it. Nothing is
/// ever downloaded or run from it.
namespace UpdateFeed {

/// What a feed announces.
struct Release {
    std::string version;
    /// The release's page; empty when the feed gives no https address.
    std::string page;
};

/// False for a missing or empty identifier, a missing or empty dictionary,
/// or a feed entry that is missing, not a string or empty.
bool isConfigured(const std::string& identifier, const nlohmann::json& info);
/// The same for this build, worked out on every call.
bool isConfigured();

/// The feed's address in `info` (empty when there is none).
std::string address(const nlohmann::json& info);

/// Reads a feed. Throws `std::runtime_error` ("The update feed could not be
/// read.") when it is not such an object or its version is not made of
/// dot-separated numbers.
Release parse(const std::string& text);

/// Whether version `a` is numerically newer than `b` ("2.10" > "2.9"; missing
/// parts count as 0). Text that is not a version is never newer.
bool isNewer(const std::string& a, const std::string& b);

}  // namespace UpdateFeed

}  // namespace velnor::app
