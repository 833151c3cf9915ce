#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Error.hpp"
#include "core/develop/InvalidationTier.hpp"
#include "core/develop/Palette.hpp"
#include "core/develop/StarRendering.hpp"
#include "core/gradient/SkySample.hpp"
#include "core/image/CropRect.hpp"
#include "core/image/LuminanceWeights.hpp"
#include "core/image/QuarterTurn.hpp"
#include "core/stretch/StretchMode.hpp"
#include "core/util/JSONCodingError.hpp"

namespace velnor {

struct ToolSelection;

/// A recipe JSON text that cannot be read as a recipe, or a recipe that
/// cannot be written as JSON. `what()` names the key at fault.
class RecipeCodingError : public JSONCodingError {
public:
    using JSONCodingError::JSONCodingError;
};

/// Every development choice for one stacked master. A plain value: every
/// field has its default, and two recipes are equal when all 33 fields are
/// (numbers by numeric equality, so 0 equals −0 and a NaN equals nothing).
struct Recipe {
    /// The format version every new recipe is written with.
    static constexpr std::int64_t currentVersion = 3;

    std::int64_t version = currentVersion;
    /// Display level the sky background is stretched to.
    double skyTarget = 0.15;
    StretchMode stretchMode = StretchMode::contrast;
    /// How colour rides the flat stretch: 1 luminance only, 0 per channel.
    double colorGrip = 0.2;
    double balanceTrimRed = 1;
    double balanceTrimBlue = 1;
    double shadowTintRed = 0;
    double shadowTintBlue = 0;
    /// 0 (off) to 1.
    double removeGreen = 0;
    /// 0 (off) to 1.
    double saturation = 0;
    /// Display value that becomes black; 0 = none.
    double blackLevel = 0;
    /// Output black of Levels.
    double floorLift = 0;
    /// Slope of the output curve at the dark sky's display level; 1 = none.
    double contrast = 1;
    Palette palette = Palette::natural;
    double oiiiStrength = 1.5;
    double dustContrast = 0;
    /// Stars are separated from the nebula and the layers stretched apart.
    bool starless = false;
    double starStretch = 0.1;
    /// Star-shape sharpening passes; 0 = off.
    std::int64_t starDefinition = 0;
    StarRendering starRendering = StarRendering::scene;
    /// Key of the sensor's luminance weights (`LuminanceWeights::sensors`).
    std::string sensor = "rec709";
    /// 0 to 1; absent = no denoising.
    std::optional<double> denoiseStrength;
    /// Absent = no sharpening.
    std::optional<double> sharpenAmount;
    bool ringRepair = true;
    bool liftDarkFill = true;
    /// Clockwise quarter turn applied to the master before anything else.
    QuarterTurn rotation = QuarterTurn::upright;
    /// Kept region in pixels of the turned master; absent = whole picture.
    std::optional<CropRect> crop;
    bool removeGradient = false;
    /// Hand-placed points for the gradient fit, in pixels of the turned master.
    std::vector<SkySample> skySamples;
    bool skyMaskByHand = false;
    bool defringe = false;
    bool dehalo = false;
    /// Chroma blur radius in pixels; 0 = off.
    std::int64_t smoothColorRadius = 0;

    bool operator==(const Recipe&) const = default;

    // ---- File and JSON ----

    /// Reads a recipe file. Every key is optional; older files are read by the
    /// version rules. Throws `std::filesystem::filesystem_error` when the file
    /// cannot be read and `RecipeCodingError` when it is not a valid recipe.
    static Recipe read(const std::filesystem::path& contentsOf);
    /// Decodes a recipe object (also one embedded in a larger document).
    /// Throws `RecipeCodingError`.
    static Recipe fromJSON(const nlohmann::json& object);
    /// The JSON object: every field under its name; absent `denoiseStrength`,
    /// `sharpenAmount` and `crop` are left out. Throws `RecipeCodingError` for a
    /// number that is not finite.
    nlohmann::json toJSON() const;
    /// The pretty-printed JSON text with sorted keys, as written to a file.
    std::string jsonText() const;
    /// Writes the recipe file atomically (temporary file, then rename), so a
    /// failed write leaves an existing file as it was. Throws `RecipeCodingError`
    /// or `std::filesystem::filesystem_error`.
    void write(const std::filesystem::path& to) const;
    /// The recipe file beside a stand-alone master: its last extension replaced
    /// by "recipe.json" (/night/M42.tiff gives /night/M42.recipe.json).
    static std::filesystem::path sidecarURL(const std::filesystem::path& forMaster);

    // ---- Derived values ----

    /// Red trim, 1, blue trim.
    std::array<double, 3> balanceTrim() const { return {balanceTrimRed, 1.0, balanceTrimBlue}; }
    /// Clamped red trim over clamped blue trim (both to 0.25...4; NaN counts as 0.25).
    double temperature() const;
    /// Geometric mean of the clamped red and blue trims.
    double tint() const;
    /// Writes both trims from `value` and the current tint.
    void setTemperature(double value);
    /// Writes both trims from the current temperature and `value`.
    void setTint(double value);
    /// The recipe for the picture turned by one more quarter turn; `width` and
    /// `height` are the picture's size as the recipe turns it now. Rotation,
    /// crop and sky samples follow the turn; the crop is not checked.
    Recipe turned(QuarterTurn by, std::int64_t width, std::int64_t height) const;
    /// A copy with the scene star rendering and the scene star stretch's default.
    Recipe usingSceneStarRendering() const;
    /// The sensor's weights; Rec. 709 when `sensor` is not in the table.
    LuminanceWeights weights() const;
    /// Gradient removal on, no sky samples, no hand mask.
    bool fitsSkyAutomatically() const { return removeGradient && skySamples.empty() && !skyMaskByHand; }
    /// A sharpening amount is present (0 included).
    bool sharpens() const { return sharpenAmount.has_value(); }
    /// A denoise strength is present and above 0.
    bool denoises() const { return denoiseStrength.has_value() && *denoiseStrength > 0; }
    /// Star definition above 0 and no sharpening (sharpening wins).
    bool definesStars() const { return starDefinition > 0 && !sharpenAmount.has_value(); }
    /// Stars separated and a palette other than natural.
    bool recolors() const { return starless && palette != Palette::natural; }

    // ---- Invalidation ----

    /// The deepest redevelopment a change between the two recipes needs
    /// (symmetric; `version` is not compared).
    InvalidationTier invalidationTier(const Recipe& against) const;

    // ---- Command line ----

    /// The equivalent `velnor-stack` re-stretch command: the options that differ
    /// from `Recipe()`, in a fixed order. Paths and the sensor are quoted for a
    /// POSIX shell. The command always replays: a value outside the range its
    /// option takes is written at the nearest end of that range, and a sensor
    /// the weights table does not know (which weighs like the default), a colour
    /// smoothing radius of 0 or less (which smooths nothing) are left out.
    std::string cliCommand(const std::string& master, const std::string& out, const ToolSelection& tools) const;
    /// Writes the recipe file with the extra key "cliCommand", the command for
    /// `master` with the output beside it ("<master without extension>-render.tiff").
    /// Atomic like `write(to)`.
    void write(const std::filesystem::path& to, const std::string& embedCommandForMaster,
               const ToolSelection& tools) const;

private:
    void setBalanceTrim(double temperature, double tint);
};

/// nlohmann adapters, so a recipe can sit inside a larger document.
void to_json(nlohmann::json& j, const Recipe& recipe);
void from_json(const nlohmann::json& j, Recipe& recipe);

}  // namespace velnor
