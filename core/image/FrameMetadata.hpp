#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/image/FITSReader.hpp"
#include "core/image/ObservingSite.hpp"

namespace velnor {

/// A time zone at a fixed offset from UTC.
struct FixedTimeZone {
    /// Seconds east of UTC (UTC+2 is 7200).
    std::int32_t secondsFromGMT = 0;
    static FixedTimeZone utc() { return {}; }
    bool operator==(const FixedTimeZone&) const = default;
};

/// The capture facts of one frame file, from its FITS header cards or, for
/// camera RAW, TIFF and other image files, from its EXIF, TIFF and GPS
/// properties. Equality and hashing cover every field.
struct FrameMetadata {
    using Time = std::chrono::sys_time<std::chrono::microseconds>;

    std::optional<std::string> imageType;        ///< "light", "dark", "flat" or "bias"
    std::optional<double> exposureSeconds;
    std::optional<double> gain;                  ///< camera gain (FITS) or ISO speed (EXIF)
    bool gainIsISO = false;                      ///< true when `gain` is an EXIF ISO speed
    std::optional<double> temperatureC;          ///< sensor temperature
    std::optional<std::string> filter;           ///< as the FITS card gives it
    std::optional<std::int64_t> pixelWidth;
    std::optional<std::int64_t> pixelHeight;
    std::optional<std::string> cameraModel;
    std::optional<std::int64_t> axes;            ///< the FITS NAXIS value
    std::optional<Time> captureTime;
    /// The camera's wall-clock zone at capture: UTC for FITS unless the file
    /// name gives the local time, the EXIF offset for other files.
    std::optional<FixedTimeZone> captureTimeZone;
    std::optional<double> focalLengthMM;
    std::optional<ObservingSite> site;

    FrameMetadata() = default;
    /// All fourteen values; note `axes` comes before `cameraModel` here.
    FrameMetadata(std::optional<std::string> imageType, std::optional<double> exposureSeconds,
                  std::optional<double> gain, bool gainIsISO, std::optional<double> temperatureC,
                  std::optional<std::string> filter, std::optional<std::int64_t> pixelWidth,
                  std::optional<std::int64_t> pixelHeight, std::optional<std::int64_t> axes,
                  std::optional<std::string> cameraModel, std::optional<Time> captureTime,
                  std::optional<FixedTimeZone> captureTimeZone, std::optional<double> focalLengthMM,
                  std::optional<ObservingSite> site);

    /// Every optional absent, `gainIsISO` false.
    static const FrameMetadata empty;

    /// True when `axes` is present and is not 2 (a FITS file without a 2-axis image).
    bool isNotAnImage() const { return axes.has_value() && *axes != 2; }

    /// The metadata of a file; never fails. FITS files (by their first bytes)
    /// are read from their header cards, filled from a library dark name and
    /// zoned by a wall-clock time in the file name; other files from their
    /// image properties. A file that cannot be read, and anything that is not
    /// a regular file (it is never opened), gives `empty`.
    static FrameMetadata read(const std::filesystem::path& url);

    /// The metadata carried by FITS header cards (keyword → value text).
    static FrameMetadata from(const FITSCards& cards);

    /// A copy whose missing exposure, gain and temperature are taken from a
    /// calibration-library dark name ("dark_exp_…_gain_…_bin_…_…C_stack_…").
    FrameMetadata filledFromLibraryName(std::string_view fileName) const;

    /// A copy whose zone is the quarter-hour offset between the capture time
    /// and a local wall-clock time "yyyyMMdd-HHmmss" in the file name, when
    /// that offset is at most 14 hours.
    FrameMetadata zonedByFileName(std::string_view fileName) const;

    /// A FITS "DATE-OBS" text: an ISO 8601 internet date-time with or without
    /// fractional seconds; a text without a zone is taken as UTC. The zone's
    /// offset may be written without its colon ("-0700" reads as "-07:00").
    /// A date without a time gives nothing.
    static std::optional<Time> captureDateFromFITS(std::string_view text);

    struct ZonedTime {
        Time time;
        std::optional<FixedTimeZone> zone;
        bool operator==(const ZonedTime&) const = default;
    };
    /// An EXIF date "yyyy:MM:dd HH:mm:ss" read in the zone of `offset` (see
    /// `timeZone`), or in the computer's zone when there is none; the zone
    /// returned is the offset's (absent when the offset was missing or unreadable).
    static std::optional<ZonedTime> captureDateFromEXIF(std::string_view date, std::optional<std::string_view> offset);

    /// An EXIF offset text: "+" or "-", then hours and minutes separated by
    /// ":" (empty parts dropped), each an integer. Nothing for any other form.
    static std::optional<FixedTimeZone> timeZone(std::string_view offset);

    /// The frame kind a type text names ("light", "dark", "flat", "bias"), or nothing.
    static std::optional<std::string> normalizedImageType(std::string_view text);

    bool operator==(const FrameMetadata&) const = default;

private:
    static FrameMetadata fromEXIF(const std::filesystem::path& url);
    static std::optional<std::string> cameraModelFromCards(const FITSCards& cards);
};

}  // namespace velnor

template <>
struct std::hash<velnor::FixedTimeZone> {
    std::size_t operator()(const velnor::FixedTimeZone& zone) const noexcept {
        return std::hash<std::int32_t>{}(zone.secondsFromGMT);
    }
};

template <>
struct std::hash<velnor::FrameMetadata> {
    std::size_t operator()(const velnor::FrameMetadata& metadata) const noexcept;
};
