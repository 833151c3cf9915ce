/*
 * Decides whether a build names an update feed, reads the feed's JSON and compares dotted version
 * numbers. Versions go through numbers(), which parse() uses to refuse a bad feed and isNewer()
 * uses to order two versions part by part.
 */
#include "app/shell/UpdateFeed.hpp"

#include <QString>
#include <QUrl>

#include <cctype>
#include <stdexcept>
#include <vector>

namespace velnor::app::UpdateFeed {

namespace {

// Splits "2.10" into {2, 10}. Empty text, an empty part as in "1." or "1..2", and other characters
// as in "1.0-b" give nullopt.
std::optional<std::vector<unsigned long long>> numbers(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::vector<unsigned long long> parts;
    std::size_t at = 0;
    while (true) {
        const std::size_t begin = at;
        unsigned long long value = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
            // Refuses a 19th digit, leading zeros included; 18 digits always fit in 64 bits, so
            // value cannot overflow.
            if (at - begin >= 18) return std::nullopt;
            value = value * 10 + static_cast<unsigned long long>(text[at++] - '0');
        }
        if (at == begin) return std::nullopt;
        parts.push_back(value);
        if (at == text.size()) return parts;
        if (text[at] != '.') return std::nullopt;
        ++at;
    }
}

bool isHttps(const std::string& text) {
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

}  // namespace

bool isConfigured(const std::string& identifier, const nlohmann::json& info) {
    if (identifier.empty()) return false;
    if (!info.is_object() || info.empty()) return false;
    return !address(info).empty();
}

bool isConfigured() { return isConfigured(BuildInfo::identifier, BuildInfo::info()); }

std::string address(const nlohmann::json& info) { return BuildInfo::string(info, BuildInfo::updateFeedKey); }

Release parse(const std::string& text) {
    const auto unreadable = [] { return std::runtime_error("The update feed could not be read."); };
    // With exceptions switched off, malformed text yields a discarded value, which is no object
    // and so fails the next test.
    const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object()) throw unreadable();
    Release release;
    release.version = BuildInfo::string(object, "version");
    if (!numbers(release.version)) throw unreadable();
    const std::string page = BuildInfo::string(object, "page");
    // A page that is not https is dropped without failing the feed; the version still counts.
    if (isHttps(page)) release.page = page;
    return release;
}

bool isNewer(const std::string& a, const std::string& b) {
    const auto left = numbers(a);
    const auto right = numbers(b);
    if (!left) return false;
    // A readable version beats an unreadable one, so a build with an odd version string is still
    // told of a release.
    if (!right) return true;
    const std::size_t count = std::max(left->size(), right->size());
    for (std::size_t i = 0; i < count; ++i) {
        // Pads the shorter version with zeros: "1.2" equals "1.2.0", while "1.2.1" is newer than
        // both.
        const unsigned long long x = i < left->size() ? (*left)[i] : 0;
        const unsigned long long y = i < right->size() ? (*right)[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace velnor::app::UpdateFeed
