/*
 * Checks reading, writing and comparing recipe files, and the crop rectangle they hold. Text is
 * parsed to JSON, missing keys take defaults, older versions are adjusted, and a wrong value ends
 * the read with an error that tells its kind. Reading from a file adds limits on size and number
 * of values, and a recipe that cannot be stored must leave the existing file as it was. The crop
 * cases test the bounds arithmetic up to the ends of the 64-bit range.
 */
#include "core/develop/Recipe.hpp"
#include "core/develop/RecipeFile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

// Goes from text straight to fromJSON, so file access and its size limit play no part in the cases
// that use it.
Recipe decode(const std::string& text) { return Recipe::fromJSON(nlohmann::json::parse(text)); }

// Takes the keys from the raw text in the order written, which a parsed nlohmann object would hide
// by sorting them. The pattern wants exactly two spaces before the quote, so keys indented deeper
// are not counted.
std::vector<std::string> topLevelKeys(const std::string& text) {
    std::vector<std::string> keys;
    static const std::regex key(R"re(^  "([^"]+)":)re");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::smatch m;
        // The match holds iterators into this string, so it must be a named one that outlives the
        // use of m.
        const std::string line = text.substr(start, end - start);
        if (std::regex_search(line, m, key)) keys.push_back(m[1]);
        start = end + 1;
    }
    return keys;
}

TEST(RecipeFile, EmptyObjectIsTheDefaultRecipe) {
    Recipe r = decode("{}");
    EXPECT_EQ(r, Recipe());
    EXPECT_EQ(r.starRendering, StarRendering::scene);
    EXPECT_EQ(r.version, 3);
}

TEST(RecipeFile, StarRenderingInferredFromVersionAndNewerKeys) {
    struct Case {
        const char* json;
        StarRendering expected;
    };
    // Below version 3 the rendering defaults to layer, unless a newer key such as contrast,
    // starDefinition or balanceTrimBlue is there; its presence counts even when it is null. A null
    // starRendering counts as not given, so version 2 still leads to layer. A null version is
    // treated like a missing one, as current.
    const Case cases[] = {
        {R"({"version":2})", StarRendering::layer},
        {R"({"version":2,"contrast":1})", StarRendering::scene},
        {R"({"version":2,"starDefinition":null})", StarRendering::scene},
        {R"({"version":1,"balanceTrimBlue":1.1})", StarRendering::scene},
        {R"({"version":2,"starRendering":null})", StarRendering::layer},
        {R"({"version":2,"starRendering":"scene"})", StarRendering::scene},
        {R"({"version":3})", StarRendering::scene},
        {R"({"version":null})", StarRendering::scene},
        {R"({"starRendering":"layer"})", StarRendering::layer},
    };
    for (const Case& c : cases) {
        Recipe r = decode(c.json);
        EXPECT_EQ(r.starRendering, c.expected) << c.json;
        // An old recipe is a current one once read, so writing it out cannot set off the inference
        // a second time.
        EXPECT_EQ(r.version, 3) << c.json;
    }
}

TEST(RecipeFile, OldDenoiseStrengthDroppedWithoutSeparatedStars) {
    // A strength from before version 2 is dropped unless starless is true; in version 2 it is kept
    // either way.
    EXPECT_FALSE(decode(R"({"version":1,"denoiseStrength":0.9})").denoiseStrength);
    EXPECT_FALSE(decode(R"({"version":0,"denoiseStrength":0.9,"starless":false})").denoiseStrength);
    EXPECT_EQ(decode(R"({"version":1,"denoiseStrength":0.9,"starless":true})").denoiseStrength, 0.9);
    EXPECT_EQ(decode(R"({"version":2,"denoiseStrength":0.9})").denoiseStrength, 0.9);
    EXPECT_EQ(decode(R"({"version":2,"denoiseStrength":0.9,"starless":true})").denoiseStrength, 0.9);
}

TEST(RecipeFile, VersionAboveCurrentIsKeptBelowIsRaised) {
    Recipe seven = decode(R"({"version":7})");
    EXPECT_EQ(seven.version, 7);
    EXPECT_EQ(decode(seven.jsonText()).version, 7);
    EXPECT_EQ(decode(R"({"version":-4})").version, 3);
}

TEST(RecipeFile, ValuesOfEveryKindAreRead) {
    Recipe r = decode(R"({
        "skyTarget": 0.2, "stretchMode": "ghs", "palette": "hubble", "starless": true, "starDefinition": 2,
        "sensor": "a7iv", "sharpenAmount": 0, "rotation": 270, "crop": {"x": 1, "y": 2, "width": 30, "height": 40},
        "skySamples": [{"x": 5, "y": 6, "kind": "object"}, {"x": 7, "y": 8, "kind": "sky"}],
        "ringRepair": false, "smoothColorRadius": 4, "cliCommand": "ignored", "somethingNew": [1, 2]
    })");
    EXPECT_EQ(r.skyTarget, 0.2);
    EXPECT_EQ(r.stretchMode, StretchMode::ghs);
    EXPECT_EQ(r.palette, Palette::hubble);
    EXPECT_TRUE(r.starless);
    EXPECT_EQ(r.starDefinition, 2);
    EXPECT_EQ(r.sensor, "a7iv");
    // A stored 0 is not the same as no value: a recipe with sharpenAmount 0 still counts as
    // sharpening.
    EXPECT_EQ(r.sharpenAmount, 0.0);
    EXPECT_EQ(r.rotation, QuarterTurn::counterclockwise);
    EXPECT_EQ(r.crop, (CropRect{1, 2, 30, 40}));
    ASSERT_EQ(r.skySamples.size(), 2u);
    EXPECT_EQ(r.skySamples[0], (SkySample{5, 6, SkySample::Kind::object}));
    EXPECT_FALSE(r.ringRepair);
    EXPECT_EQ(r.smoothColorRadius, 4);
    EXPECT_FALSE(decode(R"({"crop":null})").crop);
}

