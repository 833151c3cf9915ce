#include "core/tools/StarNetFeed.hpp"

#include <curl/curl.h>

#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

namespace velnor {

using nlohmann::json;

namespace {

const json& member(const json& object, const char* name) {
    if (!object.is_object()) throw json::type_error::create(302, "expected an object", &object);
    return object.at(name);  // out_of_range when missing
}

const json& objectMember(const json& object, const char* name) {
    const json& value = member(object, name);
    if (!value.is_object()) throw json::type_error::create(302, std::string("\"") + name + "\" must be an object", &value);
    return value;
}

std::string stringMember(const json& object, const char* name) {
    const json& value = member(object, name);
    if (!value.is_string()) throw json::type_error::create(302, std::string("\"") + name + "\" must be a string", &value);
    return value.get<std::string>();
}

// An absolute address with a scheme and a host.
bool isAbsoluteAddress(const std::string& text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle) return false;
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
    char* host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return false;
    const bool hasHost = *host != '\0';
    curl_free(host);
    return hasHost;
}

StarNetFeed::Package decodePackage(const json& object) {
    StarNetFeed::Package package;
    package.url = stringMember(object, "url");
    if (!isAbsoluteAddress(package.url))
        throw json::other_error::create(501, "\"url\" is not an absolute address", &object.at("url"));
    package.sha256 = stringMember(object, "sha256");
    const json& size = member(object, "size_bytes");
    if (size.is_number_integer() && !size.is_number_unsigned()) {
        package.sizeBytes = size.get<std::int64_t>();
    } else if (size.is_number_unsigned() &&
               size.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        package.sizeBytes = static_cast<std::int64_t>(size.get<std::uint64_t>());
    } else {
        throw json::type_error::create(302, "\"size_bytes\" must be an integer that fits 64 bits", &size);
    }
    return package;
}

StarNetFeed::Release decodeRelease(const json& object) {
    if (!object.is_object()) throw json::type_error::create(302, "a release must be an object", &object);
    StarNetFeed::Release release;
    release.version = stringMember(object, "version");
    release.archive = decodePackage(objectMember(objectMember(object, "packages"), "archive"));
    return release;
}

}  // namespace

StarNetFeed StarNetFeed::parse(std::string_view bytes) {
    const json document = json::parse(bytes.begin(), bytes.end());
    if (!document.is_object()) throw json::type_error::create(302, "the feed must be an object", &document);
    StarNetFeed feed;
    for (const auto& [identifier, entry] : objectMember(document, "tools").items()) {
        if (!entry.is_object()) throw json::type_error::create(302, "a tool entry must be an object", &entry);
        Tool tool;
        for (const auto& [platform, release] : objectMember(entry, "latest").items())
            tool.latest.emplace(platform, decodeRelease(release));
        feed.tools.emplace(identifier, std::move(tool));
    }
    return feed;
}

std::optional<StarNetFeed::Release> StarNetFeed::release(StarNetTool tool, std::string_view platform) const {
    const auto entry = tools.find(std::string(toString(tool)));
    if (entry == tools.end()) return std::nullopt;
    const auto found = entry->second.latest.find(std::string(platform));
    if (found == entry->second.latest.end()) return std::nullopt;
    return found->second;
}

}  // namespace velnor
