/*
 * Converts recipes to and from JSON and stores them in files. Reading runs from the file through a
 * bounded parse into `fromJSON`, which starts from a default recipe, overwrites what the object
 * holds and then adapts recipes of older versions. Writing runs from `toJSON` through `jsonText`
 * into an atomic file write. Absent and null keys mostly keep the default, while a present value
 * of the wrong type throws `RecipeCodingError`. Both directions refuse numbers that are not
 * finite.
 */
#include "core/util/RegularFile.hpp"
#include "core/util/Utf8.hpp"
#include "core/develop/Recipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "core/develop/RecipeFile.hpp"
#include "core/util/AtomicFile.hpp"
#include "core/util/BoundedJSON.hpp"
#include "core/util/JSONNumbers.hpp"
#include "core/util/UnicodeText.hpp"

namespace velnor {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using Kind = RecipeCodingError::Kind;

// Marked noreturn because the callers go on to dereference the value they have just tested.
[[noreturn]] void fail(Kind kind, const std::string& message) { throw RecipeCodingError(kind, message); }

std::string quotedKey(std::string_view key) { return "\"" + std::string(key) + "\""; }

/// The value of a key, or null when the key is absent or holds null.
const json* present(const json& object, const char* key) {
    // The returned pointer refers into `object`, so it is valid only while that object lives
    // unchanged.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Checks the type and finiteness but not the range, so a value outside a setting's usual range is
// still read as it stands.
double readDouble(const json& object, const char* key, double fallback) {
    const json* v = present(object, key);
    if (!v) return fallback;
    auto d = JSONNumbers::real(*v);
    if (!d) fail(Kind::typeMismatch, "The recipe's " + quotedKey(key) + " value is not a number.");
    // A number too large for a double would read as infinity, which no recipe file can hold again.
    if (!std::isfinite(*d)) fail(Kind::dataCorrupted, "The recipe's " + quotedKey(key) + " value is not a finite number.");
    return *d;
}

// Tests for presence first, so that an absent value stays distinct from a stored 0. The fallback
// of 0 passed on here is therefore not used.
std::optional<double> readOptionalDouble(const json& object, const char* key) {
    if (!present(object, key)) return std::nullopt;
    return readDouble(object, key, 0);
}

// The template argument makes a failed check throw the same error type as the other readers here.
std::int64_t integerValue(const json& v, const std::string& what) {
    return JSONNumbers::checkedInteger<RecipeCodingError>(v, what);
}

std::int64_t readInteger(const json& object, const char* key, std::int64_t fallback) {
    const json* v = present(object, key);
    if (!v) return fallback;
    return integerValue(*v, "The recipe's " + quotedKey(key) + " value");
}

bool readBool(const json& object, const char* key, bool fallback) {
    const json* v = present(object, key);
    if (!v) return fallback;
    if (!v->is_boolean()) fail(Kind::typeMismatch, "The recipe's " + quotedKey(key) + " value is not true or false.");
    return v->get<bool>();
}

// Hands out a pointer to the text inside the document, without a copy; null means the key is
// absent or null.
const std::string* readString(const json& object, const char* key) {
    const json* v = present(object, key);
    if (!v) return nullptr;
    if (!v->is_string()) fail(Kind::typeMismatch, "The recipe's " + quotedKey(key) + " value is not a text.");
    return &v->get_ref<const std::string&>();
}

// `parse` returns an empty optional for an unknown word. Such a word is an error and does not fall
// back to the default, so a misspelt mode is reported and not quietly replaced. `allowed`
// completes the message.
template <class E, class Parse>
E readEnumeration(const json& object, const char* key, E fallback, Parse parse, const char* allowed) {
    const std::string* text = readString(object, key);
    if (!text) return fallback;
    auto value = parse(*text);
    if (!value) fail(Kind::dataCorrupted, "The recipe's " + quotedKey(key) + " value is not " + allowed + ".");
    return *value;
}

// Unlike the readers above, this one has no fallback: a rectangle or sample without one of its
// numbers has no meaning. `owner` opens the message, so it tells which part of the recipe is
// incomplete.
std::int64_t requiredInteger(const json& object, const char* key, const std::string& owner) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) fail(Kind::keyNotFound, owner + " has no " + quotedKey(key) + " key.");
    return integerValue(*it, owner + " value " + quotedKey(key));
}

