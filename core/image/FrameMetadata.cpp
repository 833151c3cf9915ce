/*
 * Gathers the capture facts of one frame file into a single value, whichever kind of file it is.
 * `read` first tells FITS files from the rest: a FITS header goes through `from`, then gaps and
 * the zone are completed from the file name, while other files go to `fromEXIF`, which asks Exiv2.
 * Both routes rely on the small parsers in the unnamed namespace, which report bad input as an
 * absent value, so one unreadable property leaves one field empty and the others intact. Times are
 * kept as UTC instants, with the camera's zone held separately. Hashing at the end has to stay in
 * step with the fields that equality compares.
 */
#include "core/image/FrameMetadata.hpp"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

#include <exiv2/exiv2.hpp>

#include "core/image/DwarfCalibrationLibrary.hpp"
#include "core/image/FITSFrameReader.hpp"
#include "core/image/FITSText.hpp"
#include "core/util/IsoDate.hpp"

namespace velnor {

namespace fs = std::filesystem;
using namespace std::chrono;

const FrameMetadata FrameMetadata::empty{};

// The parameters take `axes` before `cameraModel`, but members are initialised in declaration
// order, where `cameraModel` comes first. `pixelWidth`, `pixelHeight` and `axes` share one type,
// so swapped arguments compile without a complaint.
FrameMetadata::FrameMetadata(std::optional<std::string> imageType, std::optional<double> exposureSeconds,
                             std::optional<double> gain, bool gainIsISO, std::optional<double> temperatureC,
                             std::optional<std::string> filter, std::optional<std::int64_t> pixelWidth,
                             std::optional<std::int64_t> pixelHeight, std::optional<std::int64_t> axes,
                             std::optional<std::string> cameraModel, std::optional<Time> captureTime,
                             std::optional<FixedTimeZone> captureTimeZone, std::optional<double> focalLengthMM,
                             std::optional<ObservingSite> site)
    : imageType(std::move(imageType)),
      exposureSeconds(exposureSeconds),
      gain(gain),
      gainIsISO(gainIsISO),
      temperatureC(temperatureC),
      filter(std::move(filter)),
      pixelWidth(pixelWidth),
      pixelHeight(pixelHeight),
      cameraModel(std::move(cameraModel)),
      axes(axes),
      captureTime(captureTime),
      captureTimeZone(captureTimeZone),
      focalLengthMM(focalLengthMM),
      site(site) {}

namespace {

// MARK: Text helpers

std::string lowercased(std::string_view text) {
    std::string out(text);
    // The character goes through `unsigned char` because `std::tolower` is undefined for negative
    // values, which bytes above 127 would be where `char` is signed.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Exactly `count` decimal digits at `at`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // Advanced only once all the digits have passed, so a failed call leaves `at` where it was.
    at += count;
    return value;
}

bool literal(std::string_view text, std::size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

// A civil date and time with no zone attached. Fields filled by `digits` cannot be negative, which
// is why `asUTC` checks the time of day only against its upper limits.
struct WallClock {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t microseconds = 0;
};

// The wall-clock time as if it were UTC; nothing for an impossible date or time.
std::optional<FrameMetadata::Time> asUTC(const WallClock& clock) {
    const year_month_day date{year{clock.year}, month{static_cast<unsigned>(clock.month)},
                              day{static_cast<unsigned>(clock.day)}};
    // `date.ok()` turns down month 13 or 30 February. A leap second written as :60 is turned down
    // as well.
    if (!date.ok() || clock.hour > 23 || clock.minute > 59 || clock.second > 59) return std::nullopt;
    return FrameMetadata::Time(sys_days(date)) + hours(clock.hour) + minutes(clock.minute) + seconds(clock.second) +
           microseconds(clock.microseconds);
}

// The computer's zone offset for a local wall-clock time (through TZ).
std::optional<std::int64_t> localOffset(const WallClock& clock) {
    struct tm local {};
    // `struct tm` counts years from 1900 and months from 0.
    local.tm_year = clock.year - 1900;
    local.tm_mon = clock.month - 1;
    local.tm_mday = clock.day;
    local.tm_hour = clock.hour;
    local.tm_min = clock.minute;
    local.tm_sec = clock.second;
    // A negative value makes `mktime` work out for itself whether daylight saving applies on that
    // date; 0 would have the time read as standard time, an hour off in summer.
    local.tm_isdst = -1;
    const time_t moment = ::mktime(&local);
    // Converting the instant back yields the offset in force at that moment, not today's. In a
    // zone with daylight saving, a July picture and a January picture therefore get different
    // offsets.
    struct tm back {};
    if (!::localtime_r(&moment, &back)) return std::nullopt;
    return static_cast<std::int64_t>(back.tm_gmtoff);
}

// Tries the keywords in the order given and returns the first value that parses. A card with
// unusable text does not end the search: with EXPTIME "n/a" and EXPOSURE "120" the result is 120.
std::optional<double> number(const FITSCards& cards, std::initializer_list<const char*> keywords) {
    for (const char* keyword : keywords) {
        const auto it = cards.find(keyword);
        if (it == cards.end()) continue;
        if (const auto value = FITSText::parseNumber(it->second)) return value;
    }
    return std::nullopt;
}

std::optional<std::int64_t> integer(const FITSCards& cards, const char* keyword) {
    const auto it = cards.find(keyword);
    if (it == cards.end()) return std::nullopt;
    return FITSText::parseInteger(it->second);
}

// MARK: Image properties through Exiv2

void prepareExiv2() {
    // Exiv2's XMP set-up is not thread-safe, so it has to run exactly once even when several
    // threads read files together. The log level is global to the process, so muting it affects
    // other users of Exiv2 too.
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::XmpParser::initialize();
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    });
}

// The pointer refers to a value inside `exif`, so it must not outlive that container. Building an
// `ExifKey` throws for a name Exiv2 does not know; that counts as a missing property here.
const Exiv2::Value* exifValue(const Exiv2::ExifData& exif, const char* key) {
    try {
        const auto it = exif.findKey(Exiv2::ExifKey(key));
        if (it == exif.end()) return nullptr;
        return &it->value();
    } catch (...) {
        return nullptr;
    }
}

bool isNumeric(Exiv2::TypeId type) {
    switch (type) {
        case Exiv2::unsignedByte: case Exiv2::unsignedShort: case Exiv2::unsignedLong:
        case Exiv2::unsignedRational: case Exiv2::signedByte: case Exiv2::signedShort:
        case Exiv2::signedLong: case Exiv2::signedRational: case Exiv2::tiffFloat:
        case Exiv2::tiffDouble: case Exiv2::tiffIfd:
            return true;
        default:
            return false;
    }
}

std::optional<double> exifNumber(const Exiv2::ExifData& exif, const char* key, long index = 0) {
    const Exiv2::Value* value = exifValue(exif, key);
    // The type is checked before converting so that text or opaque bytes are not read as numbers,
    // and the count so that `index` stays within the stored values.
    if (!value || !isNumeric(value->typeId()) || value->count() <= index) return std::nullopt;
    const auto rational = value->typeId() == Exiv2::unsignedRational || value->typeId() == Exiv2::signedRational;
    double result;
    // Rationals are divided here in double precision, because `toFloat` gives only single
    // precision. An exposure stored as 1/60 becomes 0.016666… to double accuracy, and a zero
    // denominator gives nothing.
    if (rational) {
        const Exiv2::Rational r = value->toRational(index);
        if (r.second == 0) return std::nullopt;
        result = static_cast<double>(r.first) / static_cast<double>(r.second);
    } else {
        result = static_cast<double>(value->toFloat(index));
    }
    if (!std::isfinite(result)) return std::nullopt;
    return result;
}

std::optional<std::string> exifText(const Exiv2::ExifData& exif, const char* key) {
    const Exiv2::Value* value = exifValue(exif, key);
    if (!value || (value->typeId() != Exiv2::asciiString && value->typeId() != Exiv2::string)) return std::nullopt;
    // Trailing NUL characters are stripped next, since `captureDateFromEXIF` insists that the text
    // ends right after the seconds.
    std::string text = value->toString();
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

// Degrees from the degrees, minutes and seconds that EXIF stores.
std::optional<double> exifDegrees(const Exiv2::ExifData& exif, const char* key) {
    const auto degrees = exifNumber(exif, key, 0);
    if (!degrees) return std::nullopt;
    // Only the degrees are required; missing minutes or seconds count as 0. For example 48, 30, 36
    // gives 48 + 0.5 + 0.01 = 48.51. The hemisphere is not applied here: `fromEXIF` hands over the
    // reference letters separately.
    return *degrees + exifNumber(exif, key, 1).value_or(0) / 60.0 + exifNumber(exif, key, 2).value_or(0) / 3600.0;
}

// The first "dddddddd-dddddd" anywhere in the name, as its 14 digits.
std::optional<std::string> wallClockInName(std::string_view name) {
    // Does no bounds check of its own; the loop below keeps all 15 characters of the pattern
    // inside the name.
    auto digitsAt = [&](std::size_t from, std::size_t count) {
        for (std::size_t i = from; i < from + count; ++i)
            if (name[i] < '0' || name[i] > '9') return false;
        return true;
    };
    // "Light_20240501-221530_5s.fits" gives "20240501221530". The characters around the match are
    // not examined, so a longer run of digits can contain one.
    for (std::size_t i = 0; i + 15 <= name.size(); ++i) {
        if (digitsAt(i, 8) && name[i + 8] == '-' && digitsAt(i + 9, 6))
            return std::string(name.substr(i, 8)) + std::string(name.substr(i + 9, 6));
    }
    return std::nullopt;
}

}  // namespace

// MARK: - Reading

FrameMetadata FrameMetadata::read(const fs::path& url) {
    // This test has to come first, since the checks and readers after it expect a regular file.
    if (!FITSFrameReader::isRegularFile(url)) return empty;
    if (!FITSFrameReader::isFITSRegularFile(url)) return fromEXIF(url);
    FITSCards cards;
    try {
        cards = FITSFrameReader::headerOfRegularFile(url);
    } catch (const std::exception&) {
        return empty;
    }
    const std::string name = url.filename().string();
    // The cards are read first, so they win over the file name, which only fills gaps.
    // `zonedByFileName` needs the capture time that `from` takes from DATE-OBS.
    return from(cards).filledFromLibraryName(name).zonedByFileName(name);
}

FrameMetadata FrameMetadata::from(const FITSCards& cards) {
    FrameMetadata metadata;
    if (const auto it = cards.find("DATE-OBS"); it != cards.end()) metadata.captureTime = captureDateFromFITS(it->second);
    if (const auto it = cards.find("IMAGETYP"); it != cards.end()) metadata.imageType = normalizedImageType(it->second);
    metadata.exposureSeconds = number(cards, {"EXPTIME", "EXPOSURE"});
    metadata.gain = number(cards, {"GAIN", "ISOSPEED", "ISO"});
    // Stays false even when the number came from an ISOSPEED or ISO card, as the flag marks EXIF
    // values only.
    metadata.gainIsISO = false;
    metadata.temperatureC = number(cards, {"CCD-TEMP", "DET-TEMP", "CCDTEMP"});
    if (const auto it = cards.find("FILTER"); it != cards.end()) metadata.filter = it->second;
    metadata.pixelWidth = integer(cards, "NAXIS1");
    metadata.pixelHeight = integer(cards, "NAXIS2");
    metadata.axes = integer(cards, "NAXIS");
    metadata.cameraModel = cameraModelFromCards(cards);
    // A zone is set only along with a time. UTC is the starting assumption, which
    // `zonedByFileName` may replace.
    if (metadata.captureTime) metadata.captureTimeZone = FixedTimeZone::utc();
    metadata.focalLengthMM = number(cards, {"FOCALLEN"});
    metadata.site = ObservingSite::fromFITSCards(cards);
    return metadata;
}

// INSTRUME leads, with CAMERA appended after a space when both exist. CREATOR is used only without
// INSTRUME, and CAMERA alone gives nothing.
std::optional<std::string> FrameMetadata::cameraModelFromCards(const FITSCards& cards) {
    if (const auto instrument = cards.find("INSTRUME"); instrument != cards.end()) {
        if (const auto camera = cards.find("CAMERA"); camera != cards.end())
            return instrument->second + " " + camera->second;
        return instrument->second;
    }
    if (const auto creator = cards.find("CREATOR"); creator != cards.end()) return creator->second;
    return std::nullopt;
}

FrameMetadata FrameMetadata::filledFromLibraryName(std::string_view fileName) const {
    const auto name = DwarfCalibrationLibrary::darkName(fileName);
    if (!name) return *this;
    FrameMetadata filled = *this;
    // Each value is filled only when absent, so a header card is never overwritten by the name.
    if (!filled.exposureSeconds) filled.exposureSeconds = name->exposureSeconds;
    if (!filled.gain) filled.gain = static_cast<double>(name->gain);
    if (!filled.temperatureC) filled.temperatureC = name->temperatureC;
    return filled;
}

FrameMetadata FrameMetadata::zonedByFileName(std::string_view fileName) const {
    if (!captureTime) return *this;
    const auto found = wallClockInName(fileName);
    if (!found) return *this;
    const std::string& stamp = *found;
    std::size_t at = 0;
    WallClock clock;
    // These dereferences cannot hit an empty optional: `wallClockInName` returns exactly 14
    // digits, and the calls consume 4 + 2 + 2 + 2 + 2 + 2 of them.
    clock.year = *digits(stamp, at, 4);
    clock.month = *digits(stamp, at, 2);
    clock.day = *digits(stamp, at, 2);
    clock.hour = *digits(stamp, at, 2);
    clock.minute = *digits(stamp, at, 2);
    clock.second = *digits(stamp, at, 2);
    const auto wall = asUTC(clock);
    if (!wall) return *this;
    const double difference = duration<double>(*wall - *captureTime).count();
    // Rounding to quarter hours absorbs the small gap between the stamp in the name and the
    // recorded time. With 22:15:30 in the name and 20:15:12 UTC in the header, the difference is
    // 7218 s; 7218 / 900 = 8.02 rounds to 8, giving 7200 s, or UTC+2.
    const double offset = std::round(difference / 900.0) * 900.0;
    // Beyond 14 hours either way, the stamp cannot be the same moment in local time, so the
    // existing zone stays. `captureTime` itself is not changed in any case.
    if (!(std::fabs(offset) <= 50400.0)) return *this;
    FrameMetadata zoned = *this;
    zoned.captureTimeZone = FixedTimeZone{static_cast<std::int32_t>(offset)};
    return zoned;
}

std::optional<FrameMetadata::Time> FrameMetadata::captureDateFromFITS(std::string_view text) {
    // With and without fractional seconds; a text without a zone is UTC.
    if (const auto time = IsoDate::parse(text)) return time;
    // Cameras and capture programs often write the offset as "-0700": the
    // same instant as "-07:00".
    constexpr std::size_t secondsEnd = 19;  // "YYYY-MM-DDTHH:MM:SS"
    // The minimum of 24 characters is a full date-time plus "-0700". It keeps the hyphens of a
    // short date from being taken for an offset sign.
    if (text.size() >= secondsEnd + 5) {
        const std::size_t sign = text.size() - 5;
        const auto isDigit = [&](std::size_t at) { return text[at] >= '0' && text[at] <= '9'; };
        if ((text[sign] == '+' || text[sign] == '-') && isDigit(sign + 1) && isDigit(sign + 2) && isDigit(sign + 3) &&
            isDigit(sign + 4)) {
            std::string colon(text);
            // The colon goes after the sign and two hour digits: in "2024-05-01T20:15:30-0700" the
            // sign is at 19, so it is inserted at 22.
            colon.insert(sign + 3, 1, ':');
            return IsoDate::parse(colon);
        }
    }
    return IsoDate::parse(std::string(text) + "Z");
}

std::optional<FrameMetadata::ZonedTime> FrameMetadata::captureDateFromEXIF(std::string_view date,
                                                                           std::optional<std::string_view> offset) {
    std::optional<FixedTimeZone> zone;
    // An unreadable offset leaves `zone` empty, so it is handled just like a missing one.
    if (offset) zone = timeZone(*offset);

    std::size_t at = 0;
    WallClock clock;
    const auto y = digits(date, at, 4);
    if (!y || !literal(date, at, ':')) return std::nullopt;
    const auto mo = digits(date, at, 2);
    if (!mo || !literal(date, at, ':')) return std::nullopt;
    const auto d = digits(date, at, 2);
    if (!d || !literal(date, at, ' ')) return std::nullopt;
    const auto h = digits(date, at, 2);
    if (!h || !literal(date, at, ':')) return std::nullopt;
    const auto mi = digits(date, at, 2);
    if (!mi || !literal(date, at, ':')) return std::nullopt;
    const auto s = digits(date, at, 2);
    // Nothing may follow the seconds, so fractions or a zone suffix make the whole date
    // unreadable.
    if (!s || at != date.size()) return std::nullopt;
    clock = {*y, *mo, *d, *h, *mi, *s, 0};
    const auto wall = asUTC(clock);
    if (!wall) return std::nullopt;

    std::int64_t secondsEast = 0;
    if (zone) {
        secondsEast = zone->secondsFromGMT;
    } else {
        // The computer's offset serves only to compute the instant. `zone` stays empty, so callers
        // can tell an assumed zone from a recorded one.
        const auto local = localOffset(clock);
        if (!local) return std::nullopt;
        secondsEast = *local;
    }
    // East is positive, so the offset is subtracted: 22:15:30 at +02:00 is 20:15:30 UTC.
    return ZonedTime{*wall - seconds(secondsEast), zone};
}

std::optional<FixedTimeZone> FrameMetadata::timeZone(std::string_view offset) {
    if (offset.empty() || (offset.front() != '+' && offset.front() != '-')) return std::nullopt;
    const bool negative = offset.front() == '-';
    std::vector<std::string_view> parts;
    std::string_view rest = offset.substr(1);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view part = rest.substr(0, colon);
        // Empty parts are dropped, so "+05::30" reads like "+05:30". "+0530" has only one part and
        // is refused below.
        if (!part.empty()) parts.push_back(part);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (parts.size() != 2) return std::nullopt;
    const auto hours = FITSText::parseInteger(parts[0]);
    const auto minutes = FITSText::parseInteger(parts[1]);
    if (!hours || !minutes) return std::nullopt;
    // A fixed zone lies within 18 hours of UTC; larger offsets name no zone.
    constexpr std::int64_t limit = 18 * 3600;
    // Bounding each part before the multiplication keeps the arithmetic far from overflow. The
    // total still needs its own check: "+18:30" passes here, but its 66600 s exceed the limit of
    // 64800.
    if (std::llabs(*hours) > 18 || std::llabs(*minutes) > 18 * 60) return std::nullopt;
    std::int64_t seconds = (*hours * 60 + *minutes) * 60;
    // The sign applies to hours and minutes together: "-03:30" is -12600 s, not -3 h plus 30 min.
    if (negative) seconds = -seconds;
    if (std::llabs(seconds) > limit) return std::nullopt;
    return FixedTimeZone{static_cast<std::int32_t>(seconds)};
}

std::optional<std::string> FrameMetadata::normalizedImageType(std::string_view text) {
    const std::string lower = lowercased(text);
    // Dark is tested before flat so that "Dark Flat", which names both, gives nothing instead of
    // being filed under either kind.
    if (contains(lower, "dark")) {
        if (contains(lower, "flat")) return std::nullopt;
        return "dark";
    }
    if (contains(lower, "flat")) return "flat";
    if (contains(lower, "bias") || contains(lower, "offset")) return "bias";
    if (contains(lower, "light") || contains(lower, "object") || contains(lower, "science")) return "light";
    return std::nullopt;
}

FrameMetadata FrameMetadata::fromEXIF(const fs::path& url) {
    prepareExiv2();
    FrameMetadata metadata;
    try {
        // An absolute path and no remote access: a file name never turns into a URL.
        std::error_code error;
        const fs::path absolute = fs::absolute(url, error);
        if (error) return empty;
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(absolute.string(), false);
        if (!image.get()) return empty;
        // Has to run before the EXIF data and pixel size are used, as opening the image does not
        // load them. `exif` refers into `image`, which must stay alive until the last lookup.
        image->readMetadata();
        const Exiv2::ExifData& exif = image->exifData();

        if (const auto iso = exifNumber(exif, "Exif.Photo.ISOSpeedRatings")) {
            metadata.gain = *iso;
            metadata.gainIsISO = true;
        }
        if (const auto date = exifText(exif, "Exif.Photo.DateTimeOriginal")) {
            const auto offset = exifText(exif, "Exif.Photo.OffsetTimeOriginal");
            std::optional<std::string_view> offsetView;
            // The view points into `offset`, so that string has to outlive the call below.
            if (offset) offsetView = *offset;
            if (const auto zoned = captureDateFromEXIF(*date, offsetView)) {
                metadata.captureTime = zoned->time;
                metadata.captureTimeZone = zoned->zone;
            }
        }
        metadata.exposureSeconds = exifNumber(exif, "Exif.Photo.ExposureTime");
        metadata.focalLengthMM = exifNumber(exif, "Exif.Photo.FocalLength");

        std::int64_t width = image->pixelWidth(), height = image->pixelHeight();
        // The EXIF dimensions are a fallback for when Exiv2 reports no usable size. Both sides are
        // replaced together, so a width from one source is never paired with a height from the
        // other.
        if (width <= 0 || height <= 0) {
            width = static_cast<std::int64_t>(exifNumber(exif, "Exif.Photo.PixelXDimension").value_or(0));
            height = static_cast<std::int64_t>(exifNumber(exif, "Exif.Photo.PixelYDimension").value_or(0));
        }
        if (width > 0 && height > 0) {
            metadata.pixelWidth = width;
            metadata.pixelHeight = height;
        }
        metadata.cameraModel = exifText(exif, "Exif.Image.Model");

        ObservingSite::GPSProperties gps;
        gps.latitude = exifDegrees(exif, "Exif.GPSInfo.GPSLatitude");
        gps.longitude = exifDegrees(exif, "Exif.GPSInfo.GPSLongitude");
        gps.latitudeRef = exifText(exif, "Exif.GPSInfo.GPSLatitudeRef");
        gps.longitudeRef = exifText(exif, "Exif.GPSInfo.GPSLongitudeRef");
        if (gps.latitude || gps.longitude || gps.latitudeRef || gps.longitudeRef)
            metadata.site = ObservingSite::fromGPS(gps);
    } catch (...) {
        // Anything thrown on the way, such as by Exiv2 for an unsupported format, discards the
        // fields already filled: the result is complete or `empty`, not cut off halfway.
        return empty;
    }
    return metadata;
}

}  // namespace velnor

