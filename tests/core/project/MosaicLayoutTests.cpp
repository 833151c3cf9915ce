/*
 * Checks the stored layout of a mosaic: which light files belong to which panel, and the two
 * scales. A layout is built directly or from a session, goes through JSON and back, and is then
 * asked to sort given files by panel. Files are matched by the path they resolve to, while answers
 * use the path as the caller gave it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/project/MosaicLayout.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

/// Stands in for the mosaic session reader's result.
struct FakeSession {
    // fromSession accepts this local type, so it works by member names rather than on one fixed
    // session class. The tests fill the structs by position, so the order of members matters.
    struct Panel {
        std::int64_t id;
        fs::path folder;
        std::vector<fs::path> lights;
    };
    fs::path folder;
    std::vector<Panel> panels;
    double scaleX;
    double scaleY;
};

MosaicLayout sample() {
    // The tests do not create these paths, so the lookups on this layout must work for files that
    // do not exist.
    return MosaicLayout("/s", {MosaicLayout::Panel(1, {"/s/p1/a.fit", "/s/p1/b.fit"}), MosaicLayout::Panel(2, {"/s/p2/c.fit"})},
                        0.75, 1.25);
}

TEST(MosaicLayout, JSONRoundTripAndStrictKeys) {
    const MosaicLayout layout = sample();
    const json j = layout;
    EXPECT_EQ(j.get<MosaicLayout>(), layout);
    EXPECT_EQ(j["panels"][0]["id"], 1);
    EXPECT_TRUE(j["scaleX"].is_number());

    // Unknown keys are ignored at both levels; the strictness lies in the required keys and their
    // types.
    json extra = j;
    extra["note"] = "kept out";
    extra["panels"][0]["other"] = 3;
    EXPECT_EQ(extra.get<MosaicLayout>(), layout);

    // Every key is required at both levels, and of its own kind.
    const std::vector<std::function<void(json&)>> breakers = {
        [](json& b) { b.erase("scaleY"); },
        [](json& b) { b.erase("folder"); },
        [](json& b) { b.erase("panels"); },
        [](json& b) { b["panels"][0].erase("lights"); },
        [](json& b) { b["panels"][1].erase("id"); },
        [](json& b) { b["scaleX"] = "0.75"; },
        [](json& b) { b["panels"][0]["id"] = 1.5; },
        [](json& b) { b["panels"][0]["lights"][0] = 7; },
        [](json& b) { b["scaleY"] = nullptr; },
    };
    // Each case breaks a fresh copy, so one fault cannot hide another. An id of 1.5 must be
    // refused, although the library's own conversion to an integer would cut it to 1.
    for (std::size_t i = 0; i < breakers.size(); ++i) {
        json broken = j;
        breakers[i](broken);
        EXPECT_THROW(broken.get<MosaicLayout>(), json::exception) << "case " << i;
    }
}

TEST(MosaicLayout, PanelsAmongKeepsStoredOrderAndGivenOrder) {
    const MosaicLayout layout = sample();
    // Panels without a matching file still get an entry with an empty list, so the result has one
    // entry per stored panel.
    const auto empty = layout.panelsAmong({});
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_EQ(empty[0], (MosaicLayout::PanelLights{1, {}}));
    EXPECT_EQ(empty[1], (MosaicLayout::PanelLights{2, {}}));

    // Panels come out in stored order, but the lights within one follow the input: b.fit before
    // a.fit here. The file outside the mosaic appears nowhere.
    const auto found = layout.panelsAmong({"/s/p2/c.fit", "/elsewhere/x.fit", "/s/p1/b.fit", "/s/p1/a.fit"});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (MosaicLayout::PanelLights{1, {"/s/p1/b.fit", "/s/p1/a.fit"}}));
    EXPECT_EQ(found[1], (MosaicLayout::PanelLights{2, {"/s/p2/c.fit"}}));
}

TEST(MosaicLayout, PanelIDsLeavesOutsidersOutAndFirstPanelWins) {
    MosaicLayout layout = sample();
    // Now a.fit is listed by panels 1 and 3, and the earlier panel in the list must claim it.
    layout.panels.emplace_back(3, std::vector<std::string>{"/s/p1/a.fit"});
    const auto ids = layout.panelIDs({"/s/p1/a.fit", "/s/p2/c.fit", "/s/other.fit"});
    EXPECT_EQ(ids, (std::map<std::string, std::int64_t>{{"/s/p1/a.fit", 1}, {"/s/p2/c.fit", 2}}));
}

TEST(MosaicLayout, LinksResolveToTheStoredLight) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "session" / "p1");
    test::writeFile(dir.path() / "session" / "p1" / "a.fit", "x");
    test::writeFile(dir.path() / "session" / "p1" / "b.fit", "x");
    fs::create_directory_symlink(dir.path() / "session", dir.path() / "linked");
    fs::create_symlink(dir.path() / "session" / "p1" / "a.fit", dir.path() / "a-link.fit");

    // The session is reached through the linked folder, so each of its paths differs in text from
    // the real one.
    FakeSession session{dir.path() / "linked",
                        {{1, dir.path() / "linked" / "p1",
                          {dir.path() / "linked" / "p1" / "a.fit", dir.path() / "linked" / "p1" / "b.fit"}}},
                        2.0,
                        3.0};
    const MosaicLayout layout = MosaicLayout::fromSession(session);
    // The expected paths are resolved as well, since the temporary folder may itself be reached
    // through a link.
    const fs::path real = fs::canonical(dir.path() / "session");
    EXPECT_EQ(layout.folder, real.string());
    ASSERT_EQ(layout.panels.size(), 1u);
    EXPECT_EQ(layout.panels[0].lights, (std::vector<std::string>{(real / "p1" / "a.fit").string(), (real / "p1" / "b.fit").string()}));
    EXPECT_EQ(layout.scaleX, 2.0);
    EXPECT_EQ(layout.scaleY, 3.0);

    const fs::path link = dir.path() / "a-link.fit";
    // The link has another name and folder than the stored light, so only resolving it finds panel
    // 1. The answer holds the link as given, not its target.
    const auto panels = layout.panelsAmong({link});
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].lights, std::vector<fs::path>{link});
    // The map's keys are likewise the given strings, so a caller can look up its own paths without
    // resolving them.
    EXPECT_EQ(layout.panelIDs({link.string()}), (std::map<std::string, std::int64_t>{{link.string(), 1}}));
}

}  // namespace
}  // namespace velnor
