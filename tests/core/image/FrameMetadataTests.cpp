/*
 * Pins how FrameMetadata turns FITS cards, EXIF tags and file names into one record, where a value
 * that is absent or cannot be parsed ends up as an empty optional. The early tests feed the
 * parsing functions and FrameMetadata::from directly with small tables of inputs. The later ones
 * write real files into a TempDir and go through FrameMetadata::read, which combines the header or
 * EXIF data with what the file name says. Expected instants are built by utc, header texts come
 * from fixtureText and photos from writeJPEG. The EXIF date test changes the process-wide TZ
 * variable for a moment, so it must put it back before anything can leave the test.
 */
#include "core/image/FrameMetadata.hpp"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <exiv2/exiv2.hpp>

#include "tests/core/stacking/CalibrationFrames.hpp"
#include "tests/support/BuiltPaths.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::FitsHeader;
using test::TempDir;
using Time = FrameMetadata::Time;

// Adds the clock fields to midnight UTC as plain durations, with no range check. A day past the
// month's end rolls forward instead of failing, so expected values must be real dates. The last
// argument is in microseconds: 250000 stands for .250 s.
Time utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
    return Time(sys_days(year{y} / mo / d)) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

// Stream-buffer iterators keep spaces and line breaks, which a formatted read would drop. A
// fixture that cannot be opened gives an empty string, so the failure shows up only in the
// caller's expectations.
std::string fixtureText(const char* name) {
    std::ifstream in(std::string(velnor::test::sourceDir()) + "/tests/fixtures/real/capture-software-headers/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(FrameMetadataTest, ImageTypes) {
    // Matching ignores case and accepts synonyms. A text naming both dark and flat, in either
    // order, gets no kind, so it is taken neither for a dark nor for a flat.
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases{
        {"Light Frame", "light"}, {"LIGHT", "light"},   {"Object", "light"},      {"science", "light"},
        {"Dark Frame", "dark"},   {"Flat Field", "flat"}, {"Bias Frame", "bias"}, {"Offset", "bias"},
        {"Dark Flat", std::nullopt}, {"flat dark", std::nullopt}, {"Master", std::nullopt}};
    for (const auto& [text, kind] : cases) EXPECT_EQ(FrameMetadata::normalizedImageType(text), kind) << text;
}

TEST(FrameMetadataTest, CardFallbacks) {
    struct Case {
        const char* name;
        FITSCards cards;
        std::optional<double> exposure, gain, temperature;
        std::optional<std::string> camera;
    };
    // An unreadable card does not end the search: EXPTIME "long" is passed over and EXPOSURE gives
    // 120. When two cards are readable the preferred one wins, so GAIN 120 beats ISOSPEED 400, and
    // DET-TEMP -9.5 beats CCDTEMP 3. CREATOR names the camera only when INSTRUME and CAMERA are
    // missing.
    const std::vector<Case> cases{
        {"unreadableThenExposure", {{"EXPTIME", "long"}, {"EXPOSURE", "120"}}, 120.0, std::nullopt, std::nullopt, std::nullopt},
        {"nothing", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"isoCard", {{"ISO", "800"}}, std::nullopt, 800.0, std::nullopt, std::nullopt},
        {"gainFirst", {{"GAIN", "120"}, {"ISOSPEED", "400"}}, std::nullopt, 120.0, std::nullopt, std::nullopt},
        {"temperatures", {{"CCD-TEMP", "x"}, {"DET-TEMP", "-9.5"}, {"CCDTEMP", "3"}}, std::nullopt, std::nullopt, -9.5, std::nullopt},
        {"instrumentAndCamera", {{"INSTRUME", "CamA"}, {"CAMERA", "Main"}, {"CREATOR", "Tool"}}, std::nullopt, std::nullopt, std::nullopt, "CamA Main"},
        {"instrumentAlone", {{"INSTRUME", "CamA"}}, std::nullopt, std::nullopt, std::nullopt, "CamA"},
        {"creatorAlone", {{"CREATOR", "Tool 1.0"}}, std::nullopt, std::nullopt, std::nullopt, "Tool 1.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FrameMetadata m = FrameMetadata::from(c.cards);
        EXPECT_EQ(m.exposureSeconds, c.exposure);
        EXPECT_EQ(m.gain, c.gain);
        // Holds for the ISO card too: a gain taken from FITS cards is not flagged as ISO, unlike
        // one taken from EXIF.
        EXPECT_FALSE(m.gainIsISO);
        EXPECT_EQ(m.temperatureC, c.temperature);
        EXPECT_EQ(m.cameraModel, c.camera);
    }
    // Three axes mark a cube as not an image, yet its width and height are still filled from
    // NAXIS1 and NAXIS2.
    const FrameMetadata cube = FrameMetadata::from({{"NAXIS", "3"}, {"NAXIS1", "10"}, {"NAXIS2", "20"}});
    EXPECT_TRUE(cube.isNotAnImage());
    EXPECT_EQ(cube.pixelWidth, 10);
    EXPECT_EQ(cube.pixelHeight, 20);
    // An unknown axis count is not evidence against a file, so a record without NAXIS still counts
    // as a possible image.
    EXPECT_FALSE(FrameMetadata::empty.isNotAnImage());
    EXPECT_FALSE(FrameMetadata::from({{"NAXIS", "2"}}).isNotAnImage());
}

TEST(FrameMetadataTest, FITSCaptureDates) {
    // A time without a suffix is taken as UTC, and an offset is subtracted to reach UTC:
    // 23:43:45+0130 gives 22:13:45. Fractions may run past six digits, so .0968820 becomes 96882
    // microseconds. Offsets need two digits each for hours and minutes, with hours below 24 and
    // minutes below 60, and nothing may stand between them and the seconds.
    const std::vector<std::pair<const char*, std::optional<Time>>> cases{
        {"2024-03-01T22:13:45.250", utc(2024, 3, 1, 22, 13, 45, 250000)},
        {"2024-03-01T22:13:45", utc(2024, 3, 1, 22, 13, 45)},
        {"2024-03-01T22:13:45Z", utc(2024, 3, 1, 22, 13, 45)},
        {"2024-03-01T23:13:45+01:00", utc(2024, 3, 1, 22, 13, 45)},
        {"2020-05-30T00:22:49.0968820", utc(2020, 5, 30, 0, 22, 49, 96882)},
        // An offset with or without its colon is the same instant.
        {"2017-12-19T18:33:43.317-07:00", utc(2017, 12, 20, 1, 33, 43, 317000)},
        {"2017-12-19T18:33:43.317-0700", utc(2017, 12, 20, 1, 33, 43, 317000)},
        {"2017-12-19T18:33:43-0700", utc(2017, 12, 20, 1, 33, 43)},
        {"2024-03-01T23:43:45+0130", utc(2024, 3, 1, 22, 13, 45)},
        {"2024-03-01T22:13:45+0000", utc(2024, 3, 1, 22, 13, 45)},
        {"2024-03-01T22:13:45+2400", std::nullopt},
        {"2024-03-01T22:13:45+0160", std::nullopt},
        {"2024-03-01T22:13:45+07", std::nullopt},
        {"2024-03-01T22:13:45-070", std::nullopt},
        {"2024-03-01T22:13:45-07000", std::nullopt},
        {"2024-03-01T22:13:45 -0700", std::nullopt},
        {"2024-03-01T22:13:45Z-0700", std::nullopt},
        {"2024-03-01", std::nullopt},
        {"2024-02-30T10:00:00", std::nullopt},
        {"04/07/18", std::nullopt},
    };
    for (const auto& [text, time] : cases) EXPECT_EQ(FrameMetadata::captureDateFromFITS(text), time) << text;
    // The zone is set only together with a capture time. A date without a clock time yields
    // neither, so no zone is left without an instant to apply to.
    const FrameMetadata dated = FrameMetadata::from({{"DATE-OBS", "2024-03-01T22:13:45"}});
    EXPECT_EQ(dated.captureTimeZone, FixedTimeZone::utc());
    const FrameMetadata dateOnly = FrameMetadata::from({{"DATE-OBS", "2024-03-01"}});
    EXPECT_FALSE(dateOnly.captureTime);
    EXPECT_FALSE(dateOnly.captureTimeZone);
}

TEST(FrameMetadataTest, ZoneFromTheFileName) {
    const FrameMetadata m = FrameMetadata::from({{"DATE-OBS", "2024-03-01T20:13:45"}});
    // The offset is the local stamp in the name minus the header's 20:13:45 UTC, rounded to the
    // nearest quarter hour. 21:36:00 is 82 min 15 s later, which lies 7 min 15 s above 75 minutes
    // and 7 min 45 s below 90, hence 4500 seconds. 19:58:45 is 15 minutes earlier, hence -900. A
    // stamp that cannot be used leaves the zone at UTC.
    const std::vector<std::pair<const char*, std::int32_t>> cases{
        {"Light_20240301-221345_0001.fits", 7200},
        {"Light_20240301-221700.fits", 7200},    // +2 h 3 min 15 s rounds to the quarter hour
        {"Light_20240301-213600.fits", 4500},    // +1 h 22 min 15 s → 1 h 15 min
        {"Light_20240302-111345.fits", 0},       // 15 hours away: stays UTC
        {"Light_20240301-195845.fits", -900},
        {"Light_20241301-221345.fits", 0},       // no such month
        {"Light_2024030-221345.fits", 0},
    };
    for (const auto& [name, offset] : cases)
        EXPECT_EQ(m.zonedByFileName(name).captureTimeZone, FixedTimeZone{offset}) << name;
    // Without a capture time there is nothing to compare the stamp with, so the zone stays empty.
    EXPECT_FALSE(FrameMetadata::empty.zonedByFileName("Light_20240301-221345.fits").captureTimeZone);
}

TEST(FrameMetadataTest, LibraryDarkNamesFillMissingValues) {
    const FrameMetadata bare = FrameMetadata::from({});
    const FrameMetadata filled = bare.filledFromLibraryName("dark_exp_30_gain_80_bin_1_-10C_stack_20.fits");
    EXPECT_EQ(filled.exposureSeconds, 30.0);
    EXPECT_EQ(filled.gain, 80.0);
    EXPECT_EQ(filled.temperatureC, -10.0);
    // A value from the cards outranks the name: EXPTIME 60 is kept over the 30 in the file name.
    const FrameMetadata carded = FrameMetadata::from({{"EXPTIME", "60"}});
    EXPECT_EQ(carded.filledFromLibraryName("dark_exp_30_gain_80_bin_1_-10C_stack_20.fits").exposureSeconds, 60.0);
    // A name that does not follow the library pattern changes nothing.
    EXPECT_EQ(bare.filledFromLibraryName("light_0001.fits"), bare);
}

TEST(FrameMetadataTest, OffsetsAndEXIFDates) {
    // EXIF offsets need the colon that FITS dates may omit, while the hour may have a single
    // digit. The sign covers the minutes as well: -05:30 is -(5 * 3600 + 30 * 60) = -19800.
    const std::vector<std::pair<const char*, std::optional<std::int32_t>>> offsets{
        {"+01:00", 3600}, {"+1:00", 3600}, {"-05:30", -19800}, {"0100", std::nullopt},
        {"+0100", std::nullopt}, {"+01:00:00", std::nullopt}, {"+01::30", 5400}, {"+99:00", std::nullopt}};
    for (const auto& [text, seconds] : offsets) {
        const auto zone = FrameMetadata::timeZone(text);
        EXPECT_EQ(zone ? std::optional<std::int32_t>(zone->secondsFromGMT) : std::nullopt, seconds) << text;
    }
    // The stamp is local time, so the offset is subtracted: 22:13:45 at +01:00 is 21:13:45 UTC.
    const auto withOffset = FrameMetadata::captureDateFromEXIF("2024:03:01 22:13:45", std::string_view("+01:00"));
    ASSERT_TRUE(withOffset);
    EXPECT_EQ(withOffset->time, utc(2024, 3, 1, 21, 13, 45));
    EXPECT_EQ(withOffset->zone, FixedTimeZone{3600});

    const char* saved = std::getenv("TZ");
    // Copied because setenv may invalidate the text getenv returned. After that, saved serves only
    // to tell whether TZ was set at all.
    const std::string previous = saved ? saved : "";
    ::setenv("TZ", "XYZ-3", 1);  // three hours east of UTC
    ::tzset();
    // Both conversions run before TZ is restored, and their results are checked only afterwards. A
    // failing ASSERT leaves the test at once and would otherwise leak the changed zone into later
    // tests.
    const auto local = FrameMetadata::captureDateFromEXIF("2024:03:01 22:13:45", std::nullopt);
    const auto unreadable = FrameMetadata::captureDateFromEXIF("2024:03:01 22:13:45", std::string_view("0100"));
    // A variable that was unset is removed again, because an empty TZ does not mean the same as
    // none.
    if (saved)
        ::setenv("TZ", previous.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    ASSERT_TRUE(local);
    // With no offset the system zone applies: 22:13:45 minus three hours is 19:13:45 UTC. The zone
    // field stays empty because the photo itself did not state one.
    EXPECT_EQ(local->time, utc(2024, 3, 1, 19, 13, 45));
    EXPECT_FALSE(local->zone);
    // An offset that cannot be read is treated like a missing one; the date is not thrown away.
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->time, utc(2024, 3, 1, 19, 13, 45));
    EXPECT_FALSE(unreadable->zone);
    EXPECT_FALSE(FrameMetadata::captureDateFromEXIF("2024-03-01 22:13:45", std::nullopt));
}

TEST(FrameMetadataTest, RealCaptureHeaders) {
    TempDir dir;
    // The second argument matters because read also takes values from the file name. The default
    // name holds neither a time stamp nor library values, so those results rest on the header
    // alone.
    auto read = [&](const char* fixture, const char* as = "frame.fits") {
        return FrameMetadata::read(test::writeHeaderText(dir / as, fixtureText(fixture)));
    };
    const FrameMetadata sgp = read("sgp_asi294mc_light.txt");
    EXPECT_EQ(sgp.imageType, "light");
    EXPECT_EQ(sgp.exposureSeconds, 30.0);
    EXPECT_EQ(sgp.gain, 120.0);
    EXPECT_EQ(sgp.temperatureC, -17.5);
    EXPECT_EQ(sgp.filter, "HaOIII");
    EXPECT_EQ(sgp.cameraModel, "ZWO ASI294MC Pro");
    EXPECT_EQ(sgp.captureTime, utc(2020, 5, 30, 0, 22, 49, 96882));
    EXPECT_EQ(sgp.captureTimeZone, FixedTimeZone::utc());
    EXPECT_EQ(sgp.focalLengthMM, 1480.0);
    EXPECT_FALSE(sgp.site);  // sexagesimal site cards are not read
    EXPECT_EQ(sgp.pixelWidth, 4144);
    EXPECT_EQ(sgp.axes, 2);

    const FrameMetadata cube = read("seestar_s50_stacked_rgb_cube.txt");
    EXPECT_TRUE(cube.isNotAnImage());
    EXPECT_EQ(cube.site, ObservingSite(51.0367, 3.69361));
    EXPECT_EQ(cube.temperatureC, 21.875);
    EXPECT_EQ(cube.cameraModel, "Seestar S50");

    const FrameMetadata quoted = read("pixinsight_masterlight_string_valued_cards.txt");
    EXPECT_EQ(quoted.exposureSeconds, 120.0);
    EXPECT_EQ(quoted.imageType, "light");
    EXPECT_EQ(quoted.focalLengthMM, 769.37892);
    EXPECT_FALSE(quoted.isNotAnImage());

    const FrameMetadata maxim = read("maximdl_apogee_itelescope_calibrated.txt");
    EXPECT_EQ(maxim.exposureSeconds, 300.0);
    EXPECT_EQ(maxim.filter, "SII");
    EXPECT_EQ(maxim.captureTime, utc(2018, 7, 4, 14, 3, 3));

    // The telescope writes "EXP": the exposure comes only from a library name.
    const FrameMetadata sub = read("dwarf2_tele_sub_bin2.txt");
    EXPECT_FALSE(sub.exposureSeconds);
    EXPECT_EQ(sub.gain, 110.0);
    // The same header under a library name: the missing exposure is filled with 15, while the
    // header's gain of 110 stands against the 80 in the name.
    const FrameMetadata named = read("dwarf2_tele_sub_bin2.txt", "dark_exp_15_gain_80_bin_2_-10C_stack_20.fits");
    EXPECT_EQ(named.exposureSeconds, 15.0);
    EXPECT_EQ(named.gain, 110.0);
    EXPECT_EQ(named.temperatureC, -10.0);
    EXPECT_EQ(named.captureTimeZone, FixedTimeZone::utc());

    const FrameMetadata zoned = read("apt_asi294mc_light.txt", "Light_20180917-230446.fits");
    // The two hours come from comparing the stamp 23:04:46 in the name with the header's UTC time,
    // so read applies the file name step by itself.
    EXPECT_EQ(zoned.captureTimeZone, FixedTimeZone{7200});
    EXPECT_EQ(zoned.imageType, "light");
    EXPECT_EQ(zoned.focalLengthMM, 400.0);
}

// Writes a uniform grey RGB image without EXIF data. It must return void for ASSERT_NE to compile,
// and a failed assertion leaves only this helper, not the calling test.
void writeJPEG(const fs::path& path, int width, int height) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    // The error handler has to be in place before jpeg_create_compress, which already reports its
    // own errors through it.
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so the input format must be set first.
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    // One row of width * 3 samples serves for every scanline, since all rows are alike.
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * 3, 128);
    // jpeg_write_scanlines advances next_scanline, which is what ends the loop.
    while (info.next_scanline < info.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    // Finishing flushes the remaining compressed data to the file, so it must come before fclose.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::fclose(file);
}

TEST(FrameMetadataTest, ImagePropertiesOfAJPEG) {
    TempDir dir;
    const fs::path photo = dir / "IMG_0001.jpg";
    writeJPEG(photo, 16, 12);
    {
        auto image = Exiv2::ImageFactory::open(photo.string());
        image->readMetadata();
        Exiv2::ExifData& exif = image->exifData();
        // Exiv2 picks the stored type from the C++ type of an assigned number, so the cast makes
        // this a 16-bit value.
        exif["Exif.Photo.ISOSpeedRatings"] = std::uint16_t(800);
        exif["Exif.Photo.DateTimeOriginal"] = std::string("2024:03:01 22:13:45");
        exif["Exif.Photo.OffsetTimeOriginal"] = std::string("+01:00");
        exif["Exif.Photo.ExposureTime"] = Exiv2::Rational(1, 250);
        exif["Exif.Photo.FocalLength"] = Exiv2::Rational(135, 1);
        exif["Exif.Image.Model"] = std::string("Camera X");
        exif["Exif.GPSInfo.GPSLatitudeRef"] = std::string("S");
        exif["Exif.GPSInfo.GPSLongitudeRef"] = std::string("W");
        // GPS positions are stored as three unsigned rationals for degrees, minutes and seconds.
        // They cannot carry a sign, so the S and W references above supply it.
        Exiv2::URationalValue latitude, longitude;
        latitude.read("33/1 51/1 36/1");
        longitude.read("151/1 12/1 0/1");
        exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"), &latitude);
        exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLongitude"), &longitude);
        image->writeMetadata();
    }
    const FrameMetadata m = FrameMetadata::read(photo);
    EXPECT_EQ(m.gain, 800.0);
    // EXIF sensitivity lands in the same gain field as a camera's gain setting, and this flag
    // tells the two apart.
    EXPECT_TRUE(m.gainIsISO);
    EXPECT_EQ(m.captureTime, utc(2024, 3, 1, 21, 13, 45));
    EXPECT_EQ(m.captureTimeZone, FixedTimeZone{3600});
    EXPECT_DOUBLE_EQ(*m.exposureSeconds, 1.0 / 250.0);
    EXPECT_EQ(m.focalLengthMM, 135.0);
    EXPECT_EQ(m.pixelWidth, 16);
    EXPECT_EQ(m.pixelHeight, 12);
    EXPECT_EQ(m.cameraModel, "Camera X");
    ASSERT_TRUE(m.site);
    // 33 + 51/60 + 36/3600 = 33.86, negative because the reference is S. The longitude, 151 +
    // 12/60 = 151.2, is negative because of W.
    EXPECT_DOUBLE_EQ(m.site->latitude, -(33 + 51 / 60.0 + 36 / 3600.0));
    EXPECT_DOUBLE_EQ(m.site->longitude, -(151 + 12 / 60.0));
    // A photo has no axis count, and that alone does not make it fail as an image.
    EXPECT_FALSE(m.axes);
    EXPECT_FALSE(m.isNotAnImage());
    EXPECT_FALSE(m.imageType);

    // A text where a number is due counts as absent.
    {
        auto image = Exiv2::ImageFactory::open(photo.string());
        image->readMetadata();
        Exiv2::ExifData& exif = image->exifData();
        // ExifData::add does not check for duplicates, so the old rational goes first; otherwise
        // both entries would carry the same key. The key is present because the block above wrote
        // it.
        exif.erase(exif.findKey(Exiv2::ExifKey("Exif.Photo.ExposureTime")));
        // An explicit AsciiValue is needed, since assigning a plain string would let Exiv2 parse
        // it as the tag's usual rational type.
        Exiv2::AsciiValue text;
        text.read("1/250");
        exif.add(Exiv2::ExifKey("Exif.Photo.ExposureTime"), &text);
        image->writeMetadata();
    }
    EXPECT_FALSE(FrameMetadata::read(photo).exposureSeconds);

    const fs::path plain = dir / "plain.jpg";
    writeJPEG(plain, 4, 3);
    // The pixel size is known even without EXIF data, and with no gain the ISO flag stays false.
    const FrameMetadata bare = FrameMetadata::read(plain);
    EXPECT_FALSE(bare.gain);
    EXPECT_FALSE(bare.gainIsISO);
    EXPECT_EQ(bare.pixelWidth, 4);
}

TEST(FrameMetadataTest, UnreadableFilesGiveEmpty) {
    TempDir dir;
    test::writeFile(dir / "0000.fits", "Dummy");  // as the telescope's placeholder files
    EXPECT_EQ(FrameMetadata::read(dir / "0000.fits"), FrameMetadata::empty);
    // A lone SIMPLE card without an END is not a complete header, so nothing from it is kept.
    test::writeFile(dir / "broken.fits", "SIMPLE  =                    T");
    EXPECT_EQ(FrameMetadata::read(dir / "broken.fits"), FrameMetadata::empty);
    EXPECT_EQ(FrameMetadata::read(dir / "missing.cr2"), FrameMetadata::empty);
    EXPECT_EQ(FrameMetadata::read(dir.path()), FrameMetadata::empty);
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
    // .fits name makes it look like a frame, so read has to return without waiting on it.
    ASSERT_EQ(::mkfifo((dir / "light.fits").c_str(), 0600), 0);
    const auto start = steady_clock::now();
    EXPECT_EQ(FrameMetadata::read(dir / "light.fits"), FrameMetadata::empty);
    // This bound catches a slow return; a read that blocks for good would hang the test before
    // reaching it.
    EXPECT_LT(steady_clock::now() - start, seconds(5));
}

TEST(FrameMetadataTest, EqualityAndHashCoverEveryField) {
    // The arguments are positional and several share a type, so a swap would still compile. The
    // checks of axes and cameraModel below confirm that the ninth and tenth land where intended.
    const FrameMetadata a("light", 30.0, 120.0, false, -10.0, "L", 100, 80, 2, "Cam", utc(2024, 1, 1, 0, 0, 0),
                          FixedTimeZone{3600}, 400.0, ObservingSite(50, 4));
    FrameMetadata b = a;
    EXPECT_EQ(a, b);
    // Equal records must hash alike for the unordered set to work. Unequal hashes are not demanded
    // for a and b, since collisions are allowed.
    EXPECT_EQ(std::hash<FrameMetadata>{}(a), std::hash<FrameMetadata>{}(b));
    EXPECT_EQ(a.axes, 2);
    EXPECT_EQ(a.cameraModel, "Cam");
    b.gainIsISO = true;
    EXPECT_NE(a, b);
    // Differing in gainIsISO alone is enough to keep a and b as separate entries, which with empty
    // makes three.
    std::unordered_set<FrameMetadata> set{a, b, FrameMetadata::empty};
    EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace velnor
