/*
 * Turns an argument list into StackSettings and refuses a run that cannot work or would replace
 * files it must not. scan() reads the options from left to right; check() then settles what
 * depends on several options together, expands a mosaic folder and tests inputs and outputs.
 * outputs() is the single list of files a run writes: the overwrite tests, the lock and the
 * companion tests all start from it, so a new output file has to be added there. Refusals are
 * thrown as CommandLineError, while fail() prints a message and ends the process with status 1.
 */
#include "cli/CommandLine.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include "cli/Console.hpp"
#include "cli/MosaicStack.hpp"
#include "core/develop/ParameterDescriptor.hpp"
#include "core/develop/PostStackPipeline.hpp"
#include "core/develop/Recipe.hpp"
#include "core/develop/RecipeCommandLine.hpp"
#include "core/image/FITSReader.hpp"
#include "core/image/FrameMetadata.hpp"
#include "core/image/LuminanceWeights.hpp"
#include "core/image/TIFFReader.hpp"
#include "core/image/TIFFWriter.hpp"
#include "core/project/ProjectPackage.hpp"
#include "core/project/StackRecord.hpp"
#include "core/stacking/StackingPipeline.hpp"
#include "core/tools/StarNetInstaller.hpp"
#include "core/tools/StarNetLicense.hpp"
#include "core/tools/StarNetTools.hpp"
#include "core/util/AtomicFile.hpp"

