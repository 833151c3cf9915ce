/*
 * Turns the JSON download feed into nested maps of tools and platforms, and looks releases up in
 * them. Decoding runs top down: the parser walks tools and platforms, helpers decode the release
 * and package below them, and the path of the current value is passed along so that an error can
 * name the exact key. A failure at any depth throws out of the parser, so a caller gets the whole
 * feed or nothing. The lookup reads only the finished maps and answers a missing entry with an
 * empty optional.
 */
#include "core/tools/StarNetFeed.hpp"

#include <curl/curl.h>

#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/util/JSONNumbers.hpp"

namespace velnor {

using nlohmann::json;

namespace {

using Kind = JSONCodingError::Kind;

// Where a value sits in the feed, for messages: the feed's "tools"."starnet2"."latest".
struct Where {
    std::string path;
    // Returns a new path and leaves this one unchanged, so one parent serves several children. The
    // dot goes only between parts: an empty path / "tools" gives "tools", and / "starnet2" then
    // gives "tools"."starnet2".
    Where operator/(const std::string& key) const { return {path + (path.empty() ? "" : ".") + "\"" + key + "\""}; }
    std::string value() const { return path.empty() ? "The tool download feed" : "The tool download feed's " + path + " value"; }
};

[[noreturn]] void fail(Kind kind, const std::string& message) { throw JSONCodingError(kind, message); }

const json& objectValue(const json& value, const Where& where) {
    if (!value.is_object()) fail(Kind::typeMismatch, where.value() + " is not an object.");
    return value;
}

// The returned reference points into `object`, so the parsed document must outlive it. The object
// test comes first because find() on a non-object just returns end(), which would be reported as a
// missing key instead of a wrong type.
const json& member(const json& object, const char* name, const Where& where) {
    const auto it = objectValue(object, where).find(name);
    if (it == object.end()) {
        const std::string owner = where.path.empty() ? "The tool download feed" : "The tool download feed's " + where.path;
        fail(Kind::keyNotFound, owner + " has no \"" + name + "\" key.");
    }
    return *it;
}

std::string stringMember(const json& object, const char* name, const Where& where) {
    const json& value = member(object, name, where);
    if (!value.is_string()) fail(Kind::typeMismatch, (where / name).value() + " is not a text.");
    return value.get<std::string>();
}

// An absolute address with a scheme and a host.
bool isAbsoluteAddress(const std::string& text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle) return false;
    // The flag admits schemes this libcurl does not support itself. No default scheme is
    // requested, so a bare "host/tool.zip" fails here.
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
    char* host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return false;
    const bool hasHost = *host != '\0';
    curl_free(host);
    return hasHost;
}

StarNetFeed::Package decodePackage(const json& object, const Where& where) {
    StarNetFeed::Package package;
    package.url = stringMember(object, "url", where);
    if (!isAbsoluteAddress(package.url)) fail(Kind::dataCorrupted, (where / "url").value() + " is not an absolute address.");
    package.sha256 = stringMember(object, "sha256", where);
    const json& size = member(object, "size_bytes", where);
    // Only a JSON integer counts: 12.0 is refused like 12.5.
    if (!size.is_number_integer()) fail(Kind::typeMismatch, (where / "size_bytes").value() + " is not an integer.");
    // An unsigned number above the signed range still passes the integer test: 9223372036854775808
    // gets as far as this conversion.
    const auto bytes = JSONNumbers::integer(size);
    if (!bytes) fail(Kind::dataCorrupted, (where / "size_bytes").value() + " does not fit 64 bits.");
    package.sizeBytes = *bytes;
    return package;
}

StarNetFeed::Release decodeRelease(const json& object, const Where& where) {
    objectValue(object, where);
    StarNetFeed::Release release;
    release.version = stringMember(object, "version", where);
    const Where packages = where / "packages";
    release.archive = decodePackage(objectValue(member(member(object, "packages", where), "archive", packages), packages / "archive"),
                                    packages / "archive");
    return release;
}

}  // namespace

StarNetFeed StarNetFeed::parse(std::string_view bytes) {
    // The last argument turns parse exceptions off; malformed text then gives a discarded value,
    // which the next line tests.
    const json document = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document.is_discarded()) fail(Kind::dataCorrupted, "The tool download feed is not valid JSON.");
    const Where top;
    StarNetFeed feed;
    const Where toolsAt = top / "tools";
    // items() refers into `document`, which therefore has to stay a named local for the whole
    // loop.
    for (const auto& [identifier, entry] : objectValue(member(document, "tools", top), toolsAt).items()) {
        const Where toolAt = toolsAt / identifier;
        const Where latestAt = toolAt / "latest";
        Tool tool;
        for (const auto& [platform, release] : objectValue(member(entry, "latest", toolAt), latestAt).items())
            tool.latest.emplace(platform, decodeRelease(release, latestAt / platform));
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
