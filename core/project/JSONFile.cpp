/*
 * Hands the reading and writing of JSON to `BoundedJSON` and makes its failures come out as this
 * namespace's exception types. The functions pass their arguments on together with the one shared
 * `errors()` object, which builds the exceptions. `namingFile` is a separate wrapper for callers:
 * it catches those exceptions around a whole read and throws them again with the file in the
 * sentence.
 */
#include "core/project/JSONFile.hpp"

#include "core/develop/Recipe.hpp"

namespace velnor::JSONFile {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each method wraps a concrete type, so a handler can tell the failures apart. Only `invalid`
// passes a kind on; the other types set `dataCorrupted` themselves.
class RecordErrors final : public BoundedJSON::Errors {
public:
    std::exception_ptr invalid(JSONCodingError::Kind kind, const std::string& message) const override {
        return std::make_exception_ptr(RecordCodingError(kind, message));
    }
    std::exception_ptr tooLarge(const std::string& message) const override {
        return std::make_exception_ptr(TooLargeError(message));
    }
    std::exception_ptr tooManyValues(const std::string& message) const override {
        return std::make_exception_ptr(TooManyValuesError(message));
    }
    std::exception_ptr textTooLong(const std::string& message) const override {
        return std::make_exception_ptr(TextTooLongError(message));
    }
    std::exception_ptr nestedTooDeeply(const std::string& message) const override {
        return std::make_exception_ptr(NestedTooDeeplyError(message));
    }
};

}  // namespace

const BoundedJSON::Errors& errors() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers that hold it.
    static const RecordErrors record;
    return record;
}

json parse(const std::string& text, const char* what, const CancellationToken& cancellation) {
    return BoundedJSON::parse(text, what, Bounds(), cancellation, errors());
}

json parse(const std::string& text, const char* what, const Bounds& bounds, const CancellationToken& cancellation) {
    return BoundedJSON::parse(text, what, bounds, cancellation, errors());
}

json parseFile(const fs::path& path, const char* what, std::uintmax_t byteLimit, const Bounds& bounds,
               const CancellationToken& cancellation) {
    return BoundedJSON::parseFile(path, what, byteLimit, bounds, cancellation, errors());
}

json parseFile(int folder, const std::string& name, const fs::path& path, const char* what, std::uintmax_t byteLimit,
               const Bounds& bounds, const CancellationToken& cancellation) {
    return BoundedJSON::parseFile(folder, name, path, what, byteLimit, bounds, cancellation, errors());
}

std::string prettyTextStreaming(const json& head, const std::string& key, std::size_t count,
                                const std::function<json(std::size_t)>& element, const char* what) {
    return BoundedJSON::prettyTextStreaming(head, key, count, element, what, errors());
}

std::string prettyText(const json& document, const char* what) {
    return BoundedJSON::prettyText(document, what, errors());
}

void namingFile(const fs::path& file, const std::function<void()>& read) {
    using BoundedJSON::inFile;
    // The order of the handlers matters: a derived type must come before its base, or it would be
    // thrown again as the base and lose its type. `TooManyValuesError` and `TextTooLongError`
    // therefore precede `TooLargeError`, and `RecordCodingError` follows all its subtypes. A new
    // subtype needs its own handler above its base's. Exceptions that match no handler pass
    // through unchanged.
    try {
        read();
    } catch (const TooManyValuesError& e) {
        throw TooManyValuesError(inFile(file, e.what()));
    } catch (const TextTooLongError& e) {
        throw TextTooLongError(inFile(file, e.what()));
    } catch (const TooLargeError& e) {
        throw TooLargeError(inFile(file, e.what()));
    } catch (const NestedTooDeeplyError& e) {
        throw NestedTooDeeplyError(inFile(file, e.what()));
    } catch (const RecordCodingError& e) {
        throw RecordCodingError(e.kind(), inFile(file, e.what()));
    } catch (const RecipeCodingError& e) {
        throw RecipeCodingError(e.kind(), inFile(file, e.what()));
    }
}

}  // namespace velnor::JSONFile