namespace velnor::CommandLine {

namespace fs = std::filesystem;

namespace {

// Changes the ASCII letters A to Z alone, whatever the locale, so the bytes of a UTF-8 name pass
// through unchanged.
std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Empty parts are dropped: "1,,2" gives "1" and "2", and an empty text gives no parts. Callers
// therefore have to test the number of parts they get.
std::vector<std::string> commaParts(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The end position itself is allowed, as start stands there after a trailing comma. The part
    // found there is empty and is dropped, and the missing comma ends the loop.
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        if (end > start) parts.emplace_back(text.substr(start, end - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return parts;
}

// The caller passes how a value is turned into its name, so the same helper lists engines,
// palettes and the entries of the sensor table.
template <typename Values, typename Name>
std::string joinedNames(const Values& values, Name name) {
    std::string out;
    for (const auto& value : values) {
        if (!out.empty()) out += ", ";
        out += name(value);
    }
    return out;
}

std::string balanceMessage(std::string_view option, const ClosedRange& range) {
    return std::string(option) + " needs a value " + messageNumber(range.lowerBound) + "-" +
           messageNumber(range.upperBound) + " (1 = the white balance measured on the stars, untouched)";
}

// The limit of 10 is written out here and again in shadowTintRange, which does the actual test, so
// the two have to change together.
std::string shadowTintMessage(std::string_view option) {
    return std::string(option) + " needs levels of 255, -" + messageNumber(10.0) + " to " + messageNumber(10.0) +
           " (0 = neutral darks, negative red = teal darks)";
}

// Ranges of the options whose bounds are this program's own.
constexpr ClosedRange blackLevelRange{0, 0.5};
constexpr ClosedRange contrastRange{0.5, 2.0};
constexpr ClosedRange unitRange{0, 1};
constexpr ClosedRange floorLiftRange{0, 0.3};
constexpr ClosedRange shadowTintRange{-10, 10};
constexpr ClosedRange denoiseRange{0, 1};
// The strength taken when --denoise stands without a number of its own.
constexpr double denoiseDefault = 0.9;
constexpr ClosedRange autoCropRange{0.5, 1.0};
constexpr std::int64_t smoothColorMaximum = 64;

/// The argument list with a cursor; every accessor fails with the option's message.
class Arguments {
public:
    // Keeps a reference to the caller's list, which must outlive this object. The strings handed
    // out by current() and value() are references into that list too, so they stay valid when the
    // cursor moves on.
    explicit Arguments(const std::vector<std::string>& list) : list_(list) {}

    bool done() const { return index_ >= list_.size(); }
    // Has no bounds test of its own: call it only while done() is false.
    const std::string& current() const { return list_[index_]; }
    void skip(std::size_t count) { index_ += count; }

    /// The value after the option; the index moves past both.
    const std::string& value(std::string_view missing) {
        // With the option last in the list there is nothing to take: for one argument, 0 + 1 >= 1
        // fails with the message. Otherwise the next argument is taken as it stands, even when it
        // begins with a dash.
        if (index_ + 1 >= list_.size()) throw CommandLineError(std::string(missing));
        const std::string& text = list_[index_ + 1];
        index_ += 2;
        return text;
    }

    // Accepts whatever number() reads, and that includes "inf" and "nan". Options with limits use
    // the form with a range or positiveValue().
    double numberValue(std::string_view message) {
        const auto read = number(value(message));
        if (!read) throw CommandLineError(std::string(message));
        return *read;
    }

    double numberValue(std::string_view message, const ClosedRange& range) {
        const double read = numberValue(message);
        // The same message serves a text that is no number and a number out of range, so it has to
        // name the range.
        if (!range.contains(read)) throw CommandLineError(std::string(message));
        return read;
    }

    /// A number that must be finite and above 0.
    double positiveValue(std::string_view message) {
        const double read = numberValue(message);
        // The finite test is needed beside the comparison: infinity is above 0, and for a value
        // that is not a number "<= 0" is false.
        if (!std::isfinite(read) || read <= 0) throw CommandLineError(std::string(message));
        return read;
    }

    // Both bounds are allowed values. A number too large for 64 bits fails in integer() and gets
    // the same message.
    std::int64_t integerValue(std::string_view message, std::int64_t lower, std::int64_t upper) {
        const auto read = integer(value(message));
        if (!read || *read < lower || *read > upper) throw CommandLineError(std::string(message));
        return *read;
    }

    /// The value of an option whose value may be left out: taken (and the
    /// index moved past it) only when it reads as a number inside `range`.
    std::optional<double> optionalValue(const ClosedRange& range) {
        // With the range 0 to 1, "--denoise 0.5" uses up both arguments. In "--denoise light.fits"
        // only the option is passed, and the file name is left for the next round of scan() to
        // take as an input.
        if (index_ + 1 < list_.size()) {
            if (const auto read = number(list_[index_ + 1]); read && range.contains(*read)) {
                index_ += 2;
                return read;
            }
        }
        index_ += 1;
        return std::nullopt;
    }

private:
    const std::vector<std::string>& list_;
    std::size_t index_ = 0;
};

CropRect cropValue(Arguments& args) {
    const std::string& text = args.value("--crop needs x,y,w,h");
    std::vector<std::int64_t> values;
    for (const auto& part : commaParts(text))
        if (const auto read = integer(part)) values.push_back(*read);
    // The count is tested first because the other conditions index into the list. A part that is
    // not an integer was left out above, so "10,a,30,40" arrives with three values and is refused.
    // Whether the rectangle fits the picture is not known here.
    if (values.size() != 4 || values[2] < 1 || values[3] < 1 || values[0] < 0 || values[1] < 0)
        throw CommandLineError("--crop needs x,y,w,h (non-negative, size at least 1x1)");
    return CropRect{values[0], values[1], values[2], values[3]};
}

SkySample skySampleValue(Arguments& args) {
    const std::string& text = args.value("--sky-sample needs x,y,sky or x,y,object");
    const auto parts = commaParts(text);
    std::optional<std::int64_t> x, y;
    std::optional<SkySample::Kind> kind;
    // With another number of parts the three values stay empty, so the single test below covers a
    // wrong count, a bad coordinate and an unknown kind.
    if (parts.size() == 3) {
        x = integer(parts[0]);
        y = integer(parts[1]);
        kind = SkySample::kindFromString(parts[2]);
    }
    if (!x || !y || !kind) throw CommandLineError("--sky-sample needs x,y,sky or x,y,object (master pixels)");
    return SkySample{*x, *y, *kind};
}

// The recipe is adopted at the point where the option stands, so options to its right are applied
// on top of it. Reading and the sensor test come before adopt(), which leaves the settings
// untouched when the recipe is refused.
void loadRecipe(Arguments& args, StackSettings& settings) {
    const std::string& path = args.value("--recipe needs a path to a .recipe.json");
    Recipe recipe;
    try {
        recipe = Recipe::read(location(path));
    } catch (const fs::filesystem_error& error) {
        // The file system error has its own handler ahead of the general one, which would catch it
        // too, so that a file over the size limit gets a plain sentence.
        if (error.code() == std::errc::file_too_large)
            throw CommandLineError("--recipe: the recipe file " + path + " is too large to be read.");
        throw CommandLineError("--recipe: cannot read " + path + ": " + error.what());
    } catch (const std::exception& error) {
        throw CommandLineError("--recipe: cannot read " + path + ": " + error.what());
    }
    // The name is looked up exactly as the recipe spells it; it is not lowered first as the value
    // of --sensor is.
    if (!LuminanceWeights::sensors().contains(recipe.sensor))
        throw CommandLineError("--recipe: unknown sensor '" + recipe.sensor + "' (known: " + knownSensorNames() + ")");
    settings.adopt(recipe);
}

// Temperature and tint have no setting of their own: Recipe turns them into the red and blue
// trims. The current trims are copied in first, so a --tint after a --temperature starts from the
// trims the first one left.
void setBalance(StackSettings& settings, const std::function<void(Recipe&)>& change) {
    Recipe recipe;
    recipe.balanceTrimRed = settings.balanceTrimRed;
    recipe.balanceTrimBlue = settings.balanceTrimBlue;
    change(recipe);
    settings.balanceTrimRed = recipe.balanceTrimRed;
    settings.balanceTrimBlue = recipe.balanceTrimBlue;
}

/// The same file, or two names of it (links followed); false when either is missing.
bool sameFile(const fs::path& a, const fs::path& b) {
    // The form with an error code returns instead of throwing when a file is missing, which is
    // usual for an output not written yet.
    std::error_code error;
    const bool same = fs::equivalent(a, b, error);
    return !error && same;
}

/// Fails when a file of `written` belongs to a master in its folder (a TIFF of
/// 32-bit float samples) other than the run's output and the master it develops.
void checkOtherMastersFiles(const StackSettings& s, std::vector<fs::path> written) {
    const fs::path out = location(s.outPath);
    // The files whose companions this run may replace: its own output and, when restretching, the
    // master it develops. The written list is a copy, since the recipe's file may be added to it
    // below.
    std::vector<fs::path> own{out};
    if (s.restretch && !s.inputs.empty()) {
        const fs::path& developed = s.inputs.front();
        own.push_back(developed);
        // The recipe kept beside a stand-alone master.
        if (s.saveRecipe && !(ProjectPackage::containing(developed) && ProjectPackage::versionNumber(developed)))
            written.push_back(Recipe::sidecarURL(developed));
    }
    // Comparing the paths settles it for an output that does not exist yet; sameFile() adds the
    // other names of a file that does.
    const auto isOwn = [&](const fs::path& master) {
        return std::any_of(own.begin(), own.end(),
                           [&](const fs::path& o) { return master == o || sameFile(master, o); });
    };
    // A set, so that a folder shared by several outputs is searched once.
    std::set<fs::path> folders;
    for (const fs::path& file : written) folders.insert(file.parent_path());
    for (const fs::path& folder : folders) {
        std::error_code error;
        // A folder that cannot be listed ends its own search without failing the run, both at the
        // start and while moving to the next entry.
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const fs::path master = it->path();
            // Works backwards: each entry is taken as a possible master, and the names its
            // companions would have are looked for among the files to be written. The tests go
            // from cheap to costly, so a file is opened to look at its samples only after a name
            // has matched.
            const std::vector<fs::path> companions = companionsOf(master);
            const auto met = std::find_first_of(written.begin(), written.end(), companions.begin(), companions.end());
            if (met == written.end() || isOwn(master) || !TIFFReader::holdsFloatSamples(master)) continue;
            // Tells apart the output itself being another master's companion and one of the files
            // written beside it, so the message can name the file that is really in the way.
            if (*met == out)
                throw CommandLineError("The output " + out.string() + " belongs to the master " + master.string() +
                                       "; choose another path with --out.");
            throw CommandLineError("Writing " + out.string() + " would replace " + met->string() +
                                   ", which belongs to the master " + master.string() +
                                   "; choose another path with --out.");
        }
    }
}

}  // namespace

// ---- Reading values ----

std::optional<double> number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // strtod would skip leading blanks, so the first character is tested before it is called. The
    // unsigned type matters, as isalnum is undefined for negative values, which bytes above 127
    // can be in a plain char.
    const unsigned char first = static_cast<unsigned char>(text.front());
    if (first != '+' && first != '-' && first != '.' && !std::isalnum(first)) return std::nullopt;
    // A fixed C locale keeps the point as the decimal sign even where the system's locale uses a
    // comma. It is made once and kept for the life of the process.
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string copy(text);  // the text may hold a NUL; strtod must then stop short of the end
    char* end = nullptr;
    const double value = ::strtod_l(copy.c_str(), &end, cLocale);
    // The whole text has to be used up: "0.5" is a number, "0.5x" is not. A value beyond the range
    // of a double, such as "1e999", comes back as infinity.
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> integer(std::string_view text) {
    // from_chars takes no plus sign, so it is removed here. "+5" gives 5, while "+-5" has to be
    // refused before the rest reads as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Refuses text left over after the digits, as in "12px", and values that do not fit 64 bits.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string messageNumber(double value) { return RecipeCommandLine::number(value); }

std::string knownSensorNames() {
    return joinedNames(LuminanceWeights::sensors(), [](const auto& entry) { return entry.first; });
}

// Works on the text of the path, so the file need not exist and links are not followed: from
// /data, "out/../m.tiff" becomes /data/m.tiff. Two paths to one file through a link therefore
// still differ, which is why the checks use sameFile() beside a plain comparison. The root "/" has
// no relative part and stays as it is.
fs::path location(const std::string& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(fs::path(path), error);
    if (error) absolute = fs::path(path);
    absolute = absolute.lexically_normal();
    // "dir/" and "dir/." name the folder itself; keep the name without the separator.
    if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
    return absolute;
}

// Replaces the last extension only: m31.tiff becomes m31.preview.tiff, and m31.v2.tiff becomes
// m31.v2.preview.tiff. A name without an extension gets the ending added.
fs::path previewLocation(const fs::path& out) {
    fs::path preview = out;
    preview.replace_extension("preview.tiff");
    return preview;
}

// ---- The scan ----

Scan scan(const std::vector<std::string>& arguments, StackSettings& s, const Print& warning) {
    Arguments args(arguments);
    // Each branch has to move the cursor, through a value or a skip, or the loop would never end.
    // An option given again replaces its earlier value, while inputs and sky samples add up.
    while (!args.done()) {
        const std::string& a = args.current();
        if (a == "--mosaic") {
            s.mosaicFolder = location(args.value("--mosaic needs a folder"));
        } else if (a == "--out" || a == "-o") {
            // Kept as typed so that messages can quote it; code that needs the file passes it
            // through location().
            s.outPath = args.value("--out needs a path");
        } else if (a == "--kappa") {
            s.kappa = args.positiveValue("--kappa needs a number");
        } else if (a == "--sigma") {
            s.sigmaThreshold = args.positiveValue("--sigma needs a number");
        } else if (a == "--calibrate") {
            s.calibrateDir = location(args.value("--calibrate needs a directory"));
        } else if (a == "--dark") {
            s.darkPath = location(args.value("--dark needs a path"));
        } else if (a == "--flat") {
            s.flatPath = location(args.value("--flat needs a path"));
        } else if (a == "--bias") {
            s.biasPath = location(args.value("--bias needs a path"));
        } else if (a == "--darks") {
            s.darksDir = location(args.value("--darks needs a directory"));
        } else if (a == "--flats") {
            s.flatsDir = location(args.value("--flats needs a directory"));
        } else if (a == "--biases") {
            s.biasesDir = location(args.value("--biases needs a directory"));
        } else if (a == "--sky-target") {
            s.skyTarget = args.numberValue("--sky-target needs a number");
            // Tells check() that the number was asked for, so the default of the stretch mode does
            // not replace it.
            s.skyTargetSet = true;
        } else if (a == "--sensor") {
            const std::string& typed = args.value("--sensor needs a name");
            const std::string name = lowercased(typed);
            if (!LuminanceWeights::sensors().contains(name))
                throw CommandLineError("--sensor: unknown sensor '" + typed + "' (known: " + knownSensorNames() + ")");
            s.sensorName = name;
        } else if (a == "--stretch") {
            static constexpr const char* message = "--stretch needs a mode: contrast (default), ghs, or flat";
            const auto mode = stretchModeFromString(lowercased(args.value(message)));
            if (!mode) throw CommandLineError(message);
            s.stretchMode = *mode;
            // Keeps check() from changing the mode to ghs when the run is starless.
            s.stretchModeSet = true;
        } else if (a == "--color-grip") {
            s.colorGrip = args.numberValue(
                "--color-grip needs a value 0-1 (0 = per-channel/whitening, 1 = full color)", unitRange);
        } else if (a == "--balance-red") {
            const auto& range = ParameterDescriptor::balanceTrimRed().range;
            s.balanceTrimRed = args.numberValue(balanceMessage(a, range), range);
        } else if (a == "--balance-blue") {
            const auto& range = ParameterDescriptor::balanceTrimRed().range;
            s.balanceTrimBlue = args.numberValue(balanceMessage(a, range), range);
        } else if (a == "--temperature") {
            const auto& range = ParameterDescriptor::temperature().range;
            const double value = args.numberValue(balanceMessage(a, range), range);
            setBalance(s, [value](Recipe& recipe) { recipe.setTemperature(value); });
        } else if (a == "--tint") {
            const auto& range = ParameterDescriptor::tint().range;
            const double value = args.numberValue(balanceMessage(a, range), range);
            setBalance(s, [value](Recipe& recipe) { recipe.setTint(value); });
        } else if (a == "--shadow-tint-red") {
            s.shadowTintRed = args.numberValue(shadowTintMessage(a), shadowTintRange);
        } else if (a == "--shadow-tint-blue") {
            s.shadowTintBlue = args.numberValue(shadowTintMessage(a), shadowTintRange);
        } else if (a == "--remove-green") {
            s.removeGreen = args.numberValue(
                "--remove-green needs an amount 0 to 1 (0 = off, 1 = all green above the red-blue average)", unitRange);
        } else if (a == "--saturation") {
            s.saturation = args.numberValue(
                "--saturation needs an amount 0 to 1 (0 = off, 1 = colors twice as far from gray)", unitRange);
        } else if (a == "--black-level") {
            s.blackLevel = args.numberValue("--black-level needs a display value 0-" +
                                                messageNumber(blackLevelRange.upperBound) + " that becomes black",
                                            blackLevelRange);
        } else if (a == "--dust-contrast") {
            s.dustContrast = args.numberValue("--dust-contrast needs 0-1", unitRange);
        } else if (a == "--starless") {
            s.starless = true;
            args.skip(1);
        } else if (a == "--starless-tool") {
            s.starlessTool = args.value("--starless-tool needs a path to rc-astro");
            // Naming the tool also asks for the starless run, so --starless need not be given as
            // well.
            s.starless = true;
        } else if (a == "--star-engine") {
            const std::string message =
                "--star-engine needs one of: " +
                joinedNames(allStarRemovalEngines, [](StarRemovalEngine e) { return std::string(toString(e)); });
            const auto engine = starRemovalEngineFromString(args.value(message));
            if (!engine) throw CommandLineError(message);
            s.tools.starRemoval = *engine;
        } else if (a == "--denoise-engine") {
            const std::string message =
                "--denoise-engine needs one of: " +
                joinedNames(allDenoiseEngines, [](DenoiseEngine e) { return std::string(toString(e)); });
            const auto engine = denoiseEngineFromString(args.value(message));
            if (!engine) throw CommandLineError(message);
            s.tools.denoise = *engine;
        } else if (a == "--accept-starnet-license") {
            s.acceptStarNetLicense = true;
            args.skip(1);
        } else if (a == "--starnet-tool") {
            s.tools.starNet2Path = args.value("--starnet-tool needs a path to starnet2");
        } else if (a == "--deepsnr-tool") {
            s.tools.deepSNRPath = args.value("--deepsnr-tool needs a path to deepsnr");
        } else if (a == "--star-stretch") {
            // Taken without a range here, as the range depends on --star-rendering, which may
            // stand further to the right. check() tests it once both are known.
            s.starStretch = args.numberValue("--star-stretch needs a number");
        } else if (a == "--star-rendering") {
            static constexpr const char* message = "--star-rendering needs 'scene' or 'layer'";
            const auto rendering = starRenderingFromString(args.value(message));
            if (!rendering) throw CommandLineError(message);
            s.starRendering = *rendering;
        } else if (a == "--star-definition") {
            s.starDefinition =
                args.integerValue("--star-definition needs a number of rounds 0-" +
                                      std::to_string(starDefinitionMaximum) + " (0 = off)",
                                  0, starDefinitionMaximum);
        } else if (a == "--floor-lift") {
            s.floorLift = args.numberValue("--floor-lift needs a display value 0-" +
                                               messageNumber(floorLiftRange.upperBound) + " that black is lifted to",
                                           floorLiftRange);
        } else if (a == "--contrast") {
            s.contrast = args.numberValue("--contrast needs a slope " + messageNumber(contrastRange.lowerBound) + "-" +
                                              messageNumber(contrastRange.upperBound) + " (1 = none)",
                                          contrastRange);
        } else if (a == "--palette") {
            const std::string message = "--palette needs one of: " +
                                        joinedNames(Palettes::all, [](Palette p) { return std::string(toString(p)); });
            const auto palette = Palettes::fromString(lowercased(args.value(message)));
            if (!palette) throw CommandLineError(message);
            s.palette = *palette;
        } else if (a == "--oiii-strength") {
            const auto& range = Palettes::oiiiStrengthRange;
            s.oiiiStrength = args.numberValue("--oiii-strength needs a gain " + messageNumber(range.lowerBound) + "-" +
                                                  messageNumber(range.upperBound) + " (1 = the OIII band as it is)",
                                              range);
        } else if (a == "--denoise") {
            s.denoiseStrength = args.optionalValue(denoiseRange).value_or(denoiseDefault);
        } else if (a == "--sharpen") {
            s.sharpenAmount = args.optionalValue(sharpenRange).value_or(sharpenDefault);
        } else if (a == "--no-sharpen") {
            // Clears an amount set earlier in the list. A --sharpen to the right of this option
            // sets one again.
            s.sharpenAmount.reset();
            args.skip(1);
        } else if (a == "--no-ring-repair") {
            s.ringRepair = false;
            args.skip(1);
        } else if (a == "--no-fill-lift") {
            s.liftDarkFill = false;
            args.skip(1);
        } else if (a == "--restretch") {
            s.restretch = true;
            args.skip(1);
        } else if (a == "--auto-tone") {
            s.autoTone = true;
            args.skip(1);
        } else if (a == "--rotate") {
            static constexpr const char* message = "--rotate needs 0, 90, 180 or 270";
            const auto degrees = integer(args.value(message));
            // A text that is no integer and an integer that is no quarter turn both end as an
            // empty value, so one test answers for both.
            const auto turn = degrees ? QuarterTurns::fromDegrees(*degrees) : std::nullopt;
            if (!turn) throw CommandLineError(message);
            s.rotation = *turn;
        } else if (a == "--crop") {
            s.cropRect = cropValue(args);
        } else if (a == "--remove-gradient") {
            s.removeGradient = true;
            args.skip(1);
        } else if (a == "--cache-dir") {
            s.cacheDirectoryPath = args.value("--cache-dir needs a directory");
        } else if (a == "--no-quality-gate") {
            s.qualityGate = false;
            args.skip(1);
        } else if (a == "--flat-from-lights") {
            s.flatFromLights = true;
            args.skip(1);
        } else if (a == "--auto-crop") {
            s.autoCrop = true;
            // Without a number the coverage already in the settings stays, where --denoise and
            // --sharpen fall back to a default of their own.
            if (const auto coverage = args.optionalValue(autoCropRange)) s.autoCropFrac = *coverage;
        } else if (a == "--no-auto-crop") {
            s.autoCrop = false;
            args.skip(1);
        } else if (a == "--sky-sample") {
            s.skySamples.push_back(skySampleValue(args));
        } else if (a == "--sky-by-hand") {
            s.skyMaskByHand = true;
            args.skip(1);
        } else if (a == "--gradient-degree") {
            // The number is still consumed; otherwise it would be taken as an input file in the
            // next round. The option also still turns the gradient removal on.
            args.value("--gradient-degree needs a number (ignored)");
            if (warning) warning("--gradient-degree is ignored: the sky surface is degree 2");
            s.removeGradient = true;
        } else if (a == "--defringe") {
            s.defringe = true;
            args.skip(1);
        } else if (a == "--dehalo") {
            s.dehalo = true;
            args.skip(1);
        } else if (a == "--smooth-color") {
            s.smoothColorRadius =
                args.integerValue("--smooth-color needs a radius 1-" + std::to_string(smoothColorMaximum) + " (pixels)",
                                  1, smoothColorMaximum);
        } else if (a == "--recipe") {
            loadRecipe(args, s);
        } else if (a == "--save-recipe") {
            s.saveRecipe = true;
            args.skip(1);
        } else if (a == "-h" || a == "--help") {
            // Returns at once, so arguments further to the right are not looked at, but a mistake
            // to the left of it has already been thrown.
            return Scan::help;
        } else if (a == "--") {
            // Everything after "--" is an input, even a name that starts with "-".
            for (args.skip(1); !args.done(); args.skip(1)) s.inputs.push_back(location(args.current()));
        } else if (a.starts_with("--")) {
            // Must stay below the branch for a lone "--", which this test would match as well.
            throw CommandLineError("Unknown option " + a + "; see --help");
        } else {
            s.inputs.push_back(location(a));
            args.skip(1);
        }
    }
    return Scan::run;
}

// ---- Checks ----

void check(StackSettings& s, const Print& print) {
    // Has to come first: the black point test and the choice of the sky target below both read the
    // mode settled here.
    if (s.starless && !s.stretchModeSet) s.stretchMode = StretchMode::ghs;

    const std::string out = lowercased(s.outPath);
    if (out.size() >= 4 && out.ends_with(".psd") && !(s.restretch && s.starless))
        throw CommandLineError(
            "A .psd output writes the layered Photoshop file; it requires --restretch and --starless");
    if (s.autoTone && !s.restretch) throw CommandLineError("--auto-tone requires --restretch");
    // Waits until the whole list is scanned, so the option may stand before the engines it refers
    // to. The acceptance is recorded at this point, even if a later test refuses the run.
    if (s.acceptStarNetLicense) acceptLicenses(s, print);
    if (s.sharpenAmount && s.starDefinition >= 1)
        throw CommandLineError(
            "--sharpen and --star-definition are exclusive: BlurXTerminator already tightens the stars");
    if (s.palette != Palette::natural && !s.starless)
        throw CommandLineError("--palette " + std::string(toString(s.palette)) +
                               " needs --starless: it recolors the starless layer, the stars keep their color");
    if (s.autoTone && !honorsBlackPoint(s.stretchMode))
        throw CommandLineError("--auto-tone needs --stretch flat or ghs (contrast has no black point)");

    // A starless run with no --stretch has become ghs above and gets 0.2; with contrast asked for
    // explicitly it gets 0.25. Contrast with the stars in the picture keeps the value the settings
    // already hold.
    if (!s.skyTargetSet) {
        switch (s.stretchMode) {
            case StretchMode::contrast:
                if (s.starless) s.skyTarget = 0.25;
                break;
            case StretchMode::flat: s.skyTarget = 0.25; break;
            case StretchMode::ghs: s.skyTarget = 0.2; break;
        }
    }

    // The lights of the panels replace any inputs from the command line, panel after panel. This
    // happens before the count, so the tests below apply to mosaic frames too.
    if (s.mosaicFolder) {
        s.mosaic = MosaicStack::session(*s.mosaicFolder);
        s.inputs.clear();
        for (const auto& panel : s.mosaic->panels)
            s.inputs.insert(s.inputs.end(), panel.lights.begin(), panel.lights.end());
    }

    if (!s.restretch && s.inputs.size() < 2) {
        // A folder given in place of its frames is told as such.
        checkFrameList(s.inputs);
        throw CommandLineError("Need at least 2 input frames. See --help.");
    }
    if (!(s.restretch && s.inputs.empty())) {
        for (const auto& input : s.inputs) {
            // The form with an error code does not throw, so a path that cannot be examined is
            // also reported as not found.
            std::error_code error;
            if (!fs::exists(input, error)) throw CommandLineError("File not found: " + input.string());
        }
    }
    // Runs after the existence test because checkFrameList() passes over files it cannot examine.
    if (!s.restretch) checkFrameList(s.inputs);

    const ClosedRange starRange = ParameterDescriptor::starStretch(s.starRendering).range;
    if (!starRange.contains(s.starStretch))
        throw CommandLineError("--star-stretch needs " + messageNumber(starRange.lowerBound) + "-" +
                               messageNumber(starRange.upperBound) + " with --star-rendering " +
                               std::string(toString(s.starRendering)));
    if (s.saveRecipe && !s.restretch) throw CommandLineError("--save-recipe requires --restretch");

    // Clashes between outputs and inputs are found by comparing names and files, before
    // checkOutputPlace() creates its probe. The lights come last, as that test opens each FITS
    // header.
    checkOutputs(s);
    checkOutputPlace(s);
    if (!s.restretch) {
        checkCalibrationSources(s);
        checkLights(s.inputs);
    }
}

void checkFrameList(const std::vector<fs::path>& inputs) {
    // Device and inode number identify a file whatever it is called. stat follows links, so a
    // frame and a link to it count as the same frame given twice.
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const auto& input : inputs) {
        struct stat status {};
        if (::stat(input.c_str(), &status) != 0) continue;
        if (S_ISDIR(status.st_mode))
            throw CommandLineError(input.string() + " is a folder: give the frames inside it");
        if (!seen.emplace(status.st_dev, status.st_ino).second)
            throw CommandLineError(input.string() + " is given more than once: give each frame once");
    }
}

// Returns the system's reason, or nothing when the folder can be written to. The folder is not
// created: a missing one is reported as such.
std::optional<std::string> unwritableFolderReason(const fs::path& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) return std::generic_category().message(errno);
    if (!S_ISDIR(status.st_mode)) return std::generic_category().message(ENOTDIR);
    // Only creating a file tells for sure (permissions, access lists, a
    // read-only volume); the probe is removed at once.
    const fs::path probe = AtomicFile::temporaryBeside(folder / "velnor-stack");
    // With O_EXCL the call fails if the name is taken, by a file or by a link, so the unlink below
    // removes the file made here and not one that was there before.
    const int descriptor = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) return std::generic_category().message(errno);
    ::close(descriptor);
    ::unlink(probe.c_str());
    return std::nullopt;
}

