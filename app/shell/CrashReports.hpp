#pragma once
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/shell/BuildInfo.hpp"

namespace velnor::app {

/// The crash reporter. When the build's dictionary carries its configuration
/// (an object under `BuildInfo::crashReportingKey` with a non-empty "apiKey"),
/// `start()` installs a handler of the fatal signals that writes a short report
/// (the signal, the version and a backtrace) into `folder()` and then lets the
/// signal's default action end the process. Otherwise nothing is started.
namespace CrashReports {

/// False for a missing or empty dictionary, a missing configuration or one
/// that is not an object, or an "apiKey" that is missing, not a string or empty.
bool isConfigured(const nlohmann::json& info);

/// Installs the handler when `info` is configured; does nothing otherwise.
/// Never fails: a folder that cannot be made leaves the reporter off.
void start(const nlohmann::json& info = BuildInfo::info());

/// `$XDG_STATE_HOME/velnor/crashes` (default `~/.local/state/velnor/crashes`),
/// made with mode 0700 by `start()`.
std::filesystem::path folder();

}  // namespace CrashReports

}  // namespace velnor::app
