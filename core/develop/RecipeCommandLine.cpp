/*
 * Turns a recipe into the shell command that reproduces it, and writes recipe files that carry
 * that command. `cliCommand` collects words in a fixed order, compares fields with a default
 * `Recipe`, holds most numbers to the range their `ParameterDescriptor` gives, and joins the words
 * with spaces. Numbers pass through `number` and free texts through `quoted`, so the joined line
 * needs no further escaping. The `write` overload here adds the command to the recipe's JSON
 * object before handing the finished text to `AtomicFile`.
 */
#include "core/util/Utf8.hpp"
#include "core/develop/RecipeCommandLine.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/develop/ParameterDescriptor.hpp"
#include "core/develop/Recipe.hpp"
#include "core/image/LuminanceWeights.hpp"
#include "core/tools/StarSeparator.hpp"
#include "core/tools/ToolSelection.hpp"
#include "core/util/AtomicFile.hpp"
#include "core/util/UnicodeText.hpp"

namespace velnor {

// Called without a precision, `std::to_chars` gives the shortest digits that read back to the same
// double, whatever the locale. NaN and the infinities are answered first as plain words.
std::string RecipeCommandLine::number(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[400];
    const double magnitude = std::fabs(value);
    // Zero is kept out of the exponent form although it lies below 1e-4, so 0 becomes "0.0" and
    // negative zero "-0.0". The limits also keep fixed notation short: 0.00005 is written "5e-05"
    // instead of a run of zeros.
    if (magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
        return std::string(buffer, result.ptr);
    }
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    // Fixed notation writes a whole number without a point, so 3 arrives here as "3" and leaves as
    // "3.0".
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::string RecipeCommandLine::quoted(std::string_view text) {
    // An empty text starts as not bare and so comes out as '', which a shell still passes on as an
    // empty argument. Unquoted, it would vanish and the option before it would take the next word
    // as its value.
    bool bare = !text.empty();
    if (bare) {
        // The test runs on decoded code points because a letter outside ASCII takes several bytes,
        // none of which could be judged alone.
        if (auto decoded = Utf8::decode(text)) {
            for (char32_t c : *decoded) {
                const bool safePunctuation = c == U'/' || c == U'.' || c == U'_' || c == U'-' || c == U'+' ||
                                             c == U'=' || c == U':' || c == U',' || c == U'@';
                if (!safePunctuation && !UnicodeText::isLetterOrNumber(c)) {
                    bare = false;
                    break;
                }
            }
        } else {
            bare = false;
        }
    }
    if (bare) return std::string(text);
    std::string out = "'";
    // Going byte by byte cannot split a character: in UTF-8 the byte of a single quote never
    // occurs inside a longer sequence. For each quote the string is closed, an escaped quote added
    // and the string reopened, so it's becomes 'it'\''s'.
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

namespace {

/// A value inside the range the command line takes for its option, so the
/// copied line always replays; inside the range it is left exactly as it is.
double within(double value, const ClosedRange& range) { return std::clamp(value, range.lowerBound, range.upperBound); }

double within(double value, const ParameterDescriptor& descriptor) { return within(value, descriptor.range); }

// The bounds are doubles, so the lower one is rounded up and the upper one down to keep the whole
// number inside them. A range of 0.5 to 3.5 would allow 1 to 3.
std::int64_t within(std::int64_t value, const ParameterDescriptor& descriptor) {
    return std::clamp(value, static_cast<std::int64_t>(std::ceil(descriptor.range.lowerBound)),
                      static_cast<std::int64_t>(std::floor(descriptor.range.upperBound)));
}

}  // namespace

std::string Recipe::cliCommand(const std::string& master, const std::string& out, const ToolSelection& tools) const {
    using P = ParameterDescriptor;
    const auto number = [](double v) { return RecipeCommandLine::number(v); };
    const auto quoted = [](std::string_view text) { return RecipeCommandLine::quoted(text); };
    const Recipe d;
    // The stretch mode and the sky target are written even when they equal the defaults; the
    // options below appear only when they have something to say.
    std::vector<std::string> words{"velnor-stack", quoted(master), "--restretch", "--stretch",
                                   std::string(toString(stretchMode)), "--sky-target", number(skyTarget)};
    const auto add = [&words](std::initializer_list<std::string> more) { words.insert(words.end(), more); };

    if (colorGrip != d.colorGrip) add({"--color-grip", number(within(colorGrip, P::colorGrip()))});
    if (balanceTrimRed != d.balanceTrimRed) add({"--balance-red", number(within(balanceTrimRed, P::balanceTrimRed()))});
    if (balanceTrimBlue != d.balanceTrimBlue) add({"--balance-blue", number(within(balanceTrimBlue, P::balanceTrimBlue()))});
    if (shadowTintRed != d.shadowTintRed) add({"--shadow-tint-red", number(within(shadowTintRed, P::shadowTintRed()))});
    if (shadowTintBlue != d.shadowTintBlue) add({"--shadow-tint-blue", number(within(shadowTintBlue, P::shadowTintBlue()))});
    if (removeGreen != d.removeGreen) add({"--remove-green", number(within(removeGreen, P::removeGreen()))});
    if (saturation != d.saturation) add({"--saturation", number(within(saturation, P::saturation()))});
    if (blackLevel != d.blackLevel) add({"--black-level", number(within(blackLevel, P::blackLevel()))});
    if (floorLift != d.floorLift) add({"--floor-lift", number(within(floorLift, P::floorLift()))});
    if (contrast != d.contrast) add({"--contrast", number(within(contrast, P::contrast()))});
    // The palette matters only once the stars are separated, so without `starless` it is left out.
    // The OIII strength hangs on the same flag, since it would have no palette to act on.
    const bool writesPalette = starless && palette == Palette::hubble;
    if (writesPalette) add({"--palette", "hubble"});
    if (writesPalette && oiiiStrength != d.oiiiStrength) add({"--oiii-strength", number(within(oiiiStrength, P::oiiiStrength()))});
    if (dustContrast != d.dustContrast) add({"--dust-contrast", number(within(dustContrast, P::dustContrast()))});
    // A sensor key the weights table does not hold weighs like the default, so it is left out.
    if (sensor != d.sensor && LuminanceWeights::sensors().contains(sensor)) add({"--sensor", quoted(sensor)});
    if (starless) add({"--starless"});
    if (starless && tools.starRemoval == StarRemovalEngine::starNet2) add({"--star-engine", "starnet2"});
    // The allowed range depends on the star rendering, so the descriptor is asked for the
    // rendering this recipe uses.
    if (starStretch != d.starStretch) add({"--star-stretch", number(within(starStretch, P::starStretch(starRendering)))});
    // `definesStars` is false as soon as a sharpening amount is present, even 0, so this option
    // and --sharpen never appear together.
    if (definesStars()) add({"--star-definition", std::to_string(within(starDefinition, P::starDefinition()))});
    if (starRendering != StarRendering::scene) add({"--star-rendering", std::string(toString(starRendering))});
    // Presence decides here, not the value: a strength of 0 is still written, because an absent
    // strength and 0 are different recipes. The engine is named only above 0, when denoising
    // really runs.
    if (denoiseStrength) {
        add({"--denoise", number(within(*denoiseStrength, P::denoiseStrength()))});
        if (*denoiseStrength > 0 && tools.denoise == DenoiseEngine::deepSNR) add({"--denoise-engine", "deepsnr"});
    }
    if (sharpenAmount)
        add({"--sharpen", number(within(*sharpenAmount, ClosedRange{Sharpener::amountMinimum, Sharpener::amountMaximum}))});
    if (!ringRepair) add({"--no-ring-repair"});
    if (!liftDarkFill) add({"--no-fill-lift"});
    if (rotation != QuarterTurn::upright) add({"--rotate", std::to_string(QuarterTurns::degrees(rotation))});
    if (crop)
        add({"--crop", std::to_string(crop->x) + "," + std::to_string(crop->y) + "," + std::to_string(crop->width) + "," +
                           std::to_string(crop->height)});
    // The hand mask and the sky samples only serve the gradient fit, so they are dropped from the
    // command when gradient removal is off, although the recipe keeps them. Each sample repeats
    // the option, in stored order.
    if (removeGradient) add({"--remove-gradient"});
    if (removeGradient && skyMaskByHand) add({"--sky-by-hand"});
    if (removeGradient)
        for (const SkySample& s : skySamples)
            add({"--sky-sample",
                 std::to_string(s.x) + "," + std::to_string(s.y) + "," + std::string(SkySample::toString(s.kind))});
    if (defringe) add({"--defringe"});
    if (dehalo) add({"--dehalo"});
    // A radius of 0 or less smooths nothing, like the default.
    if (smoothColorRadius > 0) add({"--smooth-color", std::to_string(within(smoothColorRadius, P::smoothColor()))});
    add({"--out", quoted(out)});

    std::string command;
    for (const std::string& word : words) {
        if (!command.empty()) command.push_back(' ');
        command += word;
    }
    return command;
}

void Recipe::write(const std::filesystem::path& to, const std::string& master, const ToolSelection& tools) const {
    // This comes first because it throws for a number that is not finite, which must happen before
    // the file is touched.
    nlohmann::json object = toJSON();
    // Only the last extension is removed, and `+=` appends without a path separator:
    // /night/M42.tiff gives /night/M42-render.tiff.
    std::filesystem::path output(master);
    output.replace_extension();
    output += "-render.tiff";
    object["cliCommand"] = cliCommand(master, output.string(), tools);
    // The recipe's own texts are checked as UTF-8 by toJSON; a master path that
    // is not UTF-8 only costs the informational command its exact bytes.
    const std::string text = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    AtomicFile::write(to, text);
}

}  // namespace velnor
