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
         typeid(FarTooLarge).name(), K::dataCorrupted, "The file is too large to be read."},
        {"nested too deeply", [&](const auto& e) { BoundedJSON::parse(deep, "file", {}, CancellationToken::none, e); },
         typeid(FarTooDeep).name(), K::dataCorrupted, "The file is nested too deeply to be read."},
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

}  // namespace
}  // namespace velnor
