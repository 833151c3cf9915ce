#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/BuildInfo.hpp"
#include "core/util/Settings.hpp"

namespace velnor::app {

/// One request of the launch ping.
struct LaunchRequest {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::seconds timeout{0};
    std::string body;
};

/// Sends a request and drops its answer; any failure is dropped too. Called
/// on a detached worker thread.
using LaunchTransport = std::function<void(const LaunchRequest&)>;

/// The launch ping: one small JSON POST per start, sent only when the build
/// names an https "VelnorStatsURL" (a plain http address counts as none).
/// Its body has the five string members "app", "version", "uuid", "macos"
/// (the kernel release as major.minor.patch) and "event" ("launched").
class LaunchStats {
public:
    LaunchStats(std::string url, nlohmann::json info, Settings defaults);

    const std::string& url() const { return url_; }

    /// The endpoint of `info`: none for a missing or empty dictionary, a
    /// missing, non-string or empty entry, or an address that is not an
    /// absolute https URL with a host.
    static std::optional<std::string> url(const nlohmann::json& info);

    /// Sends at most one ping for `info` through `transport` from a detached
    /// thread and returns at once. Without an endpoint nothing is sent and no
    /// install identifier is made.
    static void start(const nlohmann::json& info = BuildInfo::info(), Settings defaults = Settings(),
                      LaunchTransport transport = curlTransport());

    /// The request `start` sends (this makes the install identifier).
    LaunchRequest request();

    /// The install identifier under "statsInstallID", made (a random
    /// upper-case UUID) and stored on first use.
    std::string installID();
    /// The five members of the body.
    std::map<std::string, std::string> body();
    /// The kernel's release as three decimal numbers joined by "." ("6.1.0").
    static std::string macOSVersion();
    /// The same for a release text; missing numbers read as 0.
    static std::string versionOfRelease(const std::string& release);

    /// A libcurl POST: https only (redirects too), certificates and host
    /// names verified, the request's time-out.
    static LaunchTransport curlTransport();

private:
    std::string version() const;

    std::string url_;
    nlohmann::json info_;
    Settings defaults_;
};

}  // namespace velnor::app