// Has to use only fields that equality compares, or equal values could hash differently. A new
// field should be added here too, to keep values that differ only in it apart.
std::size_t std::hash<velnor::FrameMetadata>::operator()(const velnor::FrameMetadata& m) const noexcept {
    std::size_t h = 0;
    auto mix = [&](std::size_t value) { h ^= value + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    auto mixOptional = [&](const auto& optional) {
        using T = typename std::decay_t<decltype(optional)>::value_type;
        // Presence is mixed in separately, so an absent number and a present 0 feed different
        // input to the hash.
        mix(optional.has_value());
        if (optional) mix(std::hash<T>{}(*optional));
    };
    mixOptional(m.imageType);
    mixOptional(m.exposureSeconds);
    mixOptional(m.gain);
    mix(m.gainIsISO);
    mixOptional(m.temperatureC);
    mixOptional(m.filter);
    mixOptional(m.pixelWidth);
    mixOptional(m.pixelHeight);
    mixOptional(m.cameraModel);
    mixOptional(m.axes);
    mix(m.captureTime.has_value());
    // Hashed through its microsecond count, because C++20 has no `std::hash` for time points and
    // `mixOptional` needs one.
    if (m.captureTime) mix(std::hash<std::int64_t>{}(m.captureTime->time_since_epoch().count()));
    mixOptional(m.captureTimeZone);
    mixOptional(m.focalLengthMM);
    mixOptional(m.site);
    return h;
}