void checkOutputPlace(const StackSettings& s) {
    // Goes through the whole list, so a folder that happens to have the name of a preview or a
    // side file is found before the work starts and not at the end of it.
    for (const auto& output : outputs(s)) {
        std::error_code error;
        if (fs::is_directory(output, error))
            throw CommandLineError("The output " + output.string() + " is a folder: give --out a file name.");
    }
    const fs::path out = location(s.outPath);
    const fs::path folder = out.parent_path();
    if (const auto reason = unwritableFolderReason(folder))
        throw CommandLineError("Cannot write the output into " + folder.string() + ": " + *reason);

    // A name without an extension is taken as it is; a known other format's
    // extension would put TIFF bytes under a misleading name.
    const std::string extension = lowercased(out.extension().string());
    // What follows the last dot counts as the extension: "m31" is accepted, "M31.TIFF" is compared
    // as ".tiff", and "m31.v2" is refused because of ".v2".
    if (extension.empty()) return;
    if (!s.restretch) {
        if (extension != ".tif" && extension != ".tiff")
            throw CommandLineError("--out " + s.outPath +
                                   ": the stacked master is a 32-bit TIFF, so its name must end in .tif or .tiff");
    } else if (extension != ".tif" && extension != ".tiff" && extension != ".jpg" && extension != ".jpeg" &&
               extension != ".png" && extension != ".psd") {
        throw CommandLineError("--out " + s.outPath +
                               ": the picture is written as TIFF, JPEG, PNG or PSD, so its name must end in "
                               ".tif, .tiff, .jpg, .jpeg, .png or .psd");
    }
}

