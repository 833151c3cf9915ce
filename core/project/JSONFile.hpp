#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/project/RecordCodingError.hpp"
#include "core/util/BoundedJSON.hpp"
#include "core/util/CancellationToken.hpp"

/// The stack record's and the project file's JSON files: bounded reading and
/// writing (`BoundedJSON`) whose failures are `RecordCodingError`s.
namespace velnor::JSONFile {

using BoundedJSON::Bounds;
using BoundedJSON::describe;
using BoundedJSON::maxDepth;
using BoundedJSON::readWhole;

/// A file with more values, or more elements of its streamed list, than a
/// file of its kind can hold; its kind is `dataCorrupted`.
class TooLargeError : public RecordCodingError {
public:
    explicit TooLargeError(const std::string& message) : RecordCodingError(Kind::dataCorrupted, message) {}
};

/// A file with more values than a file of its kind can hold, in all or at once.
class TooManyValuesError : public TooLargeError {
public:
    using TooLargeError::TooLargeError;
};

/// A file holding a text longer than any a file of its kind holds.
class TextTooLongError : public TooLargeError {
public:
    using TooLargeError::TooLargeError;
};

/// A file that nests arrays and objects deeper than `maxDepth`; its kind is
/// `dataCorrupted`.
class NestedTooDeeplyError : public RecordCodingError {
public:
    explicit NestedTooDeeplyError(const std::string& message) : RecordCodingError(Kind::dataCorrupted, message) {}
};

/// The errors of these files: `RecordCodingError`, `TooLargeError` (with its
/// `TooManyValuesError` and `TextTooLongError`) and `NestedTooDeeplyError`.
const BoundedJSON::Errors& errors();

/// Parses JSON text; throws `RecordCodingError` (dataCorrupted) naming `what`
/// when it is not JSON, or `NestedTooDeeplyError` when it nests arrays and
/// objects deeper than `maxDepth` (told as soon as the reader gets there), and `CancellationError` when the token
/// answers true (asked now and then while the text is read).
nlohmann::json parse(const std::string& text, const char* what,
                     const CancellationToken& cancellation = CancellationToken::none);
/// As `parse`, within `bounds`: past them it throws `TooManyValuesError` ("The
/// <what> holds too many values to be read."), `TextTooLongError` ("The <what>
/// holds a text too long to be read.") or `TooLargeError` (the `tooMany` sentence).
/// Errors that `take` throws come out as they are.
nlohmann::json parse(const std::string& text, const char* what, const Bounds& bounds,
                     const CancellationToken& cancellation = CancellationToken::none);

/// Reads and parses the file within `bounds`, never holding its whole text.
/// Throws as `readWhole` (`EFBIG` past `byteLimit`, told from its size first
/// and held to while it is read) and as `parse`.
nlohmann::json parseFile(const std::filesystem::path& path, const char* what, std::uintmax_t byteLimit,
                         const Bounds& bounds, const CancellationToken& cancellation = CancellationToken::none);
/// As above, the file `name` in the folder open at `folder`, never through a link.
nlohmann::json parseFile(int folder, const std::string& name, const std::filesystem::path& path, const char* what,
                         std::uintmax_t byteLimit, const Bounds& bounds,
                         const CancellationToken& cancellation = CancellationToken::none);

/// The pretty-printed text of an object whose member `key` is an array that
/// is left out of `head` and given instead as `count` elements made one at a
/// time by `element(i)`; the same text as `prettyText` of the whole document,
/// without ever holding it whole. Throws as `prettyText`.
std::string prettyTextStreaming(const nlohmann::json& head, const std::string& key, std::size_t count,
                                const std::function<nlohmann::json(std::size_t)>& element, const char* what);

/// The pretty-printed text with keys sorted, ending in a newline. Throws
/// `RecordCodingError` (invalidValue) naming `what` when the document holds a
/// number that is not finite (which would otherwise be written as null) or text
/// that is not UTF-8.
std::string prettyText(const nlohmann::json& document, const char* what);

/// Runs `read`, which reads `file`. A recipe or record coding error it throws
/// (a `TooLargeError` too) comes out again with its type and kind, as one sentence that names the file
/// first: "Cannot read /data/project.json: the stack record's \"starCount\"
/// value is not a number."
void namingFile(const std::filesystem::path& file, const std::function<void()>& read);

}  // namespace velnor::JSONFile
