/*
 * Pins down how a stack record and its frame captures turn into JSON and back, in memory and
 * through files. The tests cover what is left out or defaulted, which values make a whole record
 * unreadable, the size bounds, and the exact error sentences. Most start from the full fixture
 * record, change one part and compare the result with a second record changed by hand. Writing
 * refuses numbers that are not finite, and withFiniteNumbers is the step that makes such a record
 * writable again. Tests that need files work in their own temporary directory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/image/FrameMetadata.hpp"
#include "core/project/JSONFile.hpp"
#include "core/project/StackRecord.hpp"
#include "tests/core/project/RecordFixtures.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::dateAt;
using test::fullRecord;

// NaN is unequal even to itself, so the tests below compare with records that have the bad numbers
// taken out, never with one that still holds them.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A key set to null must read the same as a missing key, for plain fields such as the lights as
// well as for optional parts.
TEST(StackRecord, EmptyObjectReadsAsTheEmptyRecord) {
    for (const char* text : {"{}", R"({"version": null, "lights": null, "stackedAt": null, "quality": null})"}) {
        const StackRecord r = StackRecord::fromJSON(json::parse(text));
        EXPECT_EQ(r, StackRecord()) << text;
        EXPECT_EQ(r.version, 1);
        EXPECT_EQ(r.stackedAt, IsoDate::distantPast());
        EXPECT_FALSE(r.quality || r.geometry || r.mosaic || r.captures || r.integration);
    }
    // A version number other than the default is kept as read, not refused or reset to 1.
    EXPECT_EQ(StackRecord::fromJSON(json::parse(R"({"version": 7})")).version, 7);
}

TEST(StackRecord, FileRoundTripIsSortedPrettyAndWithoutNulls) {
    test::TempDir dir;
    const StackRecord r = fullRecord();
    const fs::path file = dir / "M31.stack.json";
    // The fixture's dates are whole seconds, which is what lets the record read back equal the one
    // written.
    r.write(file);
    EXPECT_EQ(StackRecord::read(file), r);

    const std::string text = test::readFile(file);
    EXPECT_EQ(text.find("null"), std::string::npos);
    // The leading line break and two spaces check the indentation, and the trailing comma shows
    // that another key follows.
    EXPECT_NE(text.find("\n  \"alignedCount\": 2,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"stackedAt\": \"2025-03-01T21:14:03Z\""), std::string::npos);
    EXPECT_NE(text.find("\"time\": \"2025-03-01T20:00:00Z\""), std::string::npos);
    EXPECT_LT(text.find("\"alignedCount\""), text.find("\"autoCropCoverage\""));
    // Keys are sorted by byte value, not as a dictionary would: the names part at "S" and "e", and
    // capitals come before small letters.
    EXPECT_LT(text.find("\"stackSeconds\""), text.find("\"stackedAt\""));
    // Flags are stored by name, not by number.
    EXPECT_EQ(json::parse(text)["excludedVerdicts"]["/n/l4.fit"]["flags"], json::array({"dim"}));

    // Absent parts are left out, present empty ones written.
    StackRecord sparse;
    // An optional map that is present but empty means something else than an absent one, so it
    // must appear as an empty object.
    sparse.quality = std::map<std::string, FrameQuality>{};
    const json j = sparse.toJSON();
    EXPECT_EQ(j["quality"], json::object());
    for (const char* key : {"geometry", "mosaic", "captures", "crop", "integration", "flatFromLights"})
        EXPECT_FALSE(j.contains(key)) << key;
    // These plain fields are written even at their default values, while the optional parts above
    // disappear when unset.
    for (const char* key : {"version", "lights", "darks", "flats", "biases", "masterWidth", "masterHeight", "alignedCount", "stackedAt"})
        EXPECT_TRUE(j.contains(key)) << key;
}

TEST(StackRecord, UnreadableLightsKeepTheirReasonsApartAndOlderRecordsLackThem) {
    StackRecord r = fullRecord();
    // The map goes from path to a sentence for the user, and the sentence must come back
    // unchanged.
    r.unreadableLights = std::map<std::string, std::string>{
        {"/n/cut.fits", "The FITS file cut.fits ends before its data does."},
        {"/n/noise.fit", "noise.fit is not a FITS file."}};
    const json j = r.toJSON();
    EXPECT_EQ(j["unreadableLights"]["/n/noise.fit"], "noise.fit is not a FITS file.");
    EXPECT_EQ(StackRecord::fromJSON(j), r);

    // A record written before unreadable lights were kept apart reads without them.
    json older = j;
    // Removing the key imitates an older record. It must read with this part absent and with the
    // excluded lights untouched, since the unreadable ones are not folded into that list.
    older.erase("unreadableLights");
    const StackRecord read = StackRecord::fromJSON(older);
    EXPECT_FALSE(read.unreadableLights);
    EXPECT_EQ(read.excludedLights, r.excludedLights);
    EXPECT_FALSE(StackRecord().toJSON().contains("unreadableLights"));

    json wrong = j;
    // One reason that is a number instead of a text makes the whole record unreadable; the bad
    // entry is not skipped.
    wrong["unreadableLights"]["/n/cut.fits"] = 3;
    EXPECT_THROW(StackRecord::fromJSON(wrong), RecordCodingError);
}

TEST(StackRecord, DatesLoseTheirFractionOfASecondWhenWritten) {
    StackRecord r;
    // The fraction is three quarters of a second, so the expected 21:14:03 shows that it is cut
    // off; rounding would give 21:14:04.
    r.stackedAt = dateAt(2025, 3, 1, 21, 14, 3) + std::chrono::milliseconds(750);
    r.captures = std::map<std::string, FrameCapture>{{"a", FrameCapture(r.stackedAt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)}};
    // Going through dumped text makes sure the dates are read from what a file would hold.
    const StackRecord back = StackRecord::fromJSON(json::parse(r.toJSON().dump()));
    // The loss is part of the contract: a record with fractions does not equal its own copy read
    // back.
    EXPECT_NE(back, r);
    EXPECT_EQ(back.stackedAt, dateAt(2025, 3, 1, 21, 14, 3));
    EXPECT_EQ(back.captures->at("a").time, dateAt(2025, 3, 1, 21, 14, 3));
}

TEST(StackRecord, UnknownFlagNamesAreDroppedFromGateMapsButRefusedInVerdicts) {
    const StackRecord r = StackRecord::fromJSON(json::parse(
        R"({"autoExcluded": {"a": ["soft", "cloudy", "soft"], "b": ["Soft", "cloudy"]}, "flaggedKept": {"c": []}})"));
    // Names are matched with case, so "Soft" is unknown. Repeated known flags stay repeated, and a
    // path whose flags were all dropped keeps its entry with an empty list.
    EXPECT_EQ(r.autoExcluded, (std::map<std::string, std::vector<QualityFlag>>{
                                  {"a", {QualityFlag::soft, QualityFlag::soft}}, {"b", {}}}));
    EXPECT_EQ(r.flaggedKept, (std::map<std::string, std::vector<QualityFlag>>{{"c", {}}}));

    // A verdict is stricter than the gate maps: one unknown name refuses the record instead of
    // leaving a shortened list of reasons.
    EXPECT_THROW(StackRecord::fromJSON(json::parse(R"({"excludedVerdicts": {"a": {"flags": ["soft", "cloudy"], "version": 2}}})")),
                 RecordCodingError);
    const auto ok = StackRecord::fromJSON(json::parse(R"({"excludedVerdicts": {"a": {"flags": ["trailed"], "version": 2, "trailLength": null}}})"));
    EXPECT_EQ(ok.excludedVerdicts->at("a"), StackRecord::ExcludedVerdict({QualityFlag::trailed}, 2, std::nullopt));
}

TEST(StackRecord, PresentValuesOfTheWrongKindMakeTheRecordUnreadable) {
    // Each text is valid JSON with one thing wrong. Some hold a value of the wrong kind, some an
    // object that lacks a required member, such as a crop without its height, and some a date that
    // is not whole seconds in the expected form. The origin 9223372036854775808 is one more than
    // the largest signed 64-bit number, so it is a whole number that still does not fit.
    const char* cases[] = {
        R"({"version": "1"})",
        R"({"masterWidth": 3.5})",
        R"({"masterWidth": 1e30})",
        R"({"alignedCount": true})",
        R"({"lights": "a.fit"})",
        R"({"lights": ["a.fit", 3]})",
        R"({"stackedAt": "2025-03-01T21:14:03.250Z"})",
        R"({"stackedAt": "1 March 2025"})",
        R"({"stackedAt": 1740863643})",
        R"({"crop": {"x": 0, "y": 0, "width": 10}})",
        R"({"geometry": {"reference": "a", "originX": 1}})",
        R"({"calibrationExcluded": [{"path": "d", "median": 1}]})",
        R"({"calibrationExcluded": {"path": "d", "median": 1, "setMedian": 2}})",
        R"({"excludedVerdicts": {"a": {"flags": ["soft"]}}})",
        R"({"captures": {"a": {"site": {"latitude": 50}}}})",
        R"({"captures": {"a": {"time": "2025-03-01"}}})",
        R"({"captures": {"a": {"timeOffsetSeconds": 3600.5}}})",
        R"({"quality": {"a": {"fwhm": 2}}})",
        R"({"qualityMedians": {"fwhm": 2}})",
        R"({"syntheticFlat": {"cornerLevel": [0.8]}})",
        R"({"mosaic": {"folder": "/m", "panels": [], "scaleX": 1}})",
        R"({"flatFromLights": 1})",
        R"({"autoExcluded": {"a": "soft"}})",
        R"({"autoExcluded": {"a": [1]}})",
        R"([])",
        // Whole numbers: fractions, booleans, texts and numbers beyond 64 bits are refused everywhere.
        R"({"quality": {"a": {"starCount": 1.1e55, "fwhm": 2, "eccentricity": 0.1, "background": 0.1}}})",
        R"({"quality": {"a": {"starCount": 12.5, "fwhm": 2, "eccentricity": 0.1, "background": 0.1}}})",
        R"({"quality": {"a": {"starCount": true, "fwhm": 2, "eccentricity": 0.1, "background": 0.1}}})",
        R"({"quality": {"a": {"starCount": 3, "fwhm": "2", "eccentricity": 0.1, "background": 0.1}}})",
        R"({"quality": {"a": {"starCount": 3, "fwhm": 2, "eccentricity": 0.1, "background": 0.1, "trail": {"length": 1}}}})",
        R"({"crop": {"x": 1e300, "y": 0, "width": 10, "height": 10}})",
        R"({"crop": {"x": false, "y": 0, "width": 10, "height": 10}})",
        R"({"geometry": {"reference": "a", "originX": 9223372036854775808, "originY": 0}})",
        R"({"excludedVerdicts": {"a": {"flags": [], "version": 1.5}}})",
        R"({"syntheticFlat": {"cornerLevel": [0.8], "framesUsed": 2.5}})",
        R"({"mosaic": {"folder": "/m", "panels": [{"id": 1e20, "lights": []}], "scaleX": 1, "scaleY": 1}})",
        R"({"mosaic": {"folder": "/m", "panels": [{"id": 1, "lights": [2]}], "scaleX": 1, "scaleY": 1}})",
    };
    // Parsing happens inside the check too, and a syntax error would be a different exception
    // type, so a mistyped case shows up as a failure instead of passing.
    for (const char* text : cases) EXPECT_THROW(StackRecord::fromJSON(json::parse(text)), RecordCodingError) << text;
}

TEST(StackRecord, AHugeStarCountIsRefusedNamingTheFileAndTheKey) {
    // Once reached a float-to-integer conversion that overflowed.
    test::TempDir dir;
    const fs::path file = dir / "M42.stack.json";
    test::writeFile(file, R"({"quality": {"a.fit": {"starCount": 1.1e55, "fwhm": 2, "eccentricity": 0.1, "background": 0.1}}})");
    // A plain throw check would not show the sentence, so the error is caught and its kind and
    // full text compared. The text must lead to the value: file, part, path and key.
    try {
        StackRecord::read(file);
        FAIL() << "a star count of 1.1e55 was read";
    } catch (const RecordCodingError& e) {
        EXPECT_EQ(e.kind(), RecordCodingError::Kind::dataCorrupted);
        EXPECT_EQ(std::string(e.what()), "Cannot read " + file.string() +
                                             ": the stack record's \"quality\" value for \"a.fit\" \"starCount\" is not a "
                                             "whole number within the 64-bit range.");
    }
    // The same file now ends in the middle of a list. The sentence speaks of the file as a whole,
    // as there is no key to name.
    test::writeFile(file, "{\"lights\": [");
    try {
        StackRecord::read(file);
        FAIL() << "text that is not JSON was read";
    } catch (const RecordCodingError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot read " + file.string() + ": the stack record file is not valid JSON.");
    }
}

// A record beside a stand-alone master is read within bounds, as project files
// and recipes are: by its size before anything is read, and by its values.
TEST(StackRecord, ARecordPastItsBoundsIsTooLargeToBeRead) {
    test::TempDir dir;
    const fs::path longFile = dir / "long.stack.json";
    test::writeFile(longFile, "{}");
    // The file is one byte past the limit and is padded with zero bytes, which are not JSON.
    // Getting "too large" instead of "not valid JSON" shows that the size is checked before the
    // text is parsed.
    fs::resize_file(longFile, StackRecord::fileByteLimit + 1);  // a hole: nothing on disk
    std::string tiny = R"({"lights": [)";
    // Each value after the first takes two bytes, so this much room is enough to build the text
    // without growing it again.
    tiny.reserve(2 * StackRecord::fileValueLimit + 32);
    // The loop includes the limit itself, so it writes one value more than is allowed. The values
    // are numbers where paths belong, but the count must be reported first.
    for (std::uint64_t i = 0; i <= StackRecord::fileValueLimit; ++i) tiny += i ? ",0" : "0";
    const fs::path tinyFile = dir / "tiny.stack.json";
    test::writeFile(tinyFile, tiny + "]}");
    const fs::path textFile = dir / "text.stack.json";
    // One character past the longest text allowed, so a lone long value is refused although the
    // file holds hardly any values.
    test::writeFile(textFile, R"({"lights": [")" + std::string(BoundedJSON::longestText + 1, 'a') + R"("]})");
    const std::pair<fs::path, const char*> cases[] = {{longFile, "is too large to be read."},
                                                      {tinyFile, "holds too many values to be read."},
                                                      {textFile, "holds a text too long to be read."}};
    for (const auto& [file, sentence] : cases) {
        try {
            StackRecord::read(file);
            // Records the failure and goes on, so the remaining files are still tried; a fatal
            // failure would end the loop.
            ADD_FAILURE() << file;
        } catch (const JSONFile::TooLargeError& e) {
            // Callers that look at the kind alone see the same one as for other damaged records.
            // The separate type lets them pick out the size problem.
            EXPECT_EQ(e.kind(), RecordCodingError::Kind::dataCorrupted);
            EXPECT_EQ(std::string(e.what()), "Cannot read " + file.string() + ": the stack record file " + sentence);
        }
    }
    // A record within both bounds reads.
    test::writeFile(tinyFile, R"({"lights": [)" + std::string(R"("a.fits",)").append(R"("b.fits"]})"));
    // The file that was refused before now holds a list of two names, so the refusal came from the
    // contents and not from the path.
    EXPECT_EQ(StackRecord::read(tinyFile).lights.size(), 2u);
}

TEST(StackRecord, ReadingPassesFileErrorsOnAndRefusesNonJSON) {
    test::TempDir dir;
    // A missing file keeps its file system error type, so a caller can tell it from a file that
    // exists but cannot be understood.
    EXPECT_THROW(StackRecord::read(dir / "missing.stack.json"), fs::filesystem_error);
    test::writeFile(dir / "bad.stack.json", "{\"lights\": [");
    EXPECT_THROW(StackRecord::read(dir / "bad.stack.json"), RecordCodingError);
}

TEST(StackRecord, NonFiniteNumbersCannotBeWrittenAndTheFileStaysWhole) {
    test::TempDir dir;
    const fs::path file = dir / "r.stack.json";
    fullRecord().write(file);
    // The bytes of a good file are kept to compare with after both failed writes.
    const std::string before = test::readFile(file);
    StackRecord r = fullRecord();
    // This number sits deep in the quality map, so the refusal has to cover nested values and not
    // just the top level.
    r.quality->at("/n/l1.fit").fwhm = nan;
    EXPECT_THROW(r.write(file), RecordCodingError);
    r = fullRecord();
    // A year of five digits is refused on writing as well, although every number in this record is
    // finite.
    r.stackedAt = dateAt(12000, 1, 1, 0, 0, 0);
    EXPECT_THROW(r.write(file), RecordCodingError);
    // Comparing after both failures shows that a refused write leaves the earlier file as it was,
    // neither emptied nor half written.
    EXPECT_EQ(test::readFile(file), before);
}

// Seven bad numbers are planted in different parts, and each must give one warning. How much goes
// with a number depends on whether its holder can do without it.
TEST(StackRecord, WithFiniteNumbersTakesOutTheSmallestPartHoldingANonFiniteNumber) {
    StackRecord r = fullRecord();
    r.integration = nan;
    r.quality->at("/n/l1.fit").light = std::numeric_limits<double>::infinity();
    r.quality->at("/n/l3.fit").fwhm = nan;
    r.qualityMedians->unevenness = nan;
    // This entry is not in the fixture, and the expected record below does not mention it, so the
    // whole entry must go and leave the fixture's own entry in place.
    r.calibrationExcluded->push_back({"/n/d8.fit", nan, 1});
    r.excludedVerdicts->at("/n/l4.fit").trailLength = nan;
    // The latitude alone is bad, but a site needs both coordinates, so the site goes while the
    // time and the other capture details stay.
    r.captures->at("/n/l1.fit").site = ObservingSite(nan, 1);

    std::vector<std::string> warnings;
    const StackRecord clean = r.withFiniteNumbers([&](std::string_view line) { warnings.emplace_back(line); });
    EXPECT_EQ(warnings.size(), 7u);

    StackRecord expected = fullRecord();
    expected.integration.reset();
    // The light value is optional, so it is cleared and the rest of this measurement stays.
    expected.quality->at("/n/l1.fit").light.reset();
    // The width is required in a measurement, so the whole entry for this path has to go.
    expected.quality->erase("/n/l3.fit");
    expected.qualityMedians->unevenness.reset();
    expected.excludedVerdicts->at("/n/l4.fit").trailLength.reset();
    expected.captures->at("/n/l1.fit").site.reset();
    EXPECT_EQ(clean, expected);
    // Writing throws on numbers that are not finite, so this shows that none was overlooked in the
    // cleaned record.
    EXPECT_NO_THROW(clean.toJSON());

    std::vector<std::string> none;
    // A record with nothing to take out comes back equal and without a single warning.
    EXPECT_EQ(fullRecord().withFiniteNumbers([&](std::string_view line) { none.emplace_back(line); }), fullRecord());
    EXPECT_TRUE(none.empty());
}

TEST(StackRecord, SidecarNamesReplaceTheLastExtension) {
    EXPECT_EQ(StackRecord::sidecarURL("/data/M31.tiff"), fs::path("/data/M31.stack.json"));
    // Just the last extension is replaced, so ".fit" stays part of the name. A name without an
    // extension simply gets the new ending.
    EXPECT_EQ(StackRecord::sidecarURL("/data/M31.fit.tiff"), fs::path("/data/M31.fit.stack.json"));
    EXPECT_EQ(StackRecord::sidecarURL("/data/M31"), fs::path("/data/M31.stack.json"));
}

// FrameCapture::from accepts this type as well as FrameMetadata, so it relies on the member names
// and not on one class. Renaming a member here would break the call.
struct FakeMetadata {
    std::optional<std::chrono::sys_seconds> captureTime;
    std::optional<std::chrono::seconds> captureTimeZone;
    std::optional<double> exposureSeconds;
    std::optional<double> focalLengthMM;
    std::optional<ObservingSite> site;
};

TEST(FrameCapture, FromMetadataAndTimeZone) {
    FakeMetadata m;
    // Five hours west becomes an offset of -18000 seconds, and that number must turn back into the
    // same fixed zone.
    m.captureTimeZone = std::chrono::hours(-5);
    m.exposureSeconds = 10;
    const FrameCapture zoneOnly = FrameCapture::from(m);
    EXPECT_EQ(zoneOnly, FrameCapture(std::nullopt, -18000, 10.0, std::nullopt, std::nullopt));
    EXPECT_EQ(zoneOnly.timeZone(), TimeZone::fixed(std::chrono::hours(-5)));

    // These seconds are 2025-03-01 21:14:03 in UTC.
    m.captureTime = std::chrono::sys_seconds{std::chrono::seconds{1740863643}};
    m.captureTimeZone.reset();
    m.site = ObservingSite(10, 20);
    const FrameCapture timeOnly = FrameCapture::from(m);
    EXPECT_EQ(timeOnly.time, Date{std::chrono::seconds{1740863643}});
    EXPECT_FALSE(timeOnly.timeOffsetSeconds);
    // Without an offset the capture falls back to the zone of the machine running the test, so the
    // expected value is asked for and not written out.
    EXPECT_EQ(timeOnly.timeZone(), TimeZone::current());
    // An offset of 20 hours is stored but not used as a zone: the capture answers with the current
    // zone, just as if none were given.
    EXPECT_EQ(FrameCapture(std::nullopt, 20 * 3600, std::nullopt, std::nullopt, std::nullopt).timeZone(), TimeZone::current());
}

TEST(FrameCapture, FromAFramesOwnHeaderFacts) {
    FrameMetadata m;
    // Here the zone is a type of its own and not a duration, and it must still end up as a plain
    // 7200 seconds.
    m.captureTimeZone = FixedTimeZone{7200};
    m.exposureSeconds = 120;
    EXPECT_EQ(FrameCapture::from(m), FrameCapture(std::nullopt, 7200, 120.0, std::nullopt, std::nullopt));
}

TEST(FrameCapture, EqualCapturesHashAlike) {
    const FrameCapture a(dateAt(2025, 1, 2, 3, 4, 5), 3600, 30.0, 250.0, ObservingSite(1, 2));
    FrameCapture b = a;
    // Equal values must hash alike for unordered containers to find them. Nothing is claimed about
    // the hashes of different captures, which may collide.
    EXPECT_EQ(std::hash<FrameCapture>{}(a), std::hash<FrameCapture>{}(b));
    b.focalLengthMM.reset();
    EXPECT_NE(a, b);
    // A capture with no field set becomes an empty object, not null, and reads back as the same
    // empty capture.
    EXPECT_EQ(json(FrameCapture()), json::object());
    EXPECT_EQ(json::parse("{}").get<FrameCapture>(), FrameCapture());
}

}  // namespace
}  // namespace velnor