void checkCalibrationSources(const StackSettings& s) {
    if (s.calibrateDir) {
        std::error_code error;
        const auto status = fs::status(*s.calibrateDir, error);
        if (!fs::exists(status))
            throw CommandLineError("--calibrate: " + s.calibrateDir->string() + " does not exist");
        if (!fs::is_directory(status))
            throw CommandLineError("--calibrate: " + s.calibrateDir->string() + " is not a folder");
    }
    // One FITS light among the inputs is enough to refuse the folders, even if the others are
    // camera RAW frames.
    if (s.darksDir || s.flatsDir || s.biasesDir) {
        // Camera RAW masters cannot calibrate FITS lights: say so before building
        // them, and say what FITS lights take instead.
        for (const auto& input : s.inputs)
            if (FITSReader::isFITS(input))
                throw CommandLineError(input.filename().string() +
                                       " is a FITS light: FITS lights take one prepared master each (--bias, --flat, "
                                       "--dark), and the --biases, --flats and --darks folders are for camera RAW "
                                       "frames");
    }
}

void checkLights(const std::vector<fs::path>& inputs) {
    for (const auto& input : inputs) {
        if (!FITSReader::isFITS(input)) continue;
        FITSCards cards;
        try {
            cards = FITSReader::header(input);
        } catch (const std::exception&) {
            continue;  // the loader reports an unreadable frame in its own words
        }
        // Both cards are looked at, so a frame passes only if neither names another kind. A
        // missing card or a value that is not recognized is no ground for refusal.
        for (const char* card : {"IMAGETYP", "FRAME"}) {
            const auto value = cards.find(card);
            if (value == cards.end()) continue;
            const auto kind = FrameMetadata::normalizedImageType(value->second);
            if (!kind || *kind == "light") continue;
            // The kind also forms the option named in the message, so a dark frame leads to
            // --dark.
            throw CommandLineError(input.string() + " is a " + *kind + " frame (" + card + " '" + value->second +
                                   "'), not a light: only light frames are stacked, and --" + *kind +
                                   " takes one master file");
        }
    }
}

