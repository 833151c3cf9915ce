#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/develop/Palette.hpp"
#include "core/develop/Recipe.hpp"
#include "core/develop/StarRendering.hpp"
#include "core/gradient/SkySample.hpp"
#include "core/image/CropRect.hpp"
#include "core/image/QuarterTurn.hpp"
#include "core/mosaic/MosaicSession.hpp"
#include "core/stretch/StretchMode.hpp"
#include "core/tools/LicenseAcceptances.hpp"
#include "core/tools/ToolSelection.hpp"

namespace velnor {

/// Everything one `velnor-stack` run works from: the option scan writes it,
/// the checks complete it and the chosen road reads it. Paths of files the
/// run reads are absolute ("locations"); `outPath` stays the text as given.
struct StackSettings {
    /// Light frames (or the one master of a re-stretch), in command-line order;
    /// replaced by the panels' lights of a mosaic session.
    std::vector<std::filesystem::path> inputs;
    std::optional<std::filesystem::path> mosaicFolder;
    std::string outPath = "master.tiff";
    /// Sigma-clip rejection threshold; finite and above 0.
    double kappa = 3.0;
    /// Star-detection threshold in sigma; finite and above 0.
    double sigmaThreshold = 5.0;

    std::optional<std::filesystem::path> calibrateDir;
    std::optional<std::filesystem::path> darkPath;
    std::optional<std::filesystem::path> flatPath;
    std::optional<std::filesystem::path> biasPath;
    std::optional<std::filesystem::path> darksDir;
    std::optional<std::filesystem::path> flatsDir;
    std::optional<std::filesystem::path> biasesDir;
    std::optional<std::string> cacheDirectoryPath;

    double skyTarget = 0.15;
    bool skyTargetSet = false;
    StretchMode stretchMode = StretchMode::contrast;
    bool stretchModeSet = false;
    double colorGrip = 0.2;
    double balanceTrimRed = 1.0;
    double balanceTrimBlue = 1.0;
    double shadowTintRed = 0;
    double shadowTintBlue = 0;
    double removeGreen = 0;
    double saturation = 0;
    double blackLevel = 0;
    double floorLift = 0;
    double contrast = 1.0;
    Palette palette = Palette::natural;
    double oiiiStrength = 1.5;
    std::int64_t starDefinition = 0;
    double dustContrast = 0;
    bool starless = false;
    std::optional<std::string> starlessTool;
    ToolSelection tools{StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator, std::nullopt,
                        std::nullopt, LicenseAcceptances::standard()};
    bool acceptStarNetLicense = false;
    double starStretch = 0.1;
    StarRendering starRendering = StarRendering::scene;
    std::string sensorName = "rec709";
    std::optional<double> denoiseStrength;
    std::optional<double> sharpenAmount;
    bool ringRepair = true;
    bool liftDarkFill = true;
    bool restretch = false;
    bool qualityGate = true;
    std::vector<SkySample> skySamples;
    bool skyMaskByHand = false;
    bool flatFromLights = false;
    QuarterTurn rotation = QuarterTurn::upright;
    std::optional<CropRect> cropRect;
    bool removeGradient = false;
    bool autoCrop = true;
    /// Coverage share of the auto-crop; starts at the parameter table's default (0.7).
    double autoCropFrac;
    bool defringe = false;
    bool dehalo = false;
    std::int64_t smoothColorRadius = 0;
    bool saveRecipe = false;
    bool autoTone = false;

    /// The mosaic session of `mosaicFolder`, read by the checks.
    std::optional<MosaicSession> mosaic;

    StackSettings();

    /// The recipe both development roads hand to the developer: `Recipe()` with
    /// every field but `version` taken from the setting of the same name
    /// (`sensor` from `sensorName`, `crop` from `cropRect`).
    Recipe currentRecipe() const;

    /// Takes every development setting from a recipe (its stored sensor
    /// included) and marks the sky target and stretch mode as chosen, so no
    /// mode default is applied on top. Stacking, calibration, tool and output
    /// settings are left as they are.
    void adopt(const Recipe& recipe);
};

}  // namespace velnor