TEST(RecipeFile, WrongKindsFailTheRead) {
    using K = RecipeCodingError::Kind;
    struct Case {
        const char* json;
        K kind;
    };
    // typeMismatch is the wrong sort of JSON value, keyNotFound a required key that is missing or
    // null, and dataCorrupted the right sort with an unusable content, such as 45 degrees or 1.5
    // pixels. The radius 9223372036854775808 is one above the largest signed 64-bit integer. A
    // list at the top level is dataCorrupted, while a list in place of crop is typeMismatch.
    const Case cases[] = {
        {R"({"rotation":45})", K::dataCorrupted},
        {R"({"rotation":"90"})", K::typeMismatch},
        {R"({"crop":{"x":0,"y":0,"width":10}})", K::keyNotFound},
        {R"({"crop":{"x":0,"y":0,"width":10,"height":null}})", K::keyNotFound},
        {R"({"crop":{"x":0,"y":0,"width":10,"height":1.5}})", K::dataCorrupted},
        {R"({"crop":[0,0,10,10]})", K::typeMismatch},
        {R"({"skySamples":[{"x":1,"y":2}]})", K::keyNotFound},
        {R"({"skySamples":[{"x":1,"y":2,"kind":"star"}]})", K::dataCorrupted},
        {R"({"skySamples":{}})", K::typeMismatch},
        {R"({"stretchMode":"Contrast"})", K::dataCorrupted},
        {R"({"palette":"sho"})", K::dataCorrupted},
        {R"({"starRendering":"Scene"})", K::dataCorrupted},
        {R"({"skyTarget":"0.2"})", K::typeMismatch},
        {R"({"skyTarget":true})", K::typeMismatch},
        {R"({"starless":1})", K::typeMismatch},
        {R"({"sensor":5})", K::typeMismatch},
        {R"({"starDefinition":2.5})", K::dataCorrupted},
        {R"({"smoothColorRadius":9223372036854775808})", K::dataCorrupted},
        {R"({"version":true})", K::typeMismatch},
        {R"([1,2])", K::dataCorrupted},
    };
    for (const Case& c : cases) {
        try {
            decode(c.json);
            // Reached only if nothing was thrown; without it a read that succeeds would pass
            // unnoticed.
            ADD_FAILURE() << "read succeeded: " << c.json;
        } catch (const RecipeCodingError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.json << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).back(), '.') << e.what();
        }
    }
}