// ---- Licence acceptance ----

void acceptLicenses(const StackSettings& s, const Print& print) {
    // The engines chosen decide whose license is meant, so one run can accept two. Without such an
    // engine there is nothing to accept, and the option is refused rather than ignored.
    std::vector<StarNetTool> tools;
    if (s.tools.starRemoval == StarRemovalEngine::starNet2) tools.push_back(StarNetTool::starNet2);
    if (s.tools.denoise == DenoiseEngine::deepSNR) tools.push_back(StarNetTool::deepSNR);
    if (tools.empty())
        throw CommandLineError("--accept-starnet-license needs --star-engine starnet2 or --denoise-engine deepsnr");

    const StarNetInstaller downloads(StarNetInstaller::standardRoot(), nullptr);
    const LicenseAcceptances record = LicenseAcceptances::standard();
    for (const StarNetTool tool : tools) {
        const auto program = StarNetTools::locate(tool, s.tools.path(tool), downloads);
        if (!program) throw CommandLineError("Error: " + StarNetToolError::notFound(tool).description());

        // Only the text shipped right beside the real program is taken, never
        // one found elsewhere: that is the text the user is shown and accepts.
        std::error_code error;
        // Follows links to the real program, so a link in another folder still leads to the folder
        // the program was unpacked in. When this fails the path is empty, which is why the error
        // is the first thing tested below.
        const fs::path resolved = fs::canonical(*program, error);
        const auto license = StarNetLicense::find(tool, *program);
        if (error || !license || !sameFile(license->file, resolved.parent_path() / StarNetLicense::fileName))
            throw CommandLineError("Error: " + StarNetToolError::licenseNotFound(tool).description());

        const std::string name(displayName(tool));
        // Printed before the acceptance is recorded, so the user can see which text was accepted
        // even if recording fails. The tools are handled one after the other: a failure at the
        // second leaves the first one accepted.
        print(name + " license: " + license->file.string() + " (SHA-256 " + license->checksum() + ")");
        try {
            record.accept(*license);
        } catch (const std::exception& failure) {
            throw CommandLineError(std::string("Error: could not record the acceptance: ") + failure.what());
        }
        print(name + " license accepted: " + license->file.string());
    }
}

