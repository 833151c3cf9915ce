#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "core/image/Parallel.hpp"

namespace velnor::JSONFile {

/// The deepest nesting of arrays and objects `parse` accepts; the files this
/// system writes nest a few levels deep.
inline constexpr std::size_t maxDepth = 64;

/// The whole content of a file. Throws `std::filesystem::filesystem_error`
/// ("cannot read <what>") when it cannot be opened or read, or (code `EFBIG`)
/// when it is larger than `byteLimit` bytes, which is told from its size
/// before anything is read.
std::string readWhole(const std::filesystem::path& path, const char* what,
                      std::uintmax_t byteLimit = std::numeric_limits<std::uintmax_t>::max());

/// Parses JSON text; throws `RecordCodingError` (dataCorrupted) naming `what`
/// when it is not JSON or nests arrays and objects deeper than `maxDepth` (told
/// as soon as the reader gets there), and `CancellationError` when the token
/// answers true (asked now and then while the text is read).
nlohmann::json parse(const std::string& text, const char* what,
                     const CancellationToken& cancellation = CancellationToken::none);

/// The pretty-printed text with keys sorted, ending in a newline. Throws
/// `RecordCodingError` (invalidValue) naming `what` when the document holds a
/// number that is not finite (which would otherwise be written as null) or text
/// that is not UTF-8.
std::string prettyText(const nlohmann::json& document, const char* what);

/// One sentence for a JSON reader's error met while reading `file`: "Cannot
/// read <file>: " and the reader's own explanation, without its "[json.exception…]" tag.
std::string describe(const std::filesystem::path& file, const nlohmann::json::exception& error);

/// Runs `read`, which reads `file`. A recipe or record coding error it throws
/// comes out again with its type and kind, as one sentence that names the file
/// first: "Cannot read /data/project.json: the stack record's \"starCount\"
/// value is not a number."
void namingFile(const std::filesystem::path& file, const std::function<void()>& read);

}  // namespace velnor::JSONFile
