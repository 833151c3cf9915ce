#pragma once
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "core/util/CancellationToken.hpp"
#include "core/util/JSONCodingError.hpp"

/// Reading and writing JSON files of any kind within bounds: a size, a count
/// of values, a depth of nesting. Each kind of file says which errors its
/// failures are (`Errors`); the stack record's and the project file's are
/// `JSONFile`'s.
namespace velnor::BoundedJSON {

/// The deepest nesting of arrays and objects `parse` accepts; the files this
/// system writes nest a few levels deep.
inline constexpr std::size_t maxDepth = 64;

/// The errors a reader or writer throws, so that each kind of file fails with
/// its own types: each function makes the error that is then thrown. The plain
/// ones are `JSONCodingError`s of the kind given (`dataCorrupted` for a file
/// too large or nested too deeply).
class Errors {
public:
    virtual ~Errors() = default;
    /// Text that is not JSON (`dataCorrupted`), or a document that JSON cannot hold (`invalidValue`).
    virtual std::exception_ptr invalid(JSONCodingError::Kind kind, const std::string& message) const;
    /// More elements of the streamed list than the file may hold.
    virtual std::exception_ptr tooLarge(const std::string& message) const;
    /// More values than the file may hold, in all or at once; a file too large
    /// in its own way, so `tooLarge` unless a kind of file tells it apart.
    virtual std::exception_ptr tooManyValues(const std::string& message) const;
    /// A text (a string or a key) longer than the file may hold; `tooLarge`
    /// unless a kind of file tells it apart.
    virtual std::exception_ptr textTooLong(const std::string& message) const;
    /// Arrays and objects nested deeper than `maxDepth`.
    virtual std::exception_ptr nestedTooDeeply(const std::string& message) const;

    /// The plain errors.
    static const Errors plain;
};

/// The whole content of a file. Throws `std::filesystem::filesystem_error`
/// ("cannot read <what>") when it cannot be opened or read, or (code `EFBIG`)
/// when it is larger than `byteLimit` bytes, which is told from its size
/// before anything is read.
std::string readWhole(const std::filesystem::path& path, const char* what,
                      std::uintmax_t byteLimit = std::numeric_limits<std::uintmax_t>::max());

/// The longest text the files of this system hold, far above any they write
/// (a path, a reason, a name): a longer one is refused as it is read.
inline constexpr std::size_t longestText = std::size_t{1} << 20;

/// Bounds on what one parse builds, so that a file of tiny values or one vast
/// text costs no more memory and time than the largest real file of its kind.
struct Bounds {
    /// The most values (numbers, texts, arrays, objects...) in the whole document.
    std::uint64_t maxValues = std::numeric_limits<std::uint64_t>::max();
    /// The most values held at once: those of the elements of `streamedKey`
    /// count only until each is handed over.
    std::uint64_t maxHeldValues = std::numeric_limits<std::uint64_t>::max();
    /// The most bytes of one text (a string or a key), as it stands in the file.
    std::size_t maxTextBytes = std::numeric_limits<std::size_t>::max();
    /// An array member of the top-level object whose elements are handed to
    /// `take` one at a time as each is complete, and not kept in the document
    /// (the member is left an empty array); none streams nothing.
    std::string streamedKey;
    /// The most elements `streamedKey` may hold; `tooMany` says so.
    std::uint64_t maxStreamed = std::numeric_limits<std::uint64_t>::max();
    std::string tooMany;
    std::function<void(nlohmann::json&&)> take;
    /// Called when the streamed member appears again: its last value counts, so
    /// what was taken before goes.
    std::function<void()> restart;
};

/// Parses JSON text within `bounds`. Throws `errors.invalid` (dataCorrupted)
/// naming `what` when it is not JSON, `errors.nestedTooDeeply` when it nests
/// arrays and objects deeper than `maxDepth` (told as soon as the reader gets
/// there), `errors.tooManyValues` past the counts of values ("The <what> holds
/// too many values to be read."), `errors.textTooLong` past the length of a
/// text ("The <what> holds a text too long to be read."), `errors.tooLarge`
/// past `maxStreamed` (the `tooMany` sentence), and `CancellationError` when the token
/// answers true (asked now and then while the text is read). Errors that
/// `take` throws come out as they are.
nlohmann::json parse(const std::string& text, const char* what, const Bounds& bounds,
                     const CancellationToken& cancellation = CancellationToken::none,
                     const Errors& errors = Errors::plain);

/// Reads and parses the file within `bounds`, never holding its whole text;
/// a text past `maxTextBytes` is refused before it is read whole.
/// Throws as `readWhole` (`EFBIG` past `byteLimit`, told from its size first
/// and held to while it is read) and as `parse`.
nlohmann::json parseFile(const std::filesystem::path& path, const char* what, std::uintmax_t byteLimit,
                         const Bounds& bounds, const CancellationToken& cancellation = CancellationToken::none,
                         const Errors& errors = Errors::plain);
/// As above, the file `name` in the folder open at `folder` (never through a
/// link at that name); `path` names it in errors.
nlohmann::json parseFile(int folder, const std::string& name, const std::filesystem::path& path, const char* what,
                         std::uintmax_t byteLimit, const Bounds& bounds,
                         const CancellationToken& cancellation = CancellationToken::none,
                         const Errors& errors = Errors::plain);

/// The pretty-printed text of an object whose member `key` is an array that
/// is left out of `head` and given instead as `count` elements made one at a
/// time by `element(i)`; the same text as `prettyText` of the whole document,
/// without ever holding it whole. Throws as `prettyText`.
std::string prettyTextStreaming(const nlohmann::json& head, const std::string& key, std::size_t count,
                                const std::function<nlohmann::json(std::size_t)>& element, const char* what,
                                const Errors& errors = Errors::plain);

/// The pretty-printed text with keys sorted, ending in a newline. Throws
/// `errors.invalid` (invalidValue) naming `what` when the document holds a
/// number that is not finite (which would otherwise be written as null) or text
/// that is not UTF-8.
std::string prettyText(const nlohmann::json& document, const char* what, const Errors& errors = Errors::plain);

/// One sentence for a JSON reader's error met while reading `file`: "Cannot
/// read <file>: " and the reader's own explanation, without its "[json.exception…]" tag.
std::string describe(const std::filesystem::path& file, const nlohmann::json::exception& error);

/// "Cannot read <file>: " and `message`, its first word in lower case unless it
/// is an acronym ("JSON"): an error met while reading a file, naming the file first.
std::string inFile(const std::filesystem::path& file, const char* message);

}  // namespace velnor::BoundedJSON