CropRect decodeCrop(const json& v) {
    const std::string owner = "The recipe's \"crop\"";
    if (!v.is_object()) fail(Kind::typeMismatch, owner + " value is not an object.");
    // Braced initializers are evaluated from left to right, so with several keys missing the
    // message names the first in the order x, y, width, height.
    return CropRect{requiredInteger(v, "x", owner), requiredInteger(v, "y", owner), requiredInteger(v, "width", owner),
                    requiredInteger(v, "height", owner)};
}

SkySample decodeSample(const json& v, std::size_t index) {
    // Messages count from 1, so the sample at index 0 is called sky sample 1.
    const std::string owner = "The recipe's sky sample " + std::to_string(index + 1);
    if (!v.is_object()) fail(Kind::typeMismatch, owner + " is not an object.");
    SkySample sample;
    sample.x = requiredInteger(v, "x", owner);
    sample.y = requiredInteger(v, "y", owner);
    auto it = v.find("kind");
    if (it == v.end() || it->is_null()) fail(Kind::keyNotFound, owner + " has no \"kind\" key.");
    if (!it->is_string()) fail(Kind::typeMismatch, owner + " value \"kind\" is not a text.");
    auto kind = SkySample::kindFromString(it->get_ref<const std::string&>());
    if (!kind) fail(Kind::dataCorrupted, owner + " value \"kind\" is not \"sky\" or \"object\".");
    sample.kind = *kind;
    return sample;
}

/// Keys whose presence marks a file written after the scene star rendering arrived.
constexpr const char* kSceneEraKeys[] = {"balanceTrimRed", "balanceTrimBlue", "floorLift",     "shadowTintRed",
                                         "shadowTintBlue", "contrast",        "starDefinition"};

// The JSON library writes a number that is not finite as null. Reading would then take the key for
// absent and put the default in its place, so such a value is refused before it gets into the
// object.
void putNumber(json& object, const char* key, double value) {
    if (!std::isfinite(value))
        fail(Kind::invalidValue, "The recipe's " + quotedKey(key) + " value is not a finite number and cannot be written.");
    object[key] = value;
}

std::string readWholeFile(const fs::path& path) {
    return readWholeRegularFile(path, "the recipe file", RecipeFile::byteLimit);
}

}  // namespace

