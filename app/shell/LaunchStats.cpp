/*
 * Builds one small JSON POST that says the program was started and hands it to a detached thread.
 * `start` takes the endpoint from the build info and stops there when none is usable. Otherwise
 * `request` gathers the body, which reads or makes the install identifier in the settings, on the
 * caller's thread. The finished request is then moved into the worker, so the thread shares no
 * state with the caller. By default the transport is `curlPost`, whose outcome nobody sees.
 */
#include "app/shell/LaunchStats.hpp"

#include <curl/curl.h>
#include <sys/utsname.h>

#include <QString>
#include <QUrl>

#include <cctype>
#include <memory>
#include <mutex>
#include <thread>

#include "core/util/Uuid.hpp"

namespace velnor::app {

namespace {

constexpr const char* installIDKey = "statsInstallID";

// Returning the full byte count tells libcurl the data was consumed; a smaller number would abort
// the transfer. Without a callback libcurl would write the answer to standard output.
std::size_t dropBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void curlPost(const LaunchRequest& request) {
    static std::once_flag once;
    // Global setup must not run twice at the same time, and each ping has its own thread, so the
    // first one does it for all.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return;
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its time-outs, which do not suit a worker thread.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl keeps only this pointer and does not copy the body, so `request` must outlive the
    // perform call below.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, dropBody);
    curl_easy_perform(handle);  // the answer and any failure are dropped
}

}  // namespace

LaunchStats::LaunchStats(std::string url, nlohmann::json info, Settings defaults)
    : url_(std::move(url)), info_(std::move(info)), defaults_(std::move(defaults)) {}

std::optional<std::string> LaunchStats::url(const nlohmann::json& info) {
    if (!info.is_object() || info.empty()) return std::nullopt;
    const std::string text = BuildInfo::string(info, BuildInfo::statsURLKey);
    if (text.empty()) return std::nullopt;
    const QUrl parsed(QString::fromStdString(text), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.isRelative() || parsed.scheme() != QLatin1String("https") ||
        parsed.host().isEmpty())
        return std::nullopt;
    return text;
}

void LaunchStats::start(const nlohmann::json& info, Settings defaults, LaunchTransport transport) {
    // Anything but an object is read as an empty one, which has no endpoint, so the constructor
    // below is reached only with a real object.
    const auto endpoint = url(info.is_object() ? info : nlohmann::json::object());
    if (!endpoint || !transport) return;
    LaunchStats stats(*endpoint, info, std::move(defaults));
    // Built before the thread starts, so the settings are read and written on the caller's thread
    // only.
    LaunchRequest request = stats.request();
    std::thread([request = std::move(request), transport = std::move(transport)] {
        // An exception that left the thread function would end the whole program.
        try {
            transport(request);
        } catch (...) {
            // Nothing of the ping reaches the user.
        }
    }).detach();
}

LaunchRequest LaunchStats::request() {
    LaunchRequest request;
    request.method = "POST";
    request.url = url_;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.timeout = std::chrono::seconds(60);
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : body()) object[key] = value;
    request.body = object.dump();
    return request;
}

std::string LaunchStats::installID() {
    if (auto stored = defaults_.string(installIDKey)) return *stored;
    std::string id = Uuid::random();
    try {
        defaults_.set(installIDKey, id);
    } catch (...) {
        // An identifier that cannot be stored is still sent this once.
    }
    return id;
}

std::map<std::string, std::string> LaunchStats::body() {
    return {{"app", BuildInfo::string(info_, BuildInfo::nameKey)},
            {"version", version()},
            {"uuid", installID()},
            {"macos", macOSVersion()},
            {"event", "launched"}};
}

std::string LaunchStats::version() const {
    return BuildInfo::string(info_, BuildInfo::shortVersionKey) + "-" +
           BuildInfo::string(info_, BuildInfo::buildNumberKey);
}

// Reads up to three dot-separated numbers and stops at the first thing that does not fit:
// "6.8.0-45-generic" gives "6.8.0", "6.8" gives "6.8.0" and "abc" gives "0.0.0".
std::string LaunchStats::versionOfRelease(const std::string& release) {
    unsigned long parts[3] = {0, 0, 0};
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        if (at >= release.size() || !std::isdigit(static_cast<unsigned char>(release[at]))) break;
        unsigned long value = 0;
        // Takes at most nine digits, so the value cannot overflow; the loop after it skips the
        // remaining digits so that the following "." is still found.
        while (at < release.size() && std::isdigit(static_cast<unsigned char>(release[at])) && value < 100000000UL)
            value = value * 10 + static_cast<unsigned long>(release[at++] - '0');
        while (at < release.size() && std::isdigit(static_cast<unsigned char>(release[at]))) ++at;
        parts[i] = value;
        if (at >= release.size() || release[at] != '.') break;
        ++at;
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string LaunchStats::macOSVersion() {
    utsname name{};
    if (::uname(&name) != 0) return "0.0.0";
    return versionOfRelease(name.release);
}

LaunchTransport LaunchStats::curlTransport() { return curlPost; }

}  // namespace velnor::app
