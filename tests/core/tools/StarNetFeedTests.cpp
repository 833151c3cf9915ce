/*
 * Checks the parser of the tool download feed and the lookup of a release by tool and platform.
 * Documents are built as JSON values, turned into text and parsed, so the tests go through the
 * same entry point as real feed text. Unknown members are skipped, but a known member with a wrong
 * type or a missing key makes the whole parse fail. A lookup without a match gives an empty result
 * instead of an error.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/tools/StarNetFeed.hpp"

using namespace velnor;
using nlohmann::json;

namespace {

// A well-formed release; the tests change one part of it at a time, so a failure points to that
// part.
json release(const std::string& version, const std::string& url = "https://example.org/a.zip") {
    return {{"version", version},
            {"packages", {{"archive", {{"url", url}, {"sha256", "ABCDEF"}, {"size_bytes", 1234}}}}}};
}

StarNetFeed parsed(const json& document) { return StarNetFeed::parse(document.dump()); }

}  // namespace

TEST(StarNetFeed, PicksTheReleaseOfOneToolForExactlyOnePlatform) {
    json doc = {{"tools", {{"starnet2", {{"latest", {{"linux-x86_64", release("2.7")}, {"macos-arm64", release("2.8")}}}}}}}};
    const auto feed = parsed(doc);
    const auto found = feed.release(StarNetTool::starNet2, "linux-x86_64");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, "2.7");
    EXPECT_EQ(found->archive, (StarNetFeed::Package{"https://example.org/a.zip", "ABCDEF", 1234}));
    EXPECT_EQ(feed.release(StarNetTool::starNet2, "macos-arm64")->version, "2.8");
    // Platform keys are compared exactly, letter case included, and no other platform is offered
    // instead.
    EXPECT_FALSE(feed.release(StarNetTool::starNet2, "Linux-x86_64"));
    EXPECT_FALSE(feed.release(StarNetTool::starNet2, "linux-arm64"));
    EXPECT_FALSE(feed.release(StarNetTool::deepSNR, "linux-x86_64"));
    EXPECT_TRUE(parsed({{"tools", json::object()}}).tools.empty());
    // A feed without tools is valid and simply has nothing to offer.
    EXPECT_FALSE(parsed({{"tools", json::object()}}).release(StarNetTool::deepSNR, StarNetFeed::platform));
}

TEST(StarNetFeed, IgnoresUnknownMembersAtEveryLevel) {
    json r = release("1.3");
    r["notes"] = "fast";
    // A url of 5 would be an error inside "archive"; beside it the package is unknown and its
    // content is not examined.
    r["packages"]["delta"] = {{"url", 5}};
    r["packages"]["archive"]["mirror"] = true;
    json doc = {{"schema", 2}, {"tools", {{"deepsnr", {{"latest", {{"linux-arm64", r}}}, {"home", "x"}}}}}};
    EXPECT_EQ(parsed(doc).release(StarNetTool::deepSNR, "linux-arm64")->version, "1.3");
}

TEST(StarNetFeed, AMalformedEntryAnywhereFailsTheWholeFeed) {
    const json good = release("2.7");
    std::vector<std::pair<std::string, json>> broken;
    // Works on a copy, so each case has a single fault and the good release stays intact.
    auto without = [&](const std::string& key) {
        json r = good;
        r["packages"]["archive"].erase(key);
        return r;
    };
    auto withArchive = [&](const std::string& key, json value) {
        json r = good;
        r["packages"]["archive"][key] = std::move(value);
        return r;
    };
    broken.emplace_back("no size", without("size_bytes"));
    broken.emplace_back("no url", without("url"));
    broken.emplace_back("no sha256", without("sha256"));
    broken.emplace_back("size as text", withArchive("size_bytes", "1234"));
    broken.emplace_back("size as fraction", withArchive("size_bytes", 12.5));
    // This is 2^64 - 1, an integer to the JSON library but above the largest signed 64-bit value,
    // so testing for an integer is not enough.
    broken.emplace_back("size beyond 64 bits", withArchive("size_bytes", 18446744073709551615ull));
    broken.emplace_back("relative url", withArchive("url", "files/a.zip"));
    broken.emplace_back("not an address", withArchive("url", "::::"));
    broken.emplace_back("version as number", json{{"version", 2}, {"packages", good["packages"]}});
    broken.emplace_back("no packages", json{{"version", "2"}});
    broken.emplace_back("release not an object", json("2.7"));
    for (const auto& [label, bad] : broken) {
        // The bad release belongs to another tool and an unused platform name, next to a good one.
        // Parsing must still fail, so faults show up regardless of which release is asked for.
        json doc = {{"tools", {{"starnet2", {{"latest", {{"linux-x86_64", good}}}}}, {"deepsnr", {{"latest", {{"other", bad}}}}}}}};
        EXPECT_THROW(parsed(doc), JSONCodingError) << label;
    }
    // The message names the feed and the key at fault, without the JSON library's own wording.
    try {
        json doc = {{"tools", {{"deepsnr", {{"latest", {{"other", withArchive("size_bytes", "1234")}}}}}}}};
        parsed(doc);
        ADD_FAILURE() << "a size given as text was accepted";
    } catch (const JSONCodingError& e) {
        // The message spells out the path from the top of the document down to the key, which
        // makes a fault in a long feed easy to find.
        EXPECT_STREQ(e.what(), "The tool download feed's \"tools\".\"deepsnr\".\"latest\".\"other\".\"packages\"."
                               "\"archive\".\"size_bytes\" value is not an integer.");
    }
    try {
        StarNetFeed::parse("{\"tools\": {\"starnet2\": {}}}");
        ADD_FAILURE() << "a tool without \"latest\" was accepted";
    } catch (const JSONCodingError& e) {
        EXPECT_STREQ(e.what(), "The tool download feed's \"tools\".\"starnet2\" has no \"latest\" key.");
    }
    // Text that is not JSON, a top level that is no object, a missing "tools" and a tool without
    // "latest" share one error type, so callers need a single handler.
    EXPECT_THROW(StarNetFeed::parse("not json"), JSONCodingError);
    EXPECT_THROW(parsed(json::array()), JSONCodingError);
    EXPECT_THROW(parsed({{"tool", json::object()}}), JSONCodingError);
    EXPECT_THROW(parsed({{"tools", {{"starnet2", json::object()}}}}), JSONCodingError);
}

TEST(StarNetFeed, AddressAndPlatformOfThisBuild) {
    EXPECT_EQ(StarNetFeed::url, "https://" + std::string(StarNetTools::downloadSite) + "/cli-tools/latest.json");
    EXPECT_TRUE(StarNetFeed::platform == "linux-x86_64" || StarNetFeed::platform == "linux-arm64");
}