// The fresh `Recipe` supplies the fallbacks, so a new setting needs its default in the type and a
// line here and in `toJSON`. Keys that are not asked for are ignored. The first bad value throws,
// and no partly read recipe is returned.
Recipe Recipe::fromJSON(const json& object) {
    if (!object.is_object()) fail(Kind::dataCorrupted, "The recipe is not a JSON object.");
    Recipe r;
    // Kept apart from `r.version` because the rules for older files below need the number as
    // stored. A file without a version counts as current.
    const std::int64_t storedVersion = readInteger(object, "version", currentVersion);
    r.skyTarget = readDouble(object, "skyTarget", r.skyTarget);
    r.stretchMode = readEnumeration(object, "stretchMode", r.stretchMode, stretchModeFromString,
                                    "\"contrast\", \"flat\" or \"ghs\"");
    r.colorGrip = readDouble(object, "colorGrip", r.colorGrip);
    r.balanceTrimRed = readDouble(object, "balanceTrimRed", r.balanceTrimRed);
    r.balanceTrimBlue = readDouble(object, "balanceTrimBlue", r.balanceTrimBlue);
    r.shadowTintRed = readDouble(object, "shadowTintRed", r.shadowTintRed);
    r.shadowTintBlue = readDouble(object, "shadowTintBlue", r.shadowTintBlue);
    r.removeGreen = readDouble(object, "removeGreen", r.removeGreen);
    r.saturation = readDouble(object, "saturation", r.saturation);
    r.blackLevel = readDouble(object, "blackLevel", r.blackLevel);
    r.floorLift = readDouble(object, "floorLift", r.floorLift);
    r.contrast = readDouble(object, "contrast", r.contrast);
    r.palette = readEnumeration(object, "palette", r.palette, Palettes::fromString, "\"natural\" or \"hubble\"");
    r.oiiiStrength = readDouble(object, "oiiiStrength", r.oiiiStrength);
    r.dustContrast = readDouble(object, "dustContrast", r.dustContrast);
    r.starless = readBool(object, "starless", r.starless);
    r.starStretch = readDouble(object, "starStretch", r.starStretch);
    r.starDefinition = readInteger(object, "starDefinition", r.starDefinition);
    if (present(object, "starRendering")) {
        r.starRendering = readEnumeration(object, "starRendering", r.starRendering, starRenderingFromString,
                                          "\"layer\" or \"scene\"");
    } else {
        // Works out the rendering for files that do not state it. A version 2 file with a
        // `contrast` key becomes scene; one with none of the listed keys becomes layer. `contains`
        // also counts a key that holds null, as only its existence matters here.
        bool sceneEra = storedVersion > 2;
        for (const char* key : kSceneEraKeys) sceneEra = sceneEra || object.contains(key);
        r.starRendering = sceneEra ? StarRendering::scene : StarRendering::layer;
    }
    if (const std::string* sensor = readString(object, "sensor")) r.sensor = *sensor;
    r.denoiseStrength = readOptionalDouble(object, "denoiseStrength");
    r.sharpenAmount = readOptionalDouble(object, "sharpenAmount");
    r.ringRepair = readBool(object, "ringRepair", r.ringRepair);
    r.liftDarkFill = readBool(object, "liftDarkFill", r.liftDarkFill);
    if (const json* v = present(object, "rotation")) {
        const std::int64_t degrees = integerValue(*v, "The recipe's \"rotation\" value");
        auto turn = QuarterTurns::fromDegrees(degrees);
        // 45 is a valid integer but not a quarter turn, so it counts as corrupted data and not as
        // a type mismatch.
        if (!turn) fail(Kind::dataCorrupted, "The recipe's \"rotation\" value is not 0, 90, 180 or 270.");
        r.rotation = *turn;
    }
    if (const json* v = present(object, "crop")) r.crop = decodeCrop(*v);
    r.removeGradient = readBool(object, "removeGradient", r.removeGradient);
    if (const json* v = present(object, "skySamples")) {
        if (!v->is_array()) fail(Kind::typeMismatch, "The recipe's \"skySamples\" value is not a list.");
        r.skySamples.reserve(v->size());
        // Keeps the order of the list. One bad sample fails the whole recipe; it is not skipped.
        for (std::size_t i = 0; i < v->size(); ++i) r.skySamples.push_back(decodeSample((*v)[i], i));
    }
    r.skyMaskByHand = readBool(object, "skyMaskByHand", r.skyMaskByHand);
    r.defringe = readBool(object, "defringe", r.defringe);
    r.dehalo = readBool(object, "dehalo", r.dehalo);
    r.smoothColorRadius = readInteger(object, "smoothColorRadius", r.smoothColorRadius);

    // Files of version 1 kept a denoise strength that only took effect with separated stars.
    if (storedVersion <= 1 && !r.starless) r.denoiseStrength.reset();
    // The adaptations above have been applied, so an older number is raised to the current one and
    // they do not run again after saving. A number above the current one is kept, so saving does
    // not mark a newer recipe as older.
    r.version = storedVersion < currentVersion ? currentVersion : storedVersion;
    return r;
}