// ---- Outputs ----

std::vector<fs::path> outputs(const StackSettings& s) {
    const fs::path out = location(s.outPath);
    // The output itself stays first in the list; checkCompanions() relies on that.
    std::vector<fs::path> files{out};
    if (s.restretch) {
        const std::string extension = lowercased(out.extension().string());
        // Any extension not named here counts as TIFF, a missing one included. A starless
        // restretch to m31.tiff therefore lists three files, one to m31.png a single file.
        const bool tiff = extension != ".psd" && extension != ".jpg" && extension != ".jpeg" && extension != ".png";
        if (s.starless && tiff) {
            const auto [starless, stars] = PostStackPipeline::sideFiles(out);
            files.push_back(starless);
            files.push_back(stars);
        }
    } else {
        const fs::path preview = previewLocation(out);
        files.push_back(preview);
        // The side files take their names from the preview, not from the master. A starless stack
        // thus writes four files, and a fifth, the record, when the output is a version's master.
        if (s.starless) {
            const auto [starless, stars] = PostStackPipeline::sideFiles(preview);
            files.push_back(starless);
            files.push_back(stars);
        }
        if (const auto record = recordLocation(out)) files.push_back(*record);
    }
    return files;
}

// Gives a place only for a master that is a version inside a project package; a stack written
// elsewhere has no record listed among its outputs.
std::optional<fs::path> recordLocation(const fs::path& out) {
    if (!ProjectPackage::versionMaster(out)) return std::nullopt;
    return StackRecord::sidecarURL(out);
}

