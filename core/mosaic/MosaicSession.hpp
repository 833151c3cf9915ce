#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/Error.hpp"

namespace velnor {

/// The error of mosaic joining: reading a session folder, placing and joining
/// its panels. `what()` is the sentence shown to the user word for word.
class MosaicError : public Error {
public:
    enum class Kind { missingPanelFolder, noLights, tooFewLights, panelNotPlaced, noPanels, duplicatePanel };

    /// "The folder of panel <id> is missing from the mosaic session".
    static MosaicError missingPanelFolder(std::int64_t id);
    /// "Panel <id> holds no light frames".
    static MosaicError noLights(std::int64_t id);
    /// "Panel <id> needs at least two light frames checked".
    static MosaicError tooFewLights(std::int64_t id);
    /// "Panel <id> shares no stars with the other panels, so it cannot be placed".
    static MosaicError panelNotPlaced(std::int64_t id);
    /// "The mosaic has no panels".
    static MosaicError noPanels();
    /// "Panel <id> appears more than once in the mosaic": panels are told apart by id.
    static MosaicError duplicatePanel(std::int64_t id);

    Kind kind() const { return kind_; }
    /// The panel id the error names; 0 for `noPanels`.
    std::int64_t id() const { return id_; }

    bool operator==(const MosaicError& other) const { return kind_ == other.kind_ && id_ == other.id_; }

private:
    MosaicError(Kind kind, std::int64_t id, const std::string& message);
    Kind kind_;
    std::int64_t id_;
};

/// A smart telescope's mosaic session folder: an info file "shotsInfo.json" at
/// its top and one sub-folder of FITS light frames per panel.
struct MosaicSession {
    struct Panel {
        /// The panel's id from the info file.
        std::int64_t id = 0;
        /// The panel's folder: a direct child of the session folder.
        std::filesystem::path folder;
        /// The panel's light frames sorted by file name; never empty.
        std::vector<std::filesystem::path> lights;

        Panel() = default;
        Panel(std::int64_t id, std::filesystem::path folder, std::vector<std::filesystem::path> lights)
            : id(id), folder(std::move(folder)), lights(std::move(lights)) {}
        bool operator==(const Panel&) const = default;
    };

    static constexpr const char* infoFileName = "shotsInfo.json";

    /// The session folder exactly as given to `read` (not resolved).
    std::filesystem::path folder;
    /// One panel per entry of the info file, ascending id.
    std::vector<Panel> panels;
    /// Horizontal layout scale ("viewScaleX"); 1.0 when its text is not a finite number.
    double scaleX = 1;
    /// Vertical layout scale ("viewScaleY"); 1.0 when its text is not a finite number.
    double scaleY = 1;

    MosaicSession() = default;
    MosaicSession(std::filesystem::path folder, std::vector<Panel> panels, double scaleX, double scaleY)
        : folder(std::move(folder)), panels(std::move(panels)), scaleX(scaleX), scaleY(scaleY) {}
    bool operator==(const MosaicSession&) const = default;

    /// Reads a session folder. Nothing when the folder holds no readable
    /// regular file "shotsInfo.json" or the file has no "mosaicInfo" block (or
    /// it is null). Throws `JSONCodingError`, one sentence naming the info file, for a malformed info file
    /// (a missing required key, a value of the wrong type, a scale written as a
    /// number instead of a string); `MosaicError::duplicatePanel` when two
    /// panels share an id; `MosaicError::missingPanelFolder` when a panel's
    /// folder (the last component of its "path", looked for inside the session
    /// folder) is missing, not a folder, or its name is empty, "." or "..";
    /// the file system's error when a panel folder cannot be listed;
    /// `MosaicError::noLights` when a panel folder holds no FITS light.
    static std::optional<MosaicSession> read(const std::filesystem::path& folder);

    /// The light frames of one panel folder: its regular files (not hidden,
    /// names not starting with "stacked" or "failed_") whose first 6 bytes are
    /// "SIMPLE", whatever their extension, sorted by file name in plain byte
    /// order. Files that cannot be opened or read are skipped; a folder that
    /// cannot be listed throws `std::filesystem::filesystem_error`.
    static std::vector<std::filesystem::path> lights(const std::filesystem::path& panelFolder);

private:
    /// A layout scale text read as the C library reads a number in the C
    /// locale, taken only when it uses the whole text, does not begin with
    /// white space and is finite; otherwise 1.0.
    static double scale(const std::string& text);
};

}  // namespace velnor
