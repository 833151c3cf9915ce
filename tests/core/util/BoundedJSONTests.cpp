#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <functional>
#include <string>
#include <tuple>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "core/util/BoundedJSON.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

using nlohmann::json;

/// A kind of file whose failures are errors of its own, told apart by type.
class NotJSONAtAll : public JSONCodingError {
public:
    using JSONCodingError::JSONCodingError;
};
class FarTooLarge : public JSONCodingError {
public:
    using JSONCodingError::JSONCodingError;
};
class FarTooDeep : public JSONCodingError {
public:
    using JSONCodingError::JSONCodingError;
};

class OwnErrors final : public BoundedJSON::Errors {
public:
    std::exception_ptr invalid(JSONCodingError::Kind kind, const std::string& message) const override {
        return std::make_exception_ptr(NotJSONAtAll(kind, "own: " + message));
    }
    std::exception_ptr tooLarge(const std::string& message) const override {
        return std::make_exception_ptr(FarTooLarge(JSONCodingError::Kind::dataCorrupted, "own: " + message));
    }
    std::exception_ptr nestedTooDeeply(const std::string& message) const override {
        return std::make_exception_ptr(FarTooDeep(JSONCodingError::Kind::dataCorrupted, "own: " + message));
    }
};

/// The error `run` throws: its type, kind and sentence.
template <class Run>
std::tuple<std::string, JSONCodingError::Kind, std::string> failure(const Run& run) {
    try {
        run();
    } catch (const JSONCodingError& e) {
        return {typeid(e).name(), e.kind(), e.what()};
    }
    return {"nothing thrown", JSONCodingError::Kind::dataCorrupted, ""};
}

// Each way a file fails comes out as the plain `JSONCodingError`, or as the
// caller's own error of that way, with the same kind and sentence.
TEST(BoundedJSON, EachFailureIsThePlainErrorOrTheCallersOwn) {
    const OwnErrors own;
    BoundedJSON::Bounds few;
    few.maxValues = 3;
    BoundedJSON::Bounds held;
    held.maxHeldValues = 3;
    BoundedJSON::Bounds shortTexts;
    shortTexts.maxTextBytes = 1;
    const std::string deep = std::string(BoundedJSON::maxDepth + 1, '[') + std::string(BoundedJSON::maxDepth + 1, ']');
    test::TempDir dir;
    const auto file = dir / "deep.json";
    test::writeFile(file, deep);
    const json notFinite = {{"a", std::nan("")}};
    using K = JSONCodingError::Kind;
    struct Case {
        const char* name;
        std::function<void(const BoundedJSON::Errors&)> run;
        std::string ownType;
        K kind;
        std::string sentence;
    };
    const Case cases[] = {
        {"not JSON", [](const auto& e) { BoundedJSON::parse("{", "file", {}, CancellationToken::none, e); },
         typeid(NotJSONAtAll).name(), K::dataCorrupted, "The file is not valid JSON."},
        {"too many values",
         [&](const auto& e) { BoundedJSON::parse("[1, 2, 3]", "file", few, CancellationToken::none, e); },
         typeid(FarTooLarge).name(), K::dataCorrupted, "The file holds too many values to be read."},
        {"nested too deeply", [&](const auto& e) { BoundedJSON::parse(deep, "file", {}, CancellationToken::none, e); },
         typeid(FarTooDeep).name(), K::dataCorrupted, "The file is nested too deeply to be read."},
        {"too many values held",
         [&](const auto& e) { BoundedJSON::parse("[1, 2, 3]", "file", held, CancellationToken::none, e); },
         typeid(FarTooLarge).name(), K::dataCorrupted, "The file holds too many values to be read."},
        {"a text too long", [&](const auto& e) { BoundedJSON::parse(R"(["ab"])", "file", shortTexts, CancellationToken::none, e); },
         typeid(FarTooLarge).name(), K::dataCorrupted, "The file holds a text too long to be read."},
        {"a file nested too deeply",
         [&](const auto& e) { BoundedJSON::parseFile(file, "file", 1 << 20, {}, CancellationToken::none, e); },
         typeid(FarTooDeep).name(), K::dataCorrupted, "The file is nested too deeply to be read."},
        {"a number that is not finite", [&](const auto& e) { BoundedJSON::prettyText(notFinite, "file", e); },
         typeid(NotJSONAtAll).name(), K::invalidValue,
         "The file holds a number that is not finite and cannot be written."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure([&] { c.run(BoundedJSON::Errors::plain); }),
                  std::make_tuple(std::string(typeid(JSONCodingError).name()), c.kind, c.sentence))
            << c.name;
        EXPECT_EQ(failure([&] { c.run(own); }), std::make_tuple(c.ownType, c.kind, "own: " + c.sentence)) << c.name;
    }
}

