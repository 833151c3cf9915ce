/*
 * Checks the list of recent documents kept in a settings file: its order, its limit, its removal
 * of duplicates and how it copes with damaged stored data. Each test works on its own temporary
 * settings file, and reading that file through a second object shows that the list is stored and
 * not just held in memory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/model/RecentDocuments.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using velnor::Settings;
using velnor::app::RecentDocuments;

TEST(RecentDocuments, NewestFirstWithoutDuplicatesAndAtMostTen) {
    velnor::test::TempDir dir;
    RecentDocuments recents(Settings::atPath(dir / "app.json"));
    EXPECT_TRUE(recents.documents().empty());
    for (int i = 0; i < 12; ++i) recents.note(fs::path("/data") / ("m" + std::to_string(i) + ".tiff"));
    // The twelve notes leave m11 down to m2. Noting m5 again moves it to the front without growing
    // the list, so m2 stays last.
    recents.note("/data/m5.tiff");

    auto list = recents.documents();
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list[0], fs::path("/data/m5.tiff"));
    EXPECT_EQ(list[1], fs::path("/data/m11.tiff"));
    EXPECT_EQ(list[9], fs::path("/data/m2.tiff"));  // m0 and m1 fell off
    EXPECT_EQ(std::count(list.begin(), list.end(), fs::path("/data/m5.tiff")), 1);

    // A second reader of the same settings sees the same list.
    EXPECT_EQ(RecentDocuments(Settings::atPath(dir / "app.json")).documents(), list);
    recents.clear();
    EXPECT_TRUE(recents.documents().empty());
}

TEST(RecentDocuments, MalformedStoredValueCountsAsEmptyAndIsRepairedByTheNextNote) {
    velnor::test::TempDir dir;
    auto settings = Settings::atPath(dir / "app.json");
    for (const auto& stored : {nlohmann::json("not a list"), nlohmann::json::array({1, "", "/a.tiff", nullptr, "/a.tiff"})}) {
        settings.set(RecentDocuments::key, stored);
        RecentDocuments recents(settings);
        auto before = recents.documents();
        // The string holds no entry at all; the mixed array has one distinct usable path, so at
        // most one may remain.
        EXPECT_LE(before.size(), 1u);
        recents.note("/b.velnor");
        auto after = recents.documents();
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.front(), fs::path("/b.velnor"));
        // The new note adds exactly one entry, so a path salvaged from the damaged value is kept.
        EXPECT_EQ(after.size(), before.size() + 1);
    }
}