// Built from the master's name alone, so the files listed need not exist.
std::vector<fs::path> companionsOf(const fs::path& master) {
    std::vector<fs::path> companions;
    for (const std::string& name : ProjectPackage::companionNames(master.filename().string()))
        companions.push_back(master.parent_path() / name);
    return companions;
}

// Locks the complete list, so the files beside the output count as much as the output itself. The
// lock is handed to the caller. A lock held by another run gets advice on what to do; other
// failures keep their own text.
OutputLock lockOutputs(const StackSettings& s) {
    const std::vector<fs::path> files = outputs(s);
    try {
        return OutputLock(files);
    } catch (const OutputLockError& error) {
        if (error.kind() == OutputLockError::Kind::held)
            throw CommandLineError("Another run is writing " + error.output().string() +
                                   "; wait for it to end or choose another path with --out.");
        throw CommandLineError(error.what());
    }
}

void checkCompanions(const StackSettings& s) {
    const std::vector<fs::path> files = outputs(s);
    // Starts at 1 because the output at index 0 may replace a master. Float samples in a file at
    // one of the other places mark it as a master instead of a preview or side file, so it must
    // not be lost.
    for (std::size_t i = 1; i < files.size(); ++i)
        if (TIFFReader::holdsFloatSamples(files[i]))
            throw CommandLineError("Writing " + files.front().string() + " would replace the master " +
                                   files[i].string() + " that another run wrote; choose another path with --out.");
    // The opposite case: here a file to be written is the companion of some other master in the
    // same folder.
    checkOtherMastersFiles(s, files);
}

