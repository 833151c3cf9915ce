/*
 * Pins the text forms and fixed properties of the star removal, denoise and StarNet tool
 * enumerations. Each listed value goes through toString and back through its parser, and the
 * joined lists fix spelling and order. The names "starnet2" and "deepsnr" are shared between an
 * engine and a tool, so changing one of them alone breaks the link between the two enumerations.
 */
#include "core/tools/Engines.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velnor {
namespace {

std::string joined(auto all) {
    std::string out;
    // The separator goes before a value once there is text, so one comparison covers spelling,
    // order and count.
    for (auto value : all) out += (out.empty() ? "" : ", ") + std::string(toString(value));
    return out;
}

TEST(Engines, RawValuesRoundTripInCaseOrder) {
    EXPECT_EQ(joined(allStarRemovalEngines), "sxt, starnet2");
    EXPECT_EQ(joined(allDenoiseEngines), "nxt, deepsnr");
    EXPECT_EQ(joined(allStarNetTools), "starnet2, deepsnr");
    for (auto e : allStarRemovalEngines) EXPECT_EQ(starRemovalEngineFromString(toString(e)), e);
    for (auto e : allDenoiseEngines) EXPECT_EQ(denoiseEngineFromString(toString(e)), e);
    for (auto t : allStarNetTools) EXPECT_EQ(starNetToolFromString(toString(t)), t);
}

TEST(Engines, FreeEngineRawValueIsTheToolIdentifier) {
    EXPECT_EQ(starRemovalEngineFromString("starnet2"), StarRemovalEngine::starNet2);
    EXPECT_EQ(starNetToolFromString("starnet2"), StarNetTool::starNet2);
    EXPECT_EQ(denoiseEngineFromString("deepsnr"), DenoiseEngine::deepSNR);
    EXPECT_EQ(starNetToolFromString("deepsnr"), StarNetTool::deepSNR);
}

TEST(Engines, OtherTextsMakeNothing) {
    // Parsing is exact: other letter case, an outer space or empty text gives no value in all
    // three parsers.
    for (const char* text : {"SXT", "StarNet2", " nxt", "", "DeepSNR", "starnet2 "}) {
        EXPECT_FALSE(starRemovalEngineFromString(text)) << text;
        EXPECT_FALSE(denoiseEngineFromString(text)) << text;
        EXPECT_FALSE(starNetToolFromString(text)) << text;
    }
}

TEST(Engines, Properties) {
    EXPECT_TRUE(leavesRepairableSites(StarRemovalEngine::starXTerminator));
    EXPECT_FALSE(leavesRepairableSites(StarRemovalEngine::starNet2));
    EXPECT_EQ(displayName(StarNetTool::starNet2), "StarNet2");
    EXPECT_EQ(displayName(StarNetTool::deepSNR), "DeepSNR");
    EXPECT_EQ(minimumVersion(StarNetTool::starNet2), "2.6");
    EXPECT_EQ(minimumVersion(StarNetTool::deepSNR), "1.3");
    const std::string_view site = StarNetTools::downloadSite;
    EXPECT_FALSE(site.empty());
    // The site is a bare host name, without scheme or path; the feed address is built by adding
    // both around it.
    EXPECT_EQ(site.find('/'), std::string_view::npos);
    EXPECT_EQ(site.find(':'), std::string_view::npos);
}

}  // namespace
}  // namespace velnor