TEST(RecipeFile, DefaultRecipeWritesExactlyItsKeysInByteOrder) {
    const std::string text = Recipe().jsonText();
    // Byte order puts capitals before small letters, so starStretch comes ahead of starless. The
    // optional crop, denoiseStrength and sharpenAmount have no value by default and are left out,
    // not written as null.
    const std::vector<std::string> expected = {
        "balanceTrimBlue", "balanceTrimRed", "blackLevel",   "colorGrip",     "contrast",          "defringe",
        "dehalo",          "dustContrast",   "floorLift",    "liftDarkFill",  "oiiiStrength",      "palette",
        "removeGradient",  "removeGreen",    "ringRepair",   "rotation",      "saturation",        "sensor",
        "shadowTintBlue",  "shadowTintRed",  "skyMaskByHand", "skySamples",   "skyTarget",         "smoothColorRadius",
        "starDefinition",  "starRendering",  "starStretch",  "starless",      "stretchMode",       "version"};
    EXPECT_EQ(topLevelKeys(text), expected);
    EXPECT_EQ(text.find("null"), std::string::npos);
    auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed["skySamples"], nlohmann::json::array());
    EXPECT_EQ(parsed["sensor"], "rec709");
    EXPECT_EQ(parsed["rotation"], 0);
    EXPECT_EQ(decode(text), Recipe());
}

TEST(RecipeFile, EveryFieldSurvivesTheRoundTrip) {
    // A new field belongs here too, with a value other than its default. A field forgotten by both
    // writer and reader would otherwise come back as the default and still compare equal.
    Recipe r;
    r.skyTarget = 0.1 + 0.2;  // not a short decimal
    r.stretchMode = StretchMode::flat;
    r.colorGrip = 1.0 / 3.0;
    r.balanceTrimRed = 1.25;
    r.balanceTrimBlue = 0.8;
    r.shadowTintRed = -2.5;
    r.shadowTintBlue = 3;
    r.removeGreen = 0.4;
    r.saturation = 0.6;
    r.blackLevel = 0.05;
    r.floorLift = 0.01;
    r.contrast = 1.4;
    r.palette = Palette::hubble;
    r.oiiiStrength = 2.2;
    r.dustContrast = 0.7;
    r.starless = true;
    r.starStretch = 1e-7;
    r.starDefinition = 3;
    r.starRendering = StarRendering::layer;
    r.sensor = "Ångström \"x\"";
    // Zero and not empty, to show that a set 0 is kept apart from no value.
    r.denoiseStrength = 0.0;
    r.sharpenAmount = 0.5;
    r.ringRepair = false;
    r.liftDarkFill = false;
    r.rotation = QuarterTurn::half;
    r.crop = CropRect{10, 20, 300, 200};
    r.removeGradient = true;
    r.skySamples = {{120, 340, SkySample::Kind::object}, {-1, 0, SkySample::Kind::sky}};
    r.skyMaskByHand = true;
    r.defringe = true;
    r.dehalo = true;
    r.smoothColorRadius = 12;
    EXPECT_EQ(decode(r.jsonText()), r);
    EXPECT_EQ(nlohmann::json(r).get<Recipe>(), r);
}

TEST(RecipeFile, EqualityIsNumeric) {
    Recipe a, b;
    // Fields compare as plain doubles do: 0.0 equals -0.0, and a NaN makes a recipe unequal even
    // to itself.
    b.floorLift = -0.0;
    EXPECT_EQ(a, b);
    b.floorLift = std::nan("");
    EXPECT_NE(b, b);
}

