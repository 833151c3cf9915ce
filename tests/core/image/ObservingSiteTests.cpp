/*
 * Checks how an ObservingSite is made from FITS cards, GPS properties and JSON, and how it
 * compares and hashes. The two table-driven suites expect nullopt for unusable input, whereas JSON
 * decoding throws and the plain constructor accepts any numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/image/ObservingSite.hpp"

using namespace velnor;

namespace {

// An absent card is nullopt and an empty one is "", which are different inputs. In expected,
// nullopt means the cards must be rejected.
struct CardCase {
    std::optional<std::string> lat;
    std::optional<std::string> lon;
    std::optional<ObservingSite> expected;
};

// GoogleTest uses this to print the parameter, so a failure shows the card texts.
std::ostream& operator<<(std::ostream& out, const CardCase& c) {
    return out << "SITELAT=" << (c.lat ? "'" + *c.lat + "'" : "(none)") << " SITELONG="
               << (c.lon ? "'" + *c.lon + "'" : "(none)");
}

class SiteFromCards : public ::testing::TestWithParam<CardCase> {};

TEST_P(SiteFromCards, ReadsOrRejects) {
    const CardCase& c = GetParam();
    std::map<std::string, std::string> cards{{"OBJECT", "M 42"}, {"EXPTIME", "30.0"}};
    if (c.lat) cards["SITELAT"] = *c.lat;
    if (c.lon) cards["SITELONG"] = *c.lon;
    const auto site = ObservingSite::fromFITSCards(cards);
    // ASSERT ends the test on a mismatch, so c.expected has a value wherever it is dereferenced
    // below.
    ASSERT_EQ(site.has_value(), c.expected.has_value());
    if (site) {
        EXPECT_EQ(site->latitude, c.expected->latitude);
        EXPECT_EQ(site->longitude, c.expected->longitude);
    }
}

// The whole text must be one number, with no spaces around it, and the limits of 90 and 180 are
// included. A zero in one coordinate is fine, but zero in both is rejected. The case with an
// embedded NUL passes its length explicitly; otherwise the string would end at 51 and be a valid
// latitude.
const CardCase cardCases[] = {
    {"51.0367", "3.69361", ObservingSite(51.0367, 3.69361)},
    {"-31.27", "-149.06", ObservingSite(-31.27, -149.06)},
    {"+12.5", "1e1", ObservingSite(12.5, 10)},
    {"0x1p3", "4", ObservingSite(8, 4)},  // hexadecimal floating point reads like the C library
    {"0", "0", std::nullopt},
    {"0.0", "-0", std::nullopt},
    {"0", "17.5", ObservingSite(0, 17.5)},
    {"-45", "0", ObservingSite(-45, 0)},
    {"90", "180", ObservingSite(90, 180)},
    {"-90", "-180", ObservingSite(-90, -180)},
    {"90.000001", "10", std::nullopt},
    {"10", "-180.5", std::nullopt},
    {"nan", "10", std::nullopt},
    {"10", "inf", std::nullopt},
    {"abc", "10", std::nullopt},
    {"", "10", std::nullopt},
    {" 51.0", "3.7", std::nullopt},
    {"51.0 ", "3.7", std::nullopt},
    {"51.0", "\t3.7", std::nullopt},
    {"51,5", "3.7", std::nullopt},
    {"+51 03 00.000", "+03 41 00.000", std::nullopt},  // sexagesimal is not read
    {"51:03:00", "3.7", std::nullopt},
    {std::string("51\0", 3), "3.7", std::nullopt},
    {"51.0", std::nullopt, std::nullopt},
    {std::nullopt, "3.7", std::nullopt},
    {std::nullopt, std::nullopt, std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Cards, SiteFromCards, ::testing::ValuesIn(cardCases));

struct GPSCase {
    ObservingSite::GPSProperties gps;
    std::optional<ObservingSite> expected;
};

class SiteFromGPS : public ::testing::TestWithParam<GPSCase> {};

TEST_P(SiteFromGPS, AppliesReferencesAndRange) {
    const GPSCase& c = GetParam();
    const auto site = ObservingSite::fromGPS(c.gps);
    ASSERT_EQ(site.has_value(), c.expected.has_value());
    if (site) {
        EXPECT_EQ(*site, *c.expected);
    }
}

// Only the exact references "S" and "W" change the sign; lower case, a full word or no reference
// leaves the value as given. So "South" with 12.5 stays 12.5, while "W" in the same case turns
// 30.25 into -30.25. The range and the rule against two zeros apply here too.
const GPSCase gpsCases[] = {
    {{12.5, 30.25, "N", "E"}, ObservingSite(12.5, 30.25)},
    {{12.5, 30.25, "S", "W"}, ObservingSite(-12.5, -30.25)},
    {{12.5, 30.25, "s", "w"}, ObservingSite(12.5, 30.25)},
    {{12.5, 30.25, std::nullopt, std::nullopt}, ObservingSite(12.5, 30.25)},
    {{12.5, 30.25, "South", "W"}, ObservingSite(12.5, -30.25)},
    {{0.0, 0.0, "S", "W"}, std::nullopt},
    {{0.0, 5.0, "S", "W"}, ObservingSite(-0.0, -5.0)},
    {{90.0, 180.0, "S", "W"}, ObservingSite(-90, -180)},
    {{90.5, 10.0, "S", "E"}, std::nullopt},
    {{10.0, 181.0, "N", "W"}, std::nullopt},
    {{std::nan(""), 10.0, "N", "E"}, std::nullopt},
    {{std::nullopt, 10.0, "N", "E"}, std::nullopt},
    {{10.0, std::nullopt, "N", "E"}, std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(GPS, SiteFromGPS, ::testing::ValuesIn(gpsCases));

TEST(ObservingSite, PlainInitializerKeepsValuesUnchecked) {
    // Both values are out of range on purpose: limits are enforced when reading cards or GPS
    // properties, not here.
    const ObservingSite site(123.0, -400.0);
    EXPECT_EQ(site.latitude, 123.0);
    EXPECT_EQ(site.longitude, -400.0);
}

TEST(ObservingSite, JSONRoundTripWritesBothMembers) {
    const ObservingSite site(51.0367, -3.69361);
    const nlohmann::json json = site;
    EXPECT_EQ(json.dump(), R"({"latitude":51.0367,"longitude":-3.69361})");
    EXPECT_EQ(json.get<ObservingSite>(), site);
    // Members may come in any order, integers are accepted as numbers, and unknown members are
    // ignored.
    EXPECT_EQ(nlohmann::json::parse(R"({"longitude": 2, "latitude": -1, "elevation": 10})").get<ObservingSite>(),
              ObservingSite(-1, 2));
}

TEST(ObservingSite, JSONDecodingRequiresBothNumbers) {
    // Each text is valid JSON, so the exception has to come from the conversion and not from
    // parse. The cases cover a missing member, wrong member types and a document that is not an
    // object.
    for (const char* text : {R"({"latitude": 51.0})", R"({"longitude": 3.0})", R"({"latitude": null, "longitude": 3})",
                             R"({"latitude": "51", "longitude": 3})", R"({"latitude": true, "longitude": 3})",
                             R"({"latitude": 51, "longitude": [3]})", R"([51, 3])", R"(null)"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(nlohmann::json::parse(text).get<ObservingSite>(), nlohmann::json::exception);
    }
}

TEST(ObservingSite, EqualityAndHashUseBothValues) {
    // The repeated site collapses into one entry, while the swapped pair stays separate, leaving
    // two.
    std::unordered_set<ObservingSite> sites{ObservingSite(1, 2), ObservingSite(2, 1), ObservingSite(1, 2)};
    EXPECT_EQ(sites.size(), 2u);
    EXPECT_NE(ObservingSite(1, 2), ObservingSite(2, 1));
    // 0.0 and -0.0 compare equal, so their hashes must match too, or a set could hold the same
    // site twice.
    EXPECT_EQ(std::hash<ObservingSite>{}(ObservingSite(0.0, 5)), std::hash<ObservingSite>{}(ObservingSite(-0.0, 5)));
}

}  // namespace
