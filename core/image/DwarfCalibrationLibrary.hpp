#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

/// Shared calibration tolerances.
namespace CalibrationTolerance {
/// The largest sensor-temperature difference, in degrees Celsius, at which a library dark is taken.
inline constexpr double darkTemperatureC = 3;
}  // namespace CalibrationTolerance

/// Chooses, for one FITS light, the dark, flat and bias master files of a DWARF
/// smart telescope's calibration library. Only chooses: it reads the light's
/// header and the library's folder listings, nothing else.
///
/// Layout: "<library>/dark|flat|bias/cam_0|cam_1/<master>.fits" ("cam_1" for
/// the camera whose "CAMERA" card contains WIDE). Only regular files directly
/// in a camera folder whose extension is "fits" in any letter case count, in
/// the order the file system lists them. Folder names come from fixed texts
/// only: no header card ever forms a path.
struct DwarfCalibrationLibrary {
    /// The best-fitting dark when its temperature was too far off.
    struct RejectedDark {
        std::filesystem::path url;
        double temperatureDifferenceC = 0;  ///< absolute difference from the light's sensor temperature
        bool operator==(const RejectedDark&) const = default;
    };

    struct Selection {
        std::optional<std::filesystem::path> dark;
        std::optional<std::filesystem::path> flat;
        std::optional<std::filesystem::path> bias;
        /// Set (and `dark` absent) when the best dark was beyond `CalibrationTolerance::darkTemperatureC`.
        std::optional<RejectedDark> rejectedDark;
        bool operator==(const Selection&) const = default;
    };

    /// What a library dark's file name says:
    /// "dark_exp_<seconds>_gain_<gain>_bin_<n>_<temperature>C_stack_<count>".
    struct DarkName {
        double exposureSeconds = 0;
        std::int64_t gain = 0;
        double temperatureC = 0;
        std::int64_t stackCount = 0;
        bool operator==(const DarkName&) const = default;
    };

    /// The masters of `library` that fit the light at `light`: a dark of the
    /// same gain, an exposure within 0.01 s and the closest temperature (more
    /// stacked frames break ties, then listing order), taken when at most 3 °C
    /// away; the flat of the light's filter; the first bias. Missing folders
    /// and cards only narrow the choice. Throws `FITSReadError` when the
    /// light's header cannot be read.
    static Selection select(const std::filesystem::path& library, const std::filesystem::path& light);

    /// The capture settings in a library dark's file name (with or without its
    /// extension); nothing when the name has another form or a value does not read.
    static std::optional<DarkName> darkName(std::string_view name);

private:
    /// The four captured texts (exposure, gain, signed temperature, stack
    /// count) when the whole text has the dark-name form
    /// "^dark_exp_([0-9.]+)_gain_(\d+)_bin_\d+_(-?\d+)C_stack_(\d+)$"; nothing otherwise.
    static std::optional<std::array<std::string, 4>> matchDarkName(std::string_view text);
};

}  // namespace velnor