TEST(RecipeFile, NonFiniteNumberRefusesToWriteAndKeepsTheOldFile) {
    test::TempDir dir;
    const auto file = dir / "M42.recipe.json";
    Recipe good;
    good.saturation = 0.5;
    good.write(file);
    const std::string before = test::readFile(file);

    // JSON has no infinity, and nlohmann would write it as null, so the recipe has to be refused
    // before the file is replaced.
    Recipe bad;
    bad.contrast = std::numeric_limits<double>::infinity();
    EXPECT_THROW(bad.write(file), RecipeCodingError);
    EXPECT_EQ(test::readFile(file), before);
    Recipe invalidSensor;
    // These bytes are not valid UTF-8, which JSON text requires.
    invalidSensor.sensor = "\xff\xfe";
    EXPECT_THROW(invalidSensor.write(file), RecipeCodingError);
    EXPECT_EQ(Recipe::read(file), good);
    // Nothing but the recipe is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(RecipeFile, ReadFailures) {
    test::TempDir dir;
    EXPECT_THROW(Recipe::read(dir / "missing.recipe.json"), std::filesystem::filesystem_error);
    EXPECT_THROW(Recipe::read(dir.path()), std::filesystem::filesystem_error);
    test::writeFile(dir / "bad.json", "{\"skyTarget\": 0.2,");
    try {
        Recipe::read(dir / "bad.json");
        ADD_FAILURE();
    } catch (const RecipeCodingError& e) {
        EXPECT_EQ(e.kind(), RecipeCodingError::Kind::dataCorrupted);
        EXPECT_STREQ(e.what(), "The recipe file is not valid JSON.");
    }
    // 1e400 is past the largest double, about 1.8e308.
    test::writeFile(dir / "huge.json", "{\"contrast\": 1e400}");
    EXPECT_THROW(Recipe::read(dir / "huge.json"), RecipeCodingError);
    // Built in memory, this infinity never passes the parser, so fromJSON has to catch it by
    // itself.
    nlohmann::json infinite = {{"contrast", std::numeric_limits<double>::infinity()}};
    EXPECT_THROW(Recipe::fromJSON(infinite), RecipeCodingError);
    test::writeFile(dir / "ok.json", "{\"skyTarget\": 0.2}");
    EXPECT_EQ(Recipe::read(dir / "ok.json").skyTarget, 0.2);
}

