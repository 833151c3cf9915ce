#include "core/util/RegularFile.hpp"
#include "core/project/JSONFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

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

}  // namespace velnor::JSONFile