// Writes each setting even when it equals its default, so a saved recipe keeps its look if a
// default changes later. Only the denoise strength, the sharpen amount and the crop are left out
// when unset, which `fromJSON` reads back as unset. The star rendering is always stated, so a
// saved file does not depend on the guess made for older ones.
json Recipe::toJSON() const {
    json o = json::object();
    o["version"] = version;
    putNumber(o, "skyTarget", skyTarget);
    o["stretchMode"] = std::string(toString(stretchMode));
    putNumber(o, "colorGrip", colorGrip);
    putNumber(o, "balanceTrimRed", balanceTrimRed);
    putNumber(o, "balanceTrimBlue", balanceTrimBlue);
    putNumber(o, "shadowTintRed", shadowTintRed);
    putNumber(o, "shadowTintBlue", shadowTintBlue);
    putNumber(o, "removeGreen", removeGreen);
    putNumber(o, "saturation", saturation);
    putNumber(o, "blackLevel", blackLevel);
    putNumber(o, "floorLift", floorLift);
    putNumber(o, "contrast", contrast);
    o["palette"] = std::string(toString(palette));
    putNumber(o, "oiiiStrength", oiiiStrength);
    putNumber(o, "dustContrast", dustContrast);
    o["starless"] = starless;
    putNumber(o, "starStretch", starStretch);
    o["starDefinition"] = starDefinition;
    o["starRendering"] = std::string(toString(starRendering));
    // The JSON library throws an error of its own when it dumps text that is not UTF-8. Testing
    // here reports it as a recipe error that names the key.
    if (!Utf8::decode(sensor))
        fail(Kind::invalidValue, "The recipe's \"sensor\" value is not UTF-8 text and cannot be written.");
    o["sensor"] = sensor;
    if (denoiseStrength) putNumber(o, "denoiseStrength", *denoiseStrength);
    if (sharpenAmount) putNumber(o, "sharpenAmount", *sharpenAmount);
    o["ringRepair"] = ringRepair;
    o["liftDarkFill"] = liftDarkFill;
    o["rotation"] = QuarterTurns::degrees(rotation);
    // The crop and the sky samples are converted by their own types, whose key names must stay
    // those that `decodeCrop` and `decodeSample` require.
    if (crop) o["crop"] = *crop;
    o["removeGradient"] = removeGradient;
    o["skySamples"] = json::array();
    for (const SkySample& s : skySamples) o["skySamples"].push_back(s);
    o["skyMaskByHand"] = skyMaskByHand;
    o["defringe"] = defringe;
    o["dehalo"] = dehalo;
    o["smoothColorRadius"] = smoothColorRadius;
    return o;
}

// The library keeps object keys sorted, so equal recipes give identical text.
std::string Recipe::jsonText() const { return toJSON().dump(2) + "\n"; }

Recipe Recipe::read(const fs::path& file) {
    const std::string text = readWholeFile(file);
    json object;
    // Only parse errors are translated, so callers see malformed JSON as a recipe error. File
    // errors from `readWholeFile` and the specific kinds thrown by `fromJSON` lie outside the
    // block and pass through unchanged.
    try {
        BoundedJSON::Bounds bounds;
        bounds.maxValues = RecipeFile::valueLimit;
        bounds.maxTextBytes = BoundedJSON::longestText;
        object = BoundedJSON::parse(text, "recipe file", bounds);
    } catch (const JSONCodingError& e) {  // syntax errors, numbers beyond the double range, too many values, a text too long
        fail(Kind::dataCorrupted, e.what());
    }
    return fromJSON(object);
}

// The text is built completely before the file write starts, so a recipe that cannot be encoded
// throws while an existing file is still untouched.
void Recipe::write(const fs::path& to) const { AtomicFile::write(to, jsonText()); }

// Swaps the last extension for the recipe ending: `m31.fits` gives `m31.recipe.json` in the same
// folder.
fs::path Recipe::sidecarURL(const fs::path& master) {
    fs::path result = master;
    result.replace_extension();
    result += ".recipe.json";
    return result;
}

// The JSON library finds these two functions by argument lookup, which lets a recipe be converted
// like a built-in type.
void to_json(json& j, const Recipe& recipe) { j = recipe.toJSON(); }
// The assignment happens only after `fromJSON` returns, so a failed read leaves the target recipe
// as it was.
void from_json(const json& j, Recipe& recipe) { recipe = Recipe::fromJSON(j); }

}  // namespace velnor