TEST(RecipeFile, AFileOfTooManySkySamplesIsRefusedAsTooLarge) {
    test::TempDir dir;
    // Each sample is 30 bytes of text, so byteLimit / 30 + 1 of them exceed the limit even before
    // the commas and the frame are counted.
    const auto samples = [](std::size_t count) {
        std::string text = R"({"skySamples": [)";
        for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + std::string(R"({"x":120,"y":340,"kind":"sky"})");
        return text + "]}";
    };
    // Tens of thousands of samples are read.
    test::writeFile(dir / "many.json", samples(20'000));
    EXPECT_EQ(Recipe::read(dir / "many.json").skySamples.size(), 20'000u);
    // Past the size bound: refused by its size.
    test::writeFile(dir / "long.json", samples(RecipeFile::byteLimit / 30 + 1));
    try {
        Recipe::read(dir / "long.json");
        ADD_FAILURE();
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_too_large);
    }
    // Within the size, but more tiny values than any recipe holds.
    std::string tiny = R"({"skySamples": [)";
    // The loop includes valueLimit itself and so writes one value more than that, at two bytes or
    // less each. A plain 0 is no sample either, so the message expected below shows that the count
    // is checked before the contents.
    for (std::uint64_t i = 0; i <= RecipeFile::valueLimit; ++i) tiny += i ? ",0" : "0";
    test::writeFile(dir / "tiny.json", tiny + "]}");
    try {
        Recipe::read(dir / "tiny.json");
        ADD_FAILURE();
    } catch (const RecipeCodingError& e) {
        EXPECT_EQ(e.kind(), RecipeCodingError::Kind::dataCorrupted);
        EXPECT_STREQ(e.what(), "The recipe file holds too many values to be read.");
    }
}

TEST(RecipeFile, SidecarReplacesOnlyTheLastExtension) {
    // Only what follows the last dot of the file name goes: M42.final.tiff keeps .final, and the
    // dot in the folder b.c is not taken for an extension.
    const std::pair<const char*, const char*> cases[] = {
        {"/night/M42.tiff", "/night/M42.recipe.json"},
        {"/night/M42.final.tiff", "/night/M42.final.recipe.json"},
        {"/night/M42", "/night/M42.recipe.json"},
        {"/a/b.c/master", "/a/b.c/master.recipe.json"},
    };
    for (const auto& [master, sidecar] : cases) EXPECT_EQ(Recipe::sidecarURL(master), sidecar) << master;
}

TEST(CropRect, FitsAndContains) {
    EXPECT_TRUE((CropRect{0, 0, 100, 50}).fits(100, 50));
    EXPECT_FALSE((CropRect{1, 0, 100, 50}).fits(100, 50));
    EXPECT_FALSE((CropRect{0, 0, 0, 50}).fits(100, 50));
    EXPECT_FALSE((CropRect{-1, 0, 10, 10}).fits(100, 50));
    const CropRect r{10, 10, 20, 20};
    EXPECT_TRUE(r.contains(r));
    // The inner rectangle ends at 15 + 15 = 30, the same as 10 + 20, so it still lies inside; a
    // width of 16 would end at 31. An empty rectangle is not contained even when its origin is.
    EXPECT_TRUE(r.contains(CropRect{15, 15, 15, 15}));
    EXPECT_FALSE(r.contains(CropRect{15, 15, 16, 15}));
    EXPECT_FALSE(r.contains(CropRect{10, 10, 0, 20}));
}

TEST(CropRect, ExtremeValuesNeverOverflow) {
    // Adding position and length can pass the 64-bit limit here, which is undefined for signed
    // integers, so the answers must not depend on such a sum.
    constexpr auto big = std::numeric_limits<std::int64_t>::max();
    constexpr auto small = std::numeric_limits<std::int64_t>::min();
    EXPECT_FALSE((CropRect{big, 0, big, 1}).fits(100, 50));
    EXPECT_FALSE((CropRect{1, 0, big, 1}).fits(100, 50));
    EXPECT_FALSE((CropRect{0, 0, 10, 10}).fits(small, small));
    EXPECT_TRUE((CropRect{big - 1, 0, 1, 1}).fits(big, 1));
    EXPECT_FALSE((CropRect{small, small, 1, 1}).contains(CropRect{big, big, 1, 1}));
    EXPECT_FALSE((CropRect{small, 0, -5, 1}).contains(CropRect{big, 0, 1, 1}));
    // The smallest plus the largest value is -1, so the outer rectangle ends at -1 and the inner
    // one at -5 + 1 = -4.
    EXPECT_TRUE((CropRect{small, small, big, big}).contains(CropRect{-5, -5, 1, 1}));
}

TEST(CropRect, JsonIsStrict) {
    EXPECT_EQ(nlohmann::json::parse(R"({"x":1,"y":2,"width":3,"height":4})").get<CropRect>(), (CropRect{1, 2, 3, 4}));
    EXPECT_THROW(nlohmann::json::parse(R"({"x":true,"y":2,"width":3,"height":4})").get<CropRect>(), nlohmann::json::exception);
    // A plain conversion to an integer would cut 1.5 to 1, so the crop has to check the kind of
    // number first.
    EXPECT_THROW(nlohmann::json::parse(R"({"x":1.5,"y":2,"width":3,"height":4})").get<CropRect>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json::parse(R"({"x":1,"y":2,"width":3})").get<CropRect>(), nlohmann::json::exception);
    EXPECT_EQ(nlohmann::json::parse(R"({"x":1,"y":2,"kind":"object"})").get<SkySample>(),
              (SkySample{1, 2, SkySample::Kind::object}));
    EXPECT_THROW(nlohmann::json::parse(R"({"x":1,"y":2,"kind":"Sky"})").get<SkySample>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace velnor