// Values are counted as they are held: the streamed list's elements go as
// each is handed over, so a long list of small elements reads while one vast
// element, or a vast member beside the list, is refused as it grows.
TEST(BoundedJSON, ValuesHeldAtOnceAreBounded) {
    BoundedJSON::Bounds bounds;
    bounds.streamedKey = "items";
    bounds.maxHeldValues = 10;
    std::size_t taken = 0;
    bounds.take = [&](json&&) { ++taken; };
    const auto zeros = [](std::size_t count) {
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i) text += i ? ",0" : "0";
        return text + "]";
    };
    std::string many = R"({"items": [)";
    for (int i = 0; i < 100; ++i) many += (i ? "," : "") + zeros(7);
    EXPECT_EQ(BoundedJSON::parse(many + "]}", "file", bounds), json::parse(R"({"items": []})"));
    EXPECT_EQ(taken, 100u);
    const std::string refused[] = {
        R"({"items": [)" + zeros(7) + "," + zeros(8) + "]}",   // one element past the bound
        R"({"other": )" + zeros(8) + R"(, "items": []})",      // a member beside the list
        zeros(10),                                               // nothing streamed
    };
    for (const std::string& text : refused) {
        try {
            BoundedJSON::parse(text, "file", bounds);
            ADD_FAILURE() << text;
        } catch (const JSONCodingError& e) {
            EXPECT_STREQ(e.what(), "The file holds too many values to be read.") << text;
        }
    }
}

// A text is bounded in a document and in a file; in a file it is refused as
// soon as it passes the bound, even when the file ends before the text does.
TEST(BoundedJSON, TextsPastTheirBoundAreRefusedAsTheyAreRead) {
    BoundedJSON::Bounds bounds;
    bounds.maxTextBytes = 8;
    test::TempDir dir;
    const auto file = dir / "texts.json";
    struct Case {
        std::string text;
        bool readable;
    };
    const Case cases[] = {
        {R"(["12345678", {"abcdefgh": "x"}])", true},
        {R"(["a\"b\\c"])", true},
        {R"(["123456789"])", false},
        {R"({"abcdefghi": 1})", false},
    };
    for (const Case& c : cases) {
        test::writeFile(file, c.text);
        for (const bool fromFile : {false, true}) {
            const auto read = [&] {
                return fromFile ? BoundedJSON::parseFile(file, "file", 1 << 20, bounds)
                                : BoundedJSON::parse(c.text, "file", bounds);
            };
            if (c.readable) {
                EXPECT_EQ(read(), json::parse(c.text)) << c.text;
                continue;
            }
            EXPECT_EQ(failure(read), std::make_tuple(std::string(typeid(JSONCodingError).name()),
                                                     JSONCodingError::Kind::dataCorrupted,
                                                     std::string("The file holds a text too long to be read.")))
                << c.text << fromFile;
        }
    }
    // A text that never ends is too long, not JSON cut short.
    test::writeFile(file, R"(["1234567)" + std::string(1 << 20, 'x'));
    EXPECT_EQ(std::get<2>(failure([&] { BoundedJSON::parseFile(file, "file", 1 << 21, bounds); })),
              "The file holds a text too long to be read.");
}

}  // namespace
}  // namespace velnor
