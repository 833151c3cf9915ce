/*
 * Reads a mosaic session folder into a list of panels with their light frames. `read` loads the
 * info file, checks its JSON fully, sorts the panels by id, and only then looks at the disk, where
 * `lights` picks the frames of each panel folder. It returns nothing if there is no readable info
 * file or no mosaic entry in it; a malformed entry or an unusable panel throws instead. The JSON
 * helpers throw the library's own exception types, so that one handler in `read` can turn them all
 * into a `JSONCodingError`.
 */
#include "core/mosaic/MosaicSession.hpp"

#include "core/util/RegularFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/project/JSONFile.hpp"
#include "core/util/JSONCodingError.hpp"

namespace velnor {

namespace fs = std::filesystem;
using nlohmann::json;

MosaicError::MosaicError(Kind kind, std::int64_t id, const std::string& message)
    : Error(message), kind_(kind), id_(id) {}

MosaicError MosaicError::missingPanelFolder(std::int64_t id) {
    return MosaicError(Kind::missingPanelFolder, id,
                       "The folder of panel " + std::to_string(id) + " is missing from the mosaic session");
}

MosaicError MosaicError::noLights(std::int64_t id) {
    return MosaicError(Kind::noLights, id, "Panel " + std::to_string(id) + " holds no light frames");
}

MosaicError MosaicError::tooFewLights(std::int64_t id) {
    return MosaicError(Kind::tooFewLights, id,
                       "Panel " + std::to_string(id) + " needs at least two light frames checked");
}

MosaicError MosaicError::panelNotPlaced(std::int64_t id) {
    return MosaicError(Kind::panelNotPlaced, id,
                       "Panel " + std::to_string(id) + " shares no stars with the other panels, so it cannot be placed");
}

// Id 0 is a filler, as this error concerns no single panel.
MosaicError MosaicError::noPanels() { return MosaicError(Kind::noPanels, 0, "The mosaic has no panels"); }

MosaicError MosaicError::duplicatePanel(std::int64_t id) {
    return MosaicError(Kind::duplicatePanel, id, "Panel " + std::to_string(id) + " appears more than once in the mosaic");
}

namespace {

/// An open descriptor closed on every path out.
struct Descriptor {
    // A negative value means nothing is open. A copy would close the same descriptor twice, so
    // instances stay local to one function.
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);  // a failed close changes nothing for a reader
    }
};

/// Reads up to `limit` bytes from the start; false on a read error.
bool readPrefix(int fd, std::string& out, std::size_t limit) {
    out.clear();
    char buffer[65536];
    // Loops because one `read` may deliver fewer bytes than asked for. An interrupted call is
    // retried, and the end of the file counts as success: a 3-byte file read with limit 6 gives
    // true and 3 bytes.
    while (out.size() < limit) {
        const std::size_t want = std::min(sizeof buffer, limit - out.size());
        const ssize_t got = ::read(fd, buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

/// The whole info file, or nothing when it is absent, not a regular file or unreadable.
std::optional<std::string> readInfoFile(const fs::path& path) {
    Descriptor file{openRegularFileForReading(path)};
    if (file.fd < 0) return std::nullopt;
    std::string bytes;
    if (!readPrefix(file.fd, bytes, static_cast<std::size_t>(-1) / 2)) return std::nullopt;
    return bytes;
}

// The returned reference points into the parsed document and is valid only as long as that lives.
const json& member(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end())
        throw json::out_of_range::create(403, std::string("key '") + key + "' not found", &object);
    return *it;
}

std::string stringMember(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_string()) throw json::type_error::create(302, std::string("'") + key + "' must be a string", &value);
    return value.get<std::string>();
}

std::int64_t integerMember(const json& object, const char* key) {
    const json& value = member(object, key);
    // The unsigned case comes first because the parser stores non-negative integers as unsigned,
    // and a value above INT64_MAX would not survive the cast. So 9223372036854775808 is refused,
    // −5 takes the signed path below, and 3.0 is refused as not being an integer.
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(INT64_MAX))
            throw json::out_of_range::create(406, std::string("'") + key + "' is too large", &value);
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (!value.is_number_integer())
        throw json::type_error::create(302, std::string("'") + key + "' must be a whole number", &value);
    return value.get<std::int64_t>();
}

struct Subview {
    std::int64_t id = 0;
    std::string path;
};

