#pragma once
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/StackSettings.hpp"
#include "core/Error.hpp"
#include "core/develop/ClosedRange.hpp"
#include "core/util/OutputLock.hpp"

namespace velnor {

/// A command line that cannot run, or a step of a road that ends the run with
/// its own one-line message. `what()` is the whole line written on standard
/// error; the program then ends with status 1.
class CommandLineError : public Error {
public:
    explicit CommandLineError(const std::string& message) : Error(message) {}
};

/// Scanning `velnor-stack`'s arguments into `StackSettings`, the checks that
/// follow, and the two ways a run ends in failure.
namespace CommandLine {

using Print = std::function<void(std::string_view)>;

/// `--sharpen`: the amounts it takes and the amount without a value.
inline constexpr ClosedRange sharpenRange{0, 0.7};
inline constexpr double sharpenDefault = 0.5;
/// `--star-definition`: the most rounds it takes.
inline constexpr std::int64_t starDefinitionMaximum = 10;

/// What the scan asks for.
enum class Scan {
    /// Go on with the checks.
    run,
    /// `-h` or `--help` was met: print the help text and end with status 0.
    help,
};

/// Scans the arguments (without the program's own path) left to right into
/// `settings`. Stops at `-h`/`--help`. The warning of `--gradient-degree` goes
/// to `warning` (standard error in the program). Throws `CommandLineError` with
/// the option's message at the first missing, unreadable or out-of-range value.
Scan scan(const std::vector<std::string>& arguments, StackSettings& settings, const Print& warning);

/// The checks and defaults after the scan, in their order: the mode default of
/// `--starless`, the option combinations, the licence acceptance (printing
/// through `print`), the sky-target default, reading the mosaic session, the
/// inputs, the star-stretch range, that no file the road writes is one of its
/// inputs, and then, before any frame is read, the place of the output, the
/// calibration sources and the kinds of the lights. Throws `CommandLineError`
/// at the first failing check.
void check(StackSettings& settings, const Print& print);

/// Records the acceptance of the licence texts of the free engines chosen in
/// `settings.tools`. For each tool it prints the licence file and its SHA-256,
/// records exactly that text, then prints "<tool> license accepted: <path>".
/// Only a "LICENSE.txt" beside the program (symbolic links resolved) is taken.
/// Throws `CommandLineError`.
void acceptLicenses(const StackSettings& settings, const Print& print);

/// The files the chosen road writes: the output, and for the stacking road its
/// preview and, for a project's version master, its stack record
/// (`recordLocation`); with `starless` also the starless and stars TIFFs
/// beside a TIFF picture.
std::vector<std::filesystem::path> outputs(const StackSettings& settings);

/// Where the stacking road leaves the stack record of a master it writes at
/// `out`: beside a project's version master ("masters/vN.stack.json"), for the
/// window to record with the master when it takes it into the project; none
/// for any other master.
std::optional<std::filesystem::path> recordLocation(const std::filesystem::path& out);

/// The files that belong to the master at `master`: its preview TIFF with
/// that preview's starless and stars layers, its recipe and its stack record.
std::vector<std::filesystem::path> companionsOf(const std::filesystem::path& master);

/// Takes the output locks of every file of `outputs`, so that no other run
/// (of this program or the window) writes any of them meanwhile. Throws
/// `CommandLineError` when another run holds one ("Another run is writing …")
/// or a lock file cannot be made.
OutputLock lockOutputs(const StackSettings& settings);

/// Fails when a file the road writes beside its output (a preview, the starless
/// and stars layers) is a master another run wrote there (a TIFF of 32-bit
/// float samples), and when any file the road writes (the output itself
/// included, and the recipe `--save-recipe` keeps beside a stand-alone master)
/// belongs to another master (`companionsOf` of a master in that folder other
/// than the output and the master developed), which the run would otherwise
/// replace. Call it while holding the locks of `lockOutputs`.
void checkCompanions(const StackSettings& settings);

/// Fails when the road would write a master of a project package that the
/// project lists as a version, naming the version and the next free number,
/// or when the project file cannot be read to tell. Call it while holding the
/// locks of `lockOutputs`.
void checkListedVersion(const StackSettings& settings);

/// Fails when a file the road writes is one of the files it reads (a light, the
/// master to develop, a calibration master), however the paths are spelled.
void checkOutputs(const StackSettings& settings);

/// Fails when an input is a folder, or when two inputs name the same file
/// (however spelled or linked).
void checkFrameList(const std::vector<std::filesystem::path>& inputs);

/// Fails when an output is a folder, when the output's folder is missing or
/// cannot be written, or when the output's extension names a format the road
/// does not write (the stacking road writes a 32-bit TIFF master; the develop
/// road writes TIFF, JPEG, PNG or PSD). A name without an extension is taken.
void checkOutputPlace(const StackSettings& settings);

/// The system's reason why no file can be made in `folder`; none when one can.
std::optional<std::string> unwritableFolderReason(const std::filesystem::path& folder);

/// Fails when the `--calibrate` library is missing or no folder, and when
/// folders of camera RAW calibration frames come with FITS lights.
void checkCalibrationSources(const StackSettings& settings);

/// Fails when a FITS input's header marks it as a dark, flat or bias frame
/// (IMAGETYP or FRAME). Reads the headers only.
void checkLights(const std::vector<std::filesystem::path>& inputs);

/// A file location from a path text: absolute, relative paths taken from the
/// current folder, "." and ".." components resolved by name.
std::filesystem::path location(const std::string& path);

/// The stacking road's preview: `out` with its last extension replaced by
/// "preview.tiff" (m31.tiff and m31 both give m31.preview.tiff).
std::filesystem::path previewLocation(const std::filesystem::path& out);

/// A whole argument read as a 64-bit float: optional sign, decimal or
/// hexadecimal forms, inf, infinity and nan in any letter case; no spaces.
std::optional<double> number(std::string_view text);
/// A whole argument read as a 64-bit signed integer: optional sign, decimal digits.
std::optional<std::int64_t> integer(std::string_view text);
/// A number as messages print it: the shortest text that reads back to the
/// same value, with at least one digit after the point ("0.25", "4.0").
std::string messageNumber(double value);
/// The known sensor names, ascending, joined with ", ".
std::string knownSensorNames();

/// The error's description; for a file that could not be written, the
/// writer's description naming the file and the system's reason.
std::string failureText(const std::exception& error);

/// "Error: " and `failureText`; for licence terms not accepted the
/// hint on how to accept them follows on a second line.
std::string failureMessage(const std::exception& error);

/// Writes the message and a line feed on standard error and ends the process with status 1.
[[noreturn]] void fail(std::string_view message);
/// `fail(failureMessage(error))`.
[[noreturn]] void failRender(const std::exception& error);

}  // namespace CommandLine
}  // namespace velnor
