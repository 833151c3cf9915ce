#include "core/util/RegularFile.hpp"
#include "core/project/JSONFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/develop/Recipe.hpp"
#include "core/project/StackRecord.hpp"

namespace velnor::JSONFile {

namespace fs = std::filesystem;
using nlohmann::json;

std::string readWhole(const fs::path& path, const char* what) { return readWholeRegularFile(path, what); }

json parse(const std::string& text, const char* what) {
    try {
        return json::parse(text);
    } catch (const json::exception&) {  // syntax errors, bad UTF-8 and numbers beyond the double range
        throw RecordCodingError(RecordCodingError::Kind::dataCorrupted, std::string("The ") + what + " is not valid JSON.");
    }
}

namespace {

bool allFinite(const json& value) {
    switch (value.type()) {
        case json::value_t::number_float: return std::isfinite(value.get<double>());
        case json::value_t::object:
        case json::value_t::array:
            for (const json& element : value)
                if (!allFinite(element)) return false;
            return true;
        default: return true;
    }
}

}  // namespace

std::string prettyText(const json& document, const char* what) {
    if (!allFinite(document))
        throw RecordCodingError(RecordCodingError::Kind::invalidValue,
                                std::string("The ") + what + " holds a number that is not finite and cannot be written.");
    try {
        return document.dump(2) + "\n";
    } catch (const json::exception&) {  // text that is not UTF-8
        throw RecordCodingError(RecordCodingError::Kind::invalidValue,
                                std::string("The ") + what + " holds text that is not UTF-8 and cannot be written.");
    }
}

namespace {

/// "Cannot read <file>: " and the message, its first word in lower case unless it is an acronym ("JSON").
std::string inFile(const fs::path& file, const char* message) {
    std::string text(message);
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return "Cannot read " + file.string() + ": " + text;
}

}  // namespace

std::string describe(const fs::path& file, const json::exception& error) {
    std::string text = error.what();
    // The reader writes "[json.exception.type_error.302] " in front of its explanation.
    if (text.rfind("[json.exception.", 0) == 0)
        if (const auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return inFile(file, text.c_str()) + ".";
}

void namingFile(const fs::path& file, const std::function<void()>& read) {
    try {
        read();
    } catch (const RecordCodingError& e) {
        throw RecordCodingError(e.kind(), inFile(file, e.what()));
    } catch (const RecipeCodingError& e) {
        throw RecipeCodingError(e.kind(), inFile(file, e.what()));
    }
}

}  // namespace velnor::JSONFile