/// The last component of a "path" taken as a file path, a trailing slash ignored.
std::string lastComponent(const std::string& path) {
    // "a/b/" gives "b", while "/" and an empty path give an empty name, which `read` refuses.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (trimmed == "/") return {};
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Created once and kept for the life of the process. It can be null if creation fails, and `scale`
// then falls back to plain `strtod`.
locale_t cLocale() {
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

double MosaicSession::scale(const std::string& text) {
    if (text.empty()) return 1.0;
    const unsigned char first = static_cast<unsigned char>(text.front());
    // `strtod` would skip leading white space, so such text is turned away before it gets there.
    if (first == ' ' || (first >= '\t' && first <= '\r')) return 1.0;
    const char* begin = text.c_str();
    char* end = nullptr;
    // The fixed "C" locale makes the point the decimal sign; under a locale with a decimal comma
    // "1.5" would stop after the 1. "0.5" gives 0.5, while "1.5x" (text left over) and "1e999"
    // (infinite) give 1.0.
    const double value = cLocale() ? ::strtod_l(begin, &end, cLocale()) : std::strtod(begin, &end);
    // The number must use the whole text (an embedded NUL ends it early) and be finite.
    if (end != begin + text.size() || !std::isfinite(value)) return 1.0;
    return value;
}

std::optional<MosaicSession> MosaicSession::read(const fs::path& folder) {
    const auto bytes = readInfoFile(folder / infoFileName);
    if (!bytes) return std::nullopt;

    // The JSON reader's own errors become one sentence naming the file.
    try {
        // The lambda lets the steps return early inside the `try`. A `MosaicError` thrown in it
        // passes the handler untouched, since only JSON exceptions are caught.
        return [&]() -> std::optional<MosaicSession> {
            const json info = json::parse(*bytes);
            if (!info.is_object()) throw json::type_error::create(302, "the info file must hold an object", &info);
            const auto mosaicInfo = info.find("mosaicInfo");
            // No mosaic entry means the folder is simply not a mosaic session, which is not an
            // error.
            if (mosaicInfo == info.end() || mosaicInfo->is_null()) return std::nullopt;
            if (!mosaicInfo->is_object())
                throw json::type_error::create(302, "'mosaicInfo' must be an object", &*mosaicInfo);

            const json& list = member(*mosaicInfo, "subviewInfo");
            if (!list.is_array()) throw json::type_error::create(302, "'subviewInfo' must be an array", &list);
            std::vector<Subview> subviews;
            subviews.reserve(list.size());
            for (const json& entry : list) {
                if (!entry.is_object()) throw json::type_error::create(302, "a subview must be an object", &entry);
                subviews.push_back({integerMember(entry, "id"), stringMember(entry, "path")});
            }
            // Both texts must be present as strings; only their content may be unusable, in which
            // case `scale` gives 1.0.
            const std::string scaleXText = stringMember(*mosaicInfo, "viewScaleX");
            const std::string scaleYText = stringMember(*mosaicInfo, "viewScaleY");

            // Sorting fixes the panel order and also puts equal ids side by side, so comparing
            // neighbours finds every duplicate: 3, 1, 3 becomes 1, 3, 3.
            std::stable_sort(subviews.begin(), subviews.end(), [](const Subview& l, const Subview& r) { return l.id < r.id; });
            for (std::size_t i = 1; i < subviews.size(); ++i)
                if (subviews[i].id == subviews[i - 1].id) throw MosaicError::duplicatePanel(subviews[i].id);

            std::vector<Panel> panels;
            panels.reserve(subviews.size());
            for (const Subview& subview : subviews) {
                // Only a plain name is taken, so the panel folder is always a direct child of the session folder.
                const std::string name = lastComponent(subview.path);
                const bool plainName = !name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos;
                if (!plainName) throw MosaicError::missingPanelFolder(subview.id);
                const fs::path panelFolder = folder / name;
                std::error_code error;
                // With the error code passed in, a failed lookup yields false instead of throwing,
                // so it is reported as a missing folder too.
                if (!fs::is_directory(panelFolder, error)) throw MosaicError::missingPanelFolder(subview.id);
                auto found = lights(panelFolder);
                if (found.empty()) throw MosaicError::noLights(subview.id);
                panels.emplace_back(subview.id, panelFolder, std::move(found));
            }
            return MosaicSession(folder, std::move(panels), scale(scaleXText), scale(scaleYText));
        }();
    } catch (const json::exception& error) {
        throw JSONCodingError(JSONCodingError::Kind::dataCorrupted, JSONFile::describe(folder / infoFileName, error));
    }
}

// Chooses frames by content and not by extension. A failure to open the folder for listing leaves
// as a `filesystem_error`.
std::vector<fs::path> MosaicSession::lights(const fs::path& panelFolder) {
    std::vector<fs::path> kept;
    for (const fs::directory_entry& entry : fs::directory_iterator(panelFolder)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        if (name.starts_with("stacked") || name.starts_with("failed_")) continue;
        Descriptor file{openRegularFileForReading(entry.path())};
        if (file.fd < 0) continue;
        std::string head;
        // FITS files begin with the keyword SIMPLE, so six bytes decide. Shorter files cannot
        // match, and unreadable ones are passed over without an error.
        if (!readPrefix(file.fd, head, 6) || head.empty()) continue;
        if (head == "SIMPLE") kept.push_back(entry.path());
    }
    // Directory iteration has no defined order, so sorting makes the result repeatable. Names
    // compare character by character: "img10" comes before "img2".
    std::stable_sort(kept.begin(), kept.end(), [](const fs::path& l, const fs::path& r) {
        return l.filename().string() < r.filename().string();
    });
    return kept;
}

}  // namespace velnor