// Protects masters that a project already lists. Outputs that are not a version's master, or whose
// package does not exist yet, pass.
void checkListedVersion(const StackSettings& s) {
    for (const fs::path& file : outputs(s)) {
        const auto version = ProjectPackage::versionMaster(file);
        if (!version || !version->package.exists()) continue;
        const ProjectPackage& package = version->package;
        const std::string name = package.url().filename().string();
        VelnorProject project;
        try {
            project = package.read();
        } catch (const std::exception& error) {
            throw CommandLineError("Nothing was written, as the project file of " + name +
                                   " could not be read to tell whether it lists version " +
                                   std::to_string(version->number) + ": " + error.what());
        }
        // A number the project does not list may be written, whether or not a file of that name is
        // there.
        if (!project.versionNumbered(version->number)) continue;
        const std::string listed = "Version " + std::to_string(version->number) + " of " + name +
                                   " is listed in its project, so its master is not replaced";
        // From here on the run is refused in any case; the next free number only serves to suggest
        // a path. When the project has none left, the message goes out without a suggestion.
        std::int64_t next = 0;
        try {
            next = package.nextVersionNumber(project);
        } catch (const ProjectPackageError&) {
            throw CommandLineError(listed + ", and the project has no version number left to hand out.");
        }
        throw CommandLineError(listed + "; write the new master as version " + std::to_string(next) + " with --out " +
                               package.masterURL(next).string() + ".");
    }
}

void checkOutputs(const StackSettings& s) {
    // The single dark, flat and bias masters are read like the lights, so they are compared with
    // the outputs as well. For a mosaic, check() has already put the panels' lights into the
    // inputs.
    std::vector<fs::path> read = s.inputs;
    for (const auto& master : {s.darkPath, s.flatPath, s.biasPath})
        if (master) read.push_back(*master);
    for (const auto& output : outputs(s)) {
        for (const auto& input : read) {
            // sameFile() finds an input reached through a link or another name; for an output that
            // does not exist yet it is false and the path comparison decides alone.
            if (output == input || sameFile(output, input))
                throw CommandLineError("The output " + output.string() + " would overwrite the input " +
                                       input.string() + "; choose another path with --out.");
        }
    }
}

// ---- Failure ----

std::string failureText(const std::exception& error) {
    // A file that could not be written is named, with the system's reason.
    if (const auto* write = dynamic_cast<const TIFFWriteError*>(&error);
        write && write->kind() == TIFFWriteError::Kind::destinationFailed)
        return write->fullDescription();
    return error.what();
}

// Starts from failureText() and adds a line of advice for two cases. The casts are on pointers, so
// for any other exception they give null and the text stays as it is.
std::string failureMessage(const std::exception& error) {
    std::string message = "Error: " + failureText(error);
    if (const auto* tool = dynamic_cast<const StarNetToolError*>(&error);
        tool && tool->kind() == StarNetToolError::Kind::termsNotAccepted) {
        message += "\nRead the terms, then accept them in Velnor's Settings (Tools) or pass --accept-starnet-license.";
    }
    if (const auto* stacking = dynamic_cast<const PipelineError*>(&error);
        stacking && stacking->kind() == PipelineError::Kind::noFrameAligned) {
        message += "\nThe stars of the other frames could not be matched with the reference frame's; a lower --sigma "
                   "finds fainter stars.";
    }
    return message;
}

// std::exit does not unwind the stack: destructors of objects still alive in the calling functions
// do not run, so anything that must be cleaned up has to be released before this call.
void fail(std::string_view message) {
    Console::errorLine(message);
    std::exit(1);
}

void failRender(const std::exception& error) { fail(failureMessage(error)); }

}  // namespace velnor::CommandLine
