#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/project/JSONFile.hpp"
#include "core/project/StackRecord.hpp"

namespace velnor {
namespace {

using nlohmann::json;

TEST(JSONFile, ParsesAsTheJSONLibraryDoes) {
    const std::vector<std::string> texts = {
        R"({"a": 1, "b": [true, false, null, -2, 18446744073709551615, 2.5e-3, "x\u00e9\n"], "c": {}})",
        R"({"twice": 1, "twice": {"kept": [[], [{}]]}})",
        R"([1, [2, [3, {"k": "v"}]], []])",
        R"("just text")", "42", "-0.0", "null", " \t\n{ } ",
    };
    for (const std::string& text : texts) EXPECT_EQ(JSONFile::parse(text, "file"), json::parse(text)) << text;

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

}  // namespace
}  // namespace velnor
