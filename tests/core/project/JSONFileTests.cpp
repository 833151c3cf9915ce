/*
 * Checks the project's JSON reader and writer against the nlohmann library and against each other.
 * The reader must accept and refuse the same kinds of text as the library, while Bounds adds
 * limits and hands the elements of one named list to a callback instead of storing them. The
 * writer's text must equal the pretty-printed whole document and read back to an equal project.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/project/JSONFile.hpp"
#include "core/project/ProjectPackage.hpp"
#include "core/project/StackRecord.hpp"
#include "tests/core/project/RecordFixtures.hpp"

namespace velnor {
namespace {

using nlohmann::json;

TEST(JSONFile, ParsesAsTheJSONLibraryDoes) {
    // These include the largest unsigned 64-bit integer, a negative zero, a repeated key, whose
    // last value wins, and values that are not objects or lists at the top level.
    const std::vector<std::string> texts = {
        R"({"a": 1, "b": [true, false, null, -2, 18446744073709551615, 2.5e-3, "x\u00e9\n"], "c": {}})",
        R"({"twice": 1, "twice": {"kept": [[], [{}]]}})",
        R"([1, [2, [3, {"k": "v"}]], []])",
        R"("just text")", "42", "-0.0", "null", " \t\n{ } ",
    };
    for (const std::string& text : texts) EXPECT_EQ(JSONFile::parse(text, "file"), json::parse(text)) << text;

    // Besides broken syntax, this covers a number too large for a double (1e999) and a byte that
    // is not valid UTF-8. All must give the same error kind and sentence.
    for (const std::string text : {"", "{", "[1,]", R"({"a" 1})", "{} {}", "1e999", "\"\xff\"", "nul"}) {
        try {
            JSONFile::parse(text, "file");
            ADD_FAILURE() << text;
        } catch (const RecordCodingError& e) {
            EXPECT_EQ(e.kind(), RecordCodingError::Kind::dataCorrupted) << text;
            EXPECT_STREQ(e.what(), "The file is not valid JSON.") << text;
        }
    }
}

TEST(JSONFile, BoundsCountValuesAndHandOverTheStreamedListOneByOne) {
    const auto list = [](std::size_t count) {
        std::string text = R"({"head": 1, "items": [)";
        for (std::size_t i = 0; i < count; ++i) text += (i ? ", " : "") + std::string(R"({"n": [)") + std::to_string(i) + "]}";
        return text + "]}";
    };
    // Each element comes out whole, in order, and is not kept in the document.
    std::vector<json> taken;
    JSONFile::Bounds bounds;
    bounds.streamedKey = "items";
    bounds.maxStreamed = 3;
    bounds.tooMany = "Too many items.";
    bounds.take = [&](json&& element) {
        // Each element carries its own index, so comparing it with the count taken so far proves
        // the order.
        EXPECT_EQ(taken.size(), static_cast<std::size_t>(element["n"][0].get<int>()));
        taken.push_back(std::move(element));
    };
    // Called when the streamed key appears again. Without the clearing, the second list's element
    // 0 would arrive with two already taken, and the check in take would fail.
    bounds.restart = [&] { taken.clear(); };
    EXPECT_EQ(JSONFile::parse(list(3), "file", bounds), json::parse(R"({"head": 1, "items": []})"));
    EXPECT_EQ(taken.size(), 3u);
    // A repeated key keeps its last list, as the document would.
    taken.clear();
    JSONFile::parse(R"({"items": [{"n": [0]}, {"n": [1]}], "items": [{"n": [0]}]})", "file", bounds);
    EXPECT_EQ(taken.size(), 1u);

    taken.clear();
    try {
        // Three elements are handed over before the limit is passed, so a caller must expect to
        // hold a partial list when this throws.
        JSONFile::parse(list(4), "file", bounds);
        ADD_FAILURE();
    } catch (const JSONFile::TooLargeError& e) {
        EXPECT_STREQ(e.what(), "Too many items.");
        EXPECT_EQ(taken.size(), 3u);  // stopped at the fourth
    }
    // Values are counted wherever they are.
    JSONFile::Bounds few;
    few.maxValues = 100;
    std::string zeros = "[0";
    for (int i = 1; i < 99; ++i) zeros += ",0";
    // The list itself counts as a value: 1 + 99 = 100 is exactly the limit, and one more zero
    // makes 101.
    EXPECT_EQ(JSONFile::parse(zeros + "]", "file", few).size(), 99u);  // the list and its 99 values
    try {
        JSONFile::parse(zeros + ",0]", "test file", few);
        ADD_FAILURE();
    } catch (const JSONFile::TooManyValuesError& e) {
        EXPECT_STREQ(e.what(), "The test file holds too many values to be read.");
    }
}

TEST(JSONFile, AProjectWrittenOneVersionAtATimeIsTheWholeDocumentsText) {
    Recipe recipe;
    recipe.contrast = 1.25;
    // Non-ASCII text, a line break and quotes make the two writing paths agree on escaping too.
    recipe.sensor = "caf\u00e9\n\"quoted\"";
    // No versions, one default version, and several with unordered and negative numbers, with and
    // without a recipe, to cover the separators and the optional part.
    const std::vector<VelnorProject> projects = {
        VelnorProject(),
        VelnorProject({ProjectVersion(3, StackRecord(), std::nullopt)}),
        VelnorProject({ProjectVersion(1, test::fullRecord(), recipe), ProjectVersion(-2, test::nightRecord(3), std::nullopt),
                       ProjectVersion(7, StackRecord(), recipe)}),
    };
    for (const VelnorProject& project : projects) {
        const std::string text = project.jsonText();
        EXPECT_EQ(text, JSONFile::prettyText(project.toJSON(), "project"));
        EXPECT_EQ(VelnorProject::fromJSON(JSONFile::parse(text, "file")), project);
    }
}

}  // namespace
}  // namespace velnor
