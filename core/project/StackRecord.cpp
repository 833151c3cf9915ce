/*
 * Turns a stack record into JSON and back, and reads and writes it as a file. Reading runs a
 * bounded parse and hands the document to `fromJSON`, whose helpers check each value's type and
 * throw a `RecordCodingError` that names the key. Writing builds the JSON with `toJSON` and passes
 * the finished text to an atomic file write. An empty optional of the record is written as no key
 * at all, and a missing or null key is read back as an empty optional. JSON has no form for NaN or
 * infinity, so `withFiniteNumbers` makes a copy without them, meant to be taken before encoding.
 */
#include "core/project/StackRecord.hpp"

#include <cmath>
#include <functional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/project/JSONFile.hpp"
#include "core/util/AtomicFile.hpp"
#include "core/util/JSONNumbers.hpp"
#include "core/util/NumberFormat.hpp"

namespace velnor {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using Kind = RecordCodingError::Kind;

// Because this is marked as never returning, callers may use a value right after their check, and
// functions such as `adapted` and `formatDate` may end in it without a return statement.
[[noreturn]] void fail(Kind kind, const std::string& message) { throw RecordCodingError(kind, message); }

std::string inQuotes(std::string_view key) { return "\"" + std::string(key) + "\""; }
// Starts an error sentence that the helpers extend piece by piece. For a bad `fwhm` in the medians
// the result reads: The stack record's "qualityMedians" value "fwhm" is not a number.
std::string owner(std::string_view key) { return "The stack record's " + inQuotes(key) + " value"; }

/// The value of a key, or null when the key is missing or holds null.
const json* present(const json& object, const char* key) {
    // On a value that is not an object, `find` gives the end iterator, so a wrong type would look
    // like a missing key. Callers therefore check with `objectValue` first. The pointer returned
    // refers into `object` and lives no longer than it does.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

/// A required member of a nested object: missing or null fails.
const json& required(const json& object, const char* key, const std::string& what) {
    // As with `present`, the caller must already know that this is an object; otherwise the error
    // would speak of a missing key instead of a wrong type.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) fail(Kind::keyNotFound, what + " has no " + inQuotes(key) + " key.");
    return *it;
}

std::int64_t integerValue(const json& v, const std::string& what) {
    return JSONNumbers::checkedInteger<RecordCodingError>(v, what);
}

double doubleValue(const json& v, const std::string& what) {
    const auto d = JSONNumbers::real(v);
    if (!d) fail(Kind::typeMismatch, what + " is not a number.");
    return *d;
}

std::string stringValue(const json& v, const std::string& what) {
    if (!v.is_string()) fail(Kind::typeMismatch, what + " is not a text.");
    return v.get<std::string>();
}

bool boolValue(const json& v, const std::string& what) {
    if (!v.is_boolean()) fail(Kind::typeMismatch, what + " is not true or false.");
    return v.get<bool>();
}

// Two faults are kept apart: a value that is not a text is a type mismatch, while a text that does
// not parse is corrupted data. The parser is told to refuse fractions of a second.
Date dateValue(const json& v, const std::string& what) {
    if (!v.is_string()) fail(Kind::typeMismatch, what + " is not a date text.");
    const auto date = IsoDate::parse(v.get_ref<const std::string&>(), IsoDate::Fractions::refused);
    if (!date) fail(Kind::dataCorrupted, what + " is not a date of the form 2025-03-01T21:14:03Z.");
    return *date;
}

// Returns its argument by reference, so it can serve as a bare check or stand inside a loop
// header. Returning a copy would break loops over `objectValue(v, what).items()`, because before
// C++23 the temporary would be gone when the loop body runs.
const json& objectValue(const json& v, const std::string& what) {
    if (!v.is_object()) fail(Kind::typeMismatch, what + " is not an object.");
    return v;
}

const json& arrayValue(const json& v, const std::string& what) {
    if (!v.is_array()) fail(Kind::typeMismatch, what + " is not a list.");
    return v;
}

// Order and repeats are kept, and one element that is not a text fails the whole list. An empty
// array gives an empty vector, which callers with an optional field store as present.
std::vector<std::string> stringList(const json& v, const std::string& what) {
    std::vector<std::string> result;
    for (const json& element : arrayValue(v, what)) {
        if (!element.is_string()) fail(Kind::typeMismatch, what + " is not a list of texts.");
        result.push_back(element.get<std::string>());
    }
    return result;
}

/// A value of a type with its own JSON adapter; its JSON errors become one sentence.
template <class T>
T adapted(const json& v, const std::string& what) {
    // Only exceptions of the JSON library are translated; anything else the adapter throws passes
    // through unchanged.
    try {
        return v.get<T>();
    } catch (const json::exception&) {
        fail(Kind::dataCorrupted, what + " cannot be read.");
    }
}

/// Flag names read as texts; names that are not flags are dropped (repeats stay).
std::map<std::string, std::vector<QualityFlag>> knownFlags(const json& v, const std::string& what) {
    std::map<std::string, std::vector<QualityFlag>> result;
    for (const auto& [path, names] : objectValue(v, what).items()) {
        std::vector<QualityFlag> flags;
        for (const json& name : arrayValue(names, what + " for " + inQuotes(path))) {
            if (!name.is_string()) fail(Kind::typeMismatch, what + " for " + inQuotes(path) + " is not a list of texts.");
            if (auto flag = QualityFlags::fromRawValue(name.get_ref<const std::string&>())) flags.push_back(*flag);
        }
        // A path stays in the map even when none of its names is a known flag, and then has an
        // empty list. `excludedVerdictsFor` passes over such entries.
        result.emplace(path, std::move(flags));
    }
    return result;
}

// Stricter than `knownFlags`: a name that is not a flag fails the record instead of being dropped.
// The flags and the version are required, and only the trail length may be missing or null.
StackRecord::ExcludedVerdict decodeVerdict(const json& v, const std::string& what) {
    objectValue(v, what);
    StackRecord::ExcludedVerdict verdict;
    for (const json& name : arrayValue(required(v, "flags", what), what + " \"flags\"")) {
        if (!name.is_string()) fail(Kind::typeMismatch, what + " \"flags\" is not a list of flag names.");
        const auto flag = QualityFlags::fromRawValue(name.get_ref<const std::string&>());
        if (!flag) fail(Kind::dataCorrupted, what + " \"flags\" holds " + inQuotes(name.get<std::string>()) + ", which is not a flag name.");
        verdict.flags.push_back(*flag);
    }
    verdict.version = integerValue(required(v, "version", what), what + " \"version\"");
    if (const json* t = present(v, "trailLength")) verdict.trailLength = doubleValue(*t, what + " \"trailLength\"");
    return verdict;
}

double requiredDouble(const json& v, const char* key, const std::string& what) {
    return doubleValue(required(v, key, what), what + " " + inQuotes(key));
}

std::int64_t requiredInteger(const json& v, const char* key, const std::string& what) {
    return integerValue(required(v, key, what), what + " " + inQuotes(key));
}

// Missing and null both give an empty optional, but a value of another type still fails, so a
// damaged entry is not mistaken for an absent one.
std::optional<double> optionalDouble(const json& v, const char* key, const std::string& what) {
    if (const json* t = present(v, key)) return doubleValue(*t, what + " " + inQuotes(key));
    return std::nullopt;
}

CropRect decodeCrop(const json& v, const std::string& what) {
    objectValue(v, what);
    // The values are matched to the fields by position, so their order must follow the declaration
    // of `CropRect`. Braces also fix the evaluation order: with both "x" and "width" missing, the
    // error names "x".
    return CropRect{requiredInteger(v, "x", what), requiredInteger(v, "y", what), requiredInteger(v, "width", what),
                    requiredInteger(v, "height", what)};
}

// The first four numbers are required and the rest may be missing. A nested object is all or
// nothing, though: a "trail" with a length of 12 and no angle is an error, not a trail with one
// value.
FrameQuality decodeQuality(const json& v, const std::string& what) {
    objectValue(v, what);
    FrameQuality q;
    q.starCount = requiredInteger(v, "starCount", what);
    q.fwhm = requiredDouble(v, "fwhm", what);
    q.eccentricity = requiredDouble(v, "eccentricity", what);
    q.background = requiredDouble(v, "background", what);
    q.light = optionalDouble(v, "light", what);
    q.unevenness = optionalDouble(v, "unevenness", what);
    if (const json* t = present(v, "trail")) {
        const std::string trail = what + " \"trail\"";
        objectValue(*t, trail);
        FrameQuality::Trail value;
        value.length = requiredDouble(*t, "length", trail);
        value.angle = requiredDouble(*t, "angle", trail);
        q.trail = value;
    }
    if (const json* m = present(v, "fieldMove")) {
        const std::string move = what + " \"fieldMove\"";
        objectValue(*m, move);
        FrameQuality::FieldMove value;
        value.dx = requiredDouble(*m, "dx", move);
        value.dy = requiredDouble(*m, "dy", move);
        value.turnArcmin = requiredDouble(*m, "turnArcmin", move);
        q.fieldMove = value;
    }
    return q;
}

QualityGate::SetMedians decodeMedians(const json& v, const std::string& what) {
    objectValue(v, what);
    QualityGate::SetMedians m;
    m.fwhm = requiredDouble(v, "fwhm", what);
    // Read as a real number, although a single frame's star count is an integer: the median of 120
    // and 121 stars is 120.5.
    m.eccentricity = requiredDouble(v, "eccentricity", what);
    m.starCount = requiredDouble(v, "starCount", what);
    m.background = requiredDouble(v, "background", what);
    m.backgroundMAD = requiredDouble(v, "backgroundMAD", what);
    m.unevenness = optionalDouble(v, "unevenness", what);
    return m;
}

SyntheticFlat::Summary decodeSyntheticFlat(const json& v, const std::string& what) {
    objectValue(v, what);
    std::vector<double> levels;
    const std::string corner = what + " \"cornerLevel\"";
    // List and elements share one error text, so a bad level is reported under "cornerLevel"
    // without its position. An empty list is accepted.
    for (const json& level : arrayValue(required(v, "cornerLevel", what), corner)) levels.push_back(doubleValue(level, corner));
    return SyntheticFlat::Summary(std::move(levels), requiredInteger(v, "framesUsed", what));
}

MosaicLayout decodeMosaic(const json& v, const std::string& what) {
    objectValue(v, what);
    MosaicLayout layout;
    layout.folder = stringValue(required(v, "folder", what), what + " \"folder\"");
    const std::string panels = what + " \"panels\"";
    for (const json& entry : arrayValue(required(v, "panels", what), panels)) {
        // Error texts grow with the nesting, so a panel without an id is reported as: The stack
        // record's "mosaic" value "panels" entry has no "id" key. The panel's index is not given.
        const std::string panel = panels + " entry";
        objectValue(entry, panel);
        MosaicLayout::Panel p;
        p.id = requiredInteger(entry, "id", panel);
        p.lights = stringList(required(entry, "lights", panel), panel + " \"lights\"");
        layout.panels.push_back(std::move(p));
    }
    layout.scaleX = requiredDouble(v, "scaleX", what);
    layout.scaleY = requiredDouble(v, "scaleY", what);
    return layout;
}

// Each fact is optional, so an empty object decodes to a capture without facts. `fromJSON` and the
// `from_json` adapter both come through here and differ only in how `what` names the capture.
FrameCapture decodeCapture(const json& v, const std::string& what) {
    objectValue(v, what);
    FrameCapture capture;
    if (const json* t = present(v, "time")) capture.time = dateValue(*t, what + " \"time\"");
    if (const json* t = present(v, "timeOffsetSeconds"))
        capture.timeOffsetSeconds = integerValue(*t, what + " \"timeOffsetSeconds\"");
    if (const json* t = present(v, "exposureSeconds"))
        capture.exposureSeconds = doubleValue(*t, what + " \"exposureSeconds\"");
    if (const json* t = present(v, "focalLengthMM")) capture.focalLengthMM = doubleValue(*t, what + " \"focalLengthMM\"");
    // The site is read by its own type's adapter, so a fault inside it is reported for "site" as a
    // whole, without the inner key.
    if (const json* t = present(v, "site")) capture.site = adapted<ObservingSite>(*t, what + " \"site\"");
    return capture;
}

// Turns the formatter's range error into a `RecordCodingError`, so callers of `toJSON` can handle
// a date that cannot be written like other coding faults.
std::string formatDate(Date date, const std::string& what) {
    try {
        return IsoDate::format(date);
    } catch (const std::out_of_range&) {
        fail(Kind::invalidValue, what + " lies outside the years 0 to 9999 and cannot be written.");
    }
}

json encodeCapture(const FrameCapture& capture) {
    // Starting from an object matters: a capture without facts is then written as {}. A default
    // `json` is null, and `decodeCapture` would refuse it as not an object. The keys below must
    // stay the same as the ones read there.
    json j = json::object();
    if (capture.time) j["time"] = formatDate(*capture.time, "A capture time");
    if (capture.timeOffsetSeconds) j["timeOffsetSeconds"] = *capture.timeOffsetSeconds;
    if (capture.exposureSeconds) j["exposureSeconds"] = *capture.exposureSeconds;
    if (capture.focalLengthMM) j["focalLengthMM"] = *capture.focalLengthMM;
    if (capture.site) j["site"] = *capture.site;
    return j;
}

json flagMap(const std::map<std::string, std::vector<QualityFlag>>& map) {
    // An empty map must come out as {} and not as null, since `present` reads null as a missing
    // key and the optional would come back empty.
    json j = json::object();
    for (const auto& [path, flags] : map) j[path] = flags;
    return j;
}

bool finite(double v) { return std::isfinite(v); }
// An absent value counts as finite. A false result therefore also proves that the value is there
// and may be dereferenced, which `dropOptional` relies on.
bool finite(const std::optional<double>& v) { return !v || std::isfinite(*v); }

}  // namespace

// ---- Construction ----

StackRecord::StackRecord(std::vector<std::string> lights, std::vector<std::string> darks,
                         std::vector<std::string> flats, std::vector<std::string> biases,
                         std::optional<CropRect> crop, std::optional<double> autoCropCoverage,
                         std::int64_t masterWidth, std::int64_t masterHeight, std::int64_t alignedCount,
                         Date stackedAt, std::optional<std::map<std::string, FrameQuality>> quality,
                         std::optional<QualityGate::SetMedians> qualityMedians,
                         std::optional<std::map<std::string, std::vector<QualityFlag>>> autoExcluded,
                         std::optional<std::map<std::string, std::vector<QualityFlag>>> flaggedKept,
                         std::optional<std::vector<CalibrationExclusion>> calibrationExcluded,
                         std::optional<std::vector<std::string>> excludedLights,
                         std::optional<std::map<std::string, ExcludedVerdict>> excludedVerdicts,
                         std::optional<std::vector<std::string>> qualityExempt,
                         std::optional<std::vector<std::string>> alignmentSkipped,
                         std::optional<SyntheticFlat::Summary> syntheticFlat, std::optional<bool> flatFromLights,
                         std::optional<double> integration, std::optional<MasterGeometry> geometry,
                         std::optional<MosaicLayout> mosaic)
    : lights(std::move(lights)),
      darks(std::move(darks)),
      flats(std::move(flats)),
      biases(std::move(biases)),
      crop(crop),
      autoCropCoverage(autoCropCoverage),
      masterWidth(masterWidth),
      masterHeight(masterHeight),
      alignedCount(alignedCount),
      stackedAt(stackedAt),
      quality(std::move(quality)),
      qualityMedians(std::move(qualityMedians)),
      autoExcluded(std::move(autoExcluded)),
      flaggedKept(std::move(flaggedKept)),
      calibrationExcluded(std::move(calibrationExcluded)),
      excludedLights(std::move(excludedLights)),
      excludedVerdicts(std::move(excludedVerdicts)),
      qualityExempt(std::move(qualityExempt)),
      alignmentSkipped(std::move(alignmentSkipped)),
      syntheticFlat(std::move(syntheticFlat)),
      flatFromLights(flatFromLights),
      integration(integration),
      geometry(std::move(geometry)),
      mosaic(std::move(mosaic)) {}

// ---- Decoding ----

StackRecord StackRecord::fromJSON(const json& object) {
    // No key is required at this level: one that is missing or null leaves the member as default
    // construction made it, so {} decodes without error. Keys not looked up below are ignored, and
    // the first fault ends the decoding with an exception.
    if (!object.is_object()) fail(Kind::dataCorrupted, "The stack record is not a JSON object.");
    StackRecord r;
    if (const json* v = present(object, "version")) r.version = integerValue(*v, owner("version"));
    if (const json* v = present(object, "lights")) r.lights = stringList(*v, owner("lights"));
    if (const json* v = present(object, "darks")) r.darks = stringList(*v, owner("darks"));
    if (const json* v = present(object, "flats")) r.flats = stringList(*v, owner("flats"));
    if (const json* v = present(object, "biases")) r.biases = stringList(*v, owner("biases"));
    if (const json* v = present(object, "crop")) r.crop = decodeCrop(*v, owner("crop"));
    if (const json* v = present(object, "autoCropCoverage"))
        r.autoCropCoverage = doubleValue(*v, owner("autoCropCoverage"));
    if (const json* v = present(object, "masterWidth")) r.masterWidth = integerValue(*v, owner("masterWidth"));
    if (const json* v = present(object, "masterHeight")) r.masterHeight = integerValue(*v, owner("masterHeight"));
    if (const json* v = present(object, "alignedCount")) r.alignedCount = integerValue(*v, owner("alignedCount"));
    if (const json* v = present(object, "stackedAt")) r.stackedAt = dateValue(*v, owner("stackedAt"));
    if (const json* v = present(object, "quality")) {
        std::map<std::string, FrameQuality> quality;
        // Null is forgiven for the "quality" key itself but not for an entry inside it: {"a.fit":
        // null} fails because the entry is not an object. An empty object gives a map that is
        // present and empty, unlike a missing key.
        for (const auto& [path, entry] : objectValue(*v, owner("quality")).items())
            quality.emplace(path, decodeQuality(entry, owner("quality") + " for " + inQuotes(path)));
        r.quality = std::move(quality);
    }
    if (const json* v = present(object, "qualityMedians"))
        r.qualityMedians = decodeMedians(*v, owner("qualityMedians"));
    // These two maps tolerate unknown flag names, so a record using a name not known here can
    // still be read. "excludedVerdicts" below does not.
    if (const json* v = present(object, "autoExcluded")) r.autoExcluded = knownFlags(*v, owner("autoExcluded"));
    if (const json* v = present(object, "flaggedKept")) r.flaggedKept = knownFlags(*v, owner("flaggedKept"));
    if (const json* v = present(object, "calibrationExcluded")) {
        std::vector<CalibrationExclusion> exclusions;
        const std::string what = owner("calibrationExcluded");
        for (const json& entry : arrayValue(*v, what)) {
            objectValue(entry, what + " entry");
            // The order in which these arguments are evaluated is not fixed by the language, so
            // when several keys are missing, the one named in the error may differ between
            // compilers.
            exclusions.emplace_back(stringValue(required(entry, "path", what + " entry"), what + " \"path\""),
                                    doubleValue(required(entry, "median", what + " entry"), what + " \"median\""),
                                    doubleValue(required(entry, "setMedian", what + " entry"), what + " \"setMedian\""));
        }
        r.calibrationExcluded = std::move(exclusions);
    }
    if (const json* v = present(object, "excludedLights")) r.excludedLights = stringList(*v, owner("excludedLights"));
    if (const json* v = present(object, "excludedVerdicts")) {
        std::map<std::string, ExcludedVerdict> verdicts;
        // A single verdict that cannot be read fails the whole record; entries are not skipped one
        // by one.
        for (const auto& [path, entry] : objectValue(*v, owner("excludedVerdicts")).items())
            verdicts.emplace(path, decodeVerdict(entry, owner("excludedVerdicts") + " for " + inQuotes(path)));
        r.excludedVerdicts = std::move(verdicts);
    }
    if (const json* v = present(object, "qualityExempt")) r.qualityExempt = stringList(*v, owner("qualityExempt"));
    if (const json* v = present(object, "alignmentSkipped"))
        r.alignmentSkipped = stringList(*v, owner("alignmentSkipped"));
    if (const json* v = present(object, "syntheticFlat"))
        r.syntheticFlat = decodeSyntheticFlat(*v, owner("syntheticFlat"));
    if (const json* v = present(object, "flatFromLights")) r.flatFromLights = boolValue(*v, owner("flatFromLights"));
    if (const json* v = present(object, "integration")) r.integration = doubleValue(*v, owner("integration"));
    if (const json* v = present(object, "stackSeconds")) r.stackSeconds = doubleValue(*v, owner("stackSeconds"));
    if (const json* v = present(object, "geometry")) {
        const std::string what = owner("geometry");
        objectValue(*v, what);
        // All three parts are required once the key is there, because a geometry is compared as a
        // whole in `sharesMasterPixels`.
        r.geometry = MasterGeometry(stringValue(required(*v, "reference", what), what + " \"reference\""),
                                    integerValue(required(*v, "originX", what), what + " \"originX\""),
                                    integerValue(required(*v, "originY", what), what + " \"originY\""));
    }
    if (const json* v = present(object, "mosaic")) r.mosaic = decodeMosaic(*v, owner("mosaic"));
    if (const json* v = present(object, "captures")) {
        std::map<std::string, FrameCapture> captures;
        for (const auto& [path, entry] : objectValue(*v, owner("captures")).items())
            captures.emplace(path, decodeCapture(entry, owner("captures") + " for " + inQuotes(path)));
        r.captures = std::move(captures);
    }
    if (const json* v = present(object, "unreadableLights")) {
        std::map<std::string, std::string> unreadable;
        // Each path maps to a text, and null is refused here. The size of this map enters
        // `listedLights`, so a dropped entry would lower that count.
        for (const auto& [path, entry] : objectValue(*v, owner("unreadableLights")).items())
            unreadable.emplace(path, stringValue(entry, owner("unreadableLights") + " for " + inQuotes(path)));
        r.unreadableLights = std::move(unreadable);
    }
    if (const json* v = present(object, "otherSizeLights")) {
        std::map<std::string, std::string> otherSize;
        for (const auto& [path, entry] : objectValue(*v, owner("otherSizeLights")).items())
            otherSize.emplace(path, stringValue(entry, owner("otherSizeLights") + " for " + inQuotes(path)));
        r.otherSizeLights = std::move(otherSize);
    }
    // No field is checked against another here: the paths used as keys in the maps, for instance,
    // are not looked up in `lights`.
    return r;
}

// ---- Encoding ----

json StackRecord::toJSON() const {
    // Plain members are written in each case, while optionals get a key only when they hold a
    // value. That keeps "absent" and "present but empty" apart: an empty `excludedLights` is
    // written as [] and read back as present. A new field needs a line here and one in `fromJSON`.
    json j = json::object();
    j["version"] = version;
    j["lights"] = lights;
    j["darks"] = darks;
    j["flats"] = flats;
    j["biases"] = biases;
    // The crop is written by its type's own adapter but read by `decodeCrop` above, and the same
    // split holds for the quality, the medians, the synthetic flat and the mosaic. Key names must
    // agree on both sides, or a written record cannot be read back.
    if (crop) j["crop"] = *crop;
    if (autoCropCoverage) j["autoCropCoverage"] = *autoCropCoverage;
    j["masterWidth"] = masterWidth;
    j["masterHeight"] = masterHeight;
    j["alignedCount"] = alignedCount;
    // This can throw: a date outside the years 0 to 9999 ends the encoding, and no JSON is
    // returned.
    j["stackedAt"] = formatDate(stackedAt, owner("stackedAt"));
    if (quality) {
        json map = json::object();
        for (const auto& [path, q] : *quality) map[path] = q;
        j["quality"] = std::move(map);
    }
    if (qualityMedians) j["qualityMedians"] = *qualityMedians;
    if (autoExcluded) j["autoExcluded"] = flagMap(*autoExcluded);
    if (flaggedKept) j["flaggedKept"] = flagMap(*flaggedKept);
    if (calibrationExcluded) {
        // Begins as an array so that an empty list is written as [] rather than null. In the loop,
        // the braces of two-element pairs starting with a text make the library build an object,
        // not a nested array.
        json list = json::array();
        for (const auto& e : *calibrationExcluded)
            list.push_back(json{{"path", e.path}, {"median", e.median}, {"setMedian", e.setMedian}});
        j["calibrationExcluded"] = std::move(list);
    }
    if (excludedLights) j["excludedLights"] = *excludedLights;
    if (excludedVerdicts) {
        json map = json::object();
        for (const auto& [path, verdict] : *excludedVerdicts) {
            json entry = json::object();
            // `decodeVerdict` requires both the flags and the version, so they are written even
            // when the flag list is empty.
            entry["flags"] = verdict.flags;
            entry["version"] = verdict.version;
            if (verdict.trailLength) entry["trailLength"] = *verdict.trailLength;
            map[path] = std::move(entry);
        }
        j["excludedVerdicts"] = std::move(map);
    }
    if (qualityExempt) j["qualityExempt"] = *qualityExempt;
    if (alignmentSkipped) j["alignmentSkipped"] = *alignmentSkipped;
    if (syntheticFlat) j["syntheticFlat"] = *syntheticFlat;
    if (flatFromLights) j["flatFromLights"] = *flatFromLights;
    if (integration) j["integration"] = *integration;
    if (stackSeconds) j["stackSeconds"] = *stackSeconds;
    if (geometry)
        j["geometry"] = json{{"reference", geometry->reference}, {"originX", geometry->originX}, {"originY", geometry->originY}};
    if (mosaic) j["mosaic"] = *mosaic;
    if (captures) {
        json map = json::object();
        // Goes through `encodeCapture`, so a capture time that cannot be written fails the whole
        // record.
        for (const auto& [path, capture] : *captures) map[path] = encodeCapture(capture);
        j["captures"] = std::move(map);
    }
    if (unreadableLights) {
        json map = json::object();
        for (const auto& [path, reason] : *unreadableLights) map[path] = reason;
        j["unreadableLights"] = std::move(map);
    }
    if (otherSizeLights) {
        json map = json::object();
        for (const auto& [path, reason] : *otherSizeLights) map[path] = reason;
        j["otherSizeLights"] = std::move(map);
    }
    return j;
}

namespace {

/// Reads a record file's JSON through `parse` (given the bounds), naming `file` in errors.
StackRecord readRecord(const fs::path& file,
                       const std::function<nlohmann::json(const JSONFile::Bounds&)>& parse) {
    // Declared outside because the work runs inside a callback, which fills the record by
    // reference. It is returned only if nothing was thrown.
    StackRecord record;
    JSONFile::namingFile(file, [&] {
        JSONFile::Bounds bounds;
        // The byte limit alone does not bound the memory needed: in a list such as [0,0,0] each
        // further value costs just two bytes of file but a whole JSON value in memory. Hence the
        // separate limit on the number of values.
        bounds.maxValues = StackRecord::fileValueLimit;
        bounds.maxTextBytes = BoundedJSON::longestText;
        nlohmann::json document;
        try {
            document = parse(bounds);
        } catch (const fs::filesystem_error& e) {
            // Told from its size: as much too large as a file of too many values.
            if (e.code() == std::errc::file_too_large)
                throw JSONFile::TooLargeError("The stack record file is too large to be read.");
            // Other file errors keep their type and code, so a caller can still tell a missing
            // file from a bad one.
            throw;
        }
        // Decoding happens inside the callback as well, so a wrong key is reported with the file's
        // name just like a syntax error.
        record = StackRecord::fromJSON(document);
    });
    return record;
}

}  // namespace

StackRecord StackRecord::read(const fs::path& file) {
    // The lambda captures by reference, which holds because `readRecord` calls it before returning
    // and does not keep it.
    return readRecord(file, [&](const JSONFile::Bounds& bounds) {
        return JSONFile::parseFile(file, "stack record file", fileByteLimit, bounds);
    });
}

// Takes the same steps and limits as the other overload, but reaches the record through `folder`
// and `name`; `file` is the path used to name it in errors.
StackRecord StackRecord::read(int folder, const std::string& name, const fs::path& file) {
    return readRecord(file, [&](const JSONFile::Bounds& bounds) {
        return JSONFile::parseFile(folder, name, file, "stack record file", fileByteLimit, bounds);
    });
}

// The text is complete before the file write begins, so a record that fails to encode leaves the
// target untouched.
void StackRecord::write(const fs::path& to) const { AtomicFile::write(to, JSONFile::prettyText(toJSON(), "stack record")); }

fs::path StackRecord::sidecarURL(const fs::path& master) {
    fs::path result = master;
    // Only the last extension is removed: `M31.v2.fits` becomes `M31.v2.stack.json`, and `M31`
    // becomes `M31.stack.json`. Masters in one folder that differ only in their extension
    // therefore share one sidecar path.
    result.replace_extension();
    result += ".stack.json";
    return result;
}

// The JSON library finds these four functions by argument-dependent lookup, so they must stay in
// the namespace of the types they convert.
void to_json(json& j, const StackRecord& record) { j = record.toJSON(); }
void from_json(const json& j, StackRecord& record) { record = StackRecord::fromJSON(j); }
void to_json(json& j, const FrameCapture& capture) { j = encodeCapture(capture); }
void from_json(const json& j, FrameCapture& capture) { capture = decodeCapture(j, "The capture"); }

// ---- Capture facts ----

TimeZone FrameCapture::timeZone() const {
    constexpr std::int64_t limit = TimeZone::maximumOffset.count();
    // The offset may come from a file and hold any 64-bit integer, so its range is checked before
    // a zone is built. Both limits themselves are allowed.
    if (timeOffsetSeconds && *timeOffsetSeconds >= -limit && *timeOffsetSeconds <= limit)
        if (auto zone = TimeZone::fixed(std::chrono::seconds{*timeOffsetSeconds})) return *zone;
    // Reached when the offset is missing, out of range or refused by `fixed`, so the caller gets a
    // zone in each case and cannot tell a recorded one from this fallback.
    return TimeZone::current();
}

// ---- Keeping numbers JSON can hold ----

StackRecord StackRecord::withFiniteNumbers(const std::function<void(std::string_view)>& warn) const {
    // Works on a copy and leaves this record as it is. The rule below is to drop the smallest part
    // that may be missing: a bad optional number goes alone, while a bad required number takes its
    // holder with it, since the decoder would refuse the holder without it.
    StackRecord r = *this;
    auto note = [&](const std::string& line) {
        // The callback may be empty, and calling an empty `std::function` would throw.
        if (warn) warn(line);
    };
    auto dropOptional = [&](std::optional<double>& value, const std::string& what) {
        if (!finite(value)) {
            note(what + " is not a finite number (" + NumberFormat::shortest(*value) + "); it was left out.");
            value.reset();
        }
    };
    dropOptional(r.autoCropCoverage, owner("autoCropCoverage"));
    dropOptional(r.integration, owner("integration"));
    dropOptional(r.stackSeconds, owner("stackSeconds"));

    if (r.quality) {
        // The loop header has no increment because `erase` already returns the next entry. The
        // `continue` after it skips the `++it` at the end; advancing twice would pass over an
        // entry or run beyond the end.
        for (auto it = r.quality->begin(); it != r.quality->end();) {
            FrameQuality& q = it->second;
            const std::string what = "The quality of " + inQuotes(it->first);
            if (!finite(q.fwhm) || !finite(q.eccentricity) || !finite(q.background)) {
                note(what + " holds a number that is not finite; it was left out.");
                it = r.quality->erase(it);
                continue;
            }
            if (!finite(q.light)) {
                note(what + " has a light value that is not finite; it was left out.");
                q.light.reset();
            }
            if (!finite(q.unevenness)) {
                note(what + " has an unevenness that is not finite; it was left out.");
                q.unevenness.reset();
            }
            // Length and angle stand or fall together, as `decodeQuality` accepts no trail with
            // just one of them. The frame keeps its other numbers.
            if (q.trail && (!finite(q.trail->length) || !finite(q.trail->angle))) {
                note(what + " has a trail that is not finite; it was left out.");
                q.trail.reset();
            }
            if (q.fieldMove && (!finite(q.fieldMove->dx) || !finite(q.fieldMove->dy) || !finite(q.fieldMove->turnArcmin))) {
                note(what + " has a field move that is not finite; it was left out.");
                q.fieldMove.reset();
            }
            ++it;
        }
    }
    if (r.qualityMedians) {
        auto& m = *r.qualityMedians;
        if (!finite(m.fwhm) || !finite(m.eccentricity) || !finite(m.starCount) || !finite(m.background) ||
            !finite(m.backgroundMAD)) {
            note(owner("qualityMedians") + " holds a number that is not finite; it was left out.");
            // The reset destroys what `m` refers to. The `else` on the next test keeps the
            // unevenness from being read through that dead reference.
            r.qualityMedians.reset();
        } else if (!finite(m.unevenness)) {
            note("The median unevenness of the set is not finite; it was left out.");
            m.unevenness.reset();
        }
    }
    if (r.calibrationExcluded) {
        auto& list = *r.calibrationExcluded;
        for (auto it = list.begin(); it != list.end();) {
            if (!finite(it->median) || !finite(it->setMedian)) {
                note("The calibration exclusion of " + inQuotes(it->path) + " holds a number that is not finite; it was left out.");
                // Erasing moves the later elements forward, so the returned iterator already
                // stands on the next one. If nothing remains, the list stays present and is
                // written as [].
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (r.excludedVerdicts) {
        for (auto& [path, verdict] : *r.excludedVerdicts) {
            if (!finite(verdict.trailLength)) {
                note("The trail length in the verdict of " + inQuotes(path) + " is not finite; it was left out.");
                // Only the length goes; the flags and the version remain, so the light keeps its
                // verdict.
                verdict.trailLength.reset();
            }
        }
    }
    if (r.syntheticFlat) {
        for (double level : r.syntheticFlat->cornerLevel) {
            if (!finite(level)) {
                note(owner("syntheticFlat") + " holds a corner level that is not finite; it was left out.");
                r.syntheticFlat.reset();
                // Needed right after the reset, which destroys the very list this loop is walking
                // through. One bad level is enough to drop the whole summary.
                break;
            }
        }
    }
    if (r.mosaic && (!finite(r.mosaic->scaleX) || !finite(r.mosaic->scaleY))) {
        note(owner("mosaic") + " has a layout scale that is not finite; it was left out.");
        r.mosaic.reset();
    }
    if (r.captures) {
        // The facts are independent of each other, so a bad exposure leaves the time and the site
        // in place. An entry that loses its last fact stays and is written as {}.
        for (auto& [path, capture] : *r.captures) {
            const std::string what = "The capture facts of " + inQuotes(path);
            if (!finite(capture.exposureSeconds)) {
                note(what + " have an exposure time that is not finite; it was left out.");
                capture.exposureSeconds.reset();
            }
            if (!finite(capture.focalLengthMM)) {
                note(what + " have a focal length that is not finite; it was left out.");
                capture.focalLengthMM.reset();
            }
            // Latitude and longitude mean nothing apart, so one bad coordinate removes the site.
            if (capture.site && (!finite(capture.site->latitude) || !finite(capture.site->longitude))) {
                note(what + " have a site that is not finite; it was left out.");
                capture.site.reset();
            }
        }
    }
    return r;
}

}  // namespace velnor

// ---- Hashing ----

namespace {
std::size_t combine(std::size_t seed, std::size_t value) {
    // Shifting the seed makes the order count: mixing 1 and then 2 generally differs from 2 and
    // then 1. The arithmetic is unsigned, so overflow wraps and is well defined.
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
template <class T>
std::size_t hashOptional(const std::optional<T>& value) {
    // An absent value gives 0 and a present one is mixed with the seed 1, so a time offset of 0
    // seconds does not hash like a missing offset.
    return value ? combine(1, std::hash<T>{}(*value)) : 0;
}
}  // namespace

std::size_t std::hash<velnor::FrameCapture>::operator()(const velnor::FrameCapture& c) const noexcept {
    // Hashes the tick count, as `std::hash` cannot be relied on for a time point, which is why
    // `hashOptional` is not used. Absent and present are kept apart in the same way as there.
    std::size_t h = c.time ? combine(1, std::hash<std::int64_t>{}(c.time->time_since_epoch().count())) : 0;
    h = combine(h, hashOptional(c.timeOffsetSeconds));
    h = combine(h, hashOptional(c.exposureSeconds));
    h = combine(h, hashOptional(c.focalLengthMM));
    return combine(h, hashOptional(c.site));
}

std::size_t std::hash<velnor::StackRecord::ExcludedVerdict>::operator()(
    const velnor::StackRecord::ExcludedVerdict& v) const noexcept {
    std::size_t h = std::hash<std::int64_t>{}(v.version);
    // Adding 1 lets a flag whose value is 0 enter as 1. The order of the flags counts, so the same
    // two flags listed the other way round generally give another hash.
    for (velnor::QualityFlag flag : v.flags) h = combine(h, static_cast<std::size_t>(flag) + 1);
    return combine(h, hashOptional(v.trailLength));
}
