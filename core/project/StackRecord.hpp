#pragma once
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/Error.hpp"
#include "core/image/CropRect.hpp"
#include "core/image/ObservingSite.hpp"
#include "core/project/MosaicLayout.hpp"
#include "core/project/RecordCodingError.hpp"
#include "core/stacking/MasterGeometry.hpp"
#include "core/stacking/SyntheticFlat.hpp"
#include "core/stars/FrameQuality.hpp"
#include "core/stars/QualityFlag.hpp"
#include "core/stars/QualityGate.hpp"
#include "core/util/IsoDate.hpp"
#include "core/util/TimeZone.hpp"

namespace velnor {

struct ProjectVersion;

/// The capture facts of one light, as a stack record keeps them. Every field is
/// optional; JSON keys are the field names, each written only when present.
struct FrameCapture {
    /// When the exposure was taken.
    std::optional<Date> time;
    /// Offset of the capture's time zone from UTC in seconds.
    std::optional<std::int64_t> timeOffsetSeconds;
    std::optional<double> exposureSeconds;
    std::optional<double> focalLengthMM;
    std::optional<ObservingSite> site;

    FrameCapture() = default;
    FrameCapture(std::optional<Date> time, std::optional<std::int64_t> timeOffsetSeconds,
                 std::optional<double> exposureSeconds, std::optional<double> focalLengthMM,
                 std::optional<ObservingSite> site)
        : time(time), timeOffsetSeconds(timeOffsetSeconds), exposureSeconds(exposureSeconds),
          focalLengthMM(focalLengthMM), site(site) {}

    /// The capture facts of a light from its frame metadata (any type with the
    /// optional members `captureTime`, `captureTimeZone`, `exposureSeconds`,
    /// `focalLengthMM` and `site`). The capture time zone is a fixed offset east of
    /// UTC, given as a `std::chrono` duration, a whole number of seconds, or a value
    /// with `secondsFromGMT` as a member (`FrameMetadata`'s zone) or a method;
    /// `timeOffsetSeconds` is absent when there is no zone, even when there is a
    /// capture time, and present without a time when there is a zone but no time.
    template <class Metadata>
    static FrameCapture from(const Metadata& metadata) {
        FrameCapture capture;
        if (metadata.captureTime)
            capture.time = std::chrono::time_point_cast<std::chrono::microseconds>(*metadata.captureTime);
        if (metadata.captureTimeZone) capture.timeOffsetSeconds = offsetSeconds(*metadata.captureTimeZone);
        capture.exposureSeconds = metadata.exposureSeconds;
        capture.focalLengthMM = metadata.focalLengthMM;
        capture.site = metadata.site;
        return capture;
    }

    /// The zone in which the capture time is shown: the fixed offset
    /// `timeOffsetSeconds` when it is present and a zone accepts it (within ±18
    /// hours); the system's current zone otherwise.
    TimeZone timeZone() const;

    bool operator==(const FrameCapture&) const = default;

private:
    template <class Zone>
    static std::int64_t offsetSeconds(const Zone& zone) {
        if constexpr (requires { std::chrono::duration_cast<std::chrono::seconds>(zone); })
            return std::chrono::duration_cast<std::chrono::seconds>(zone).count();
        else if constexpr (std::is_integral_v<Zone>)
            return static_cast<std::int64_t>(zone);
        else if constexpr (requires { zone.secondsFromGMT(); })
            return static_cast<std::int64_t>(zone.secondsFromGMT());
        else
            return static_cast<std::int64_t>(zone.secondsFromGMT);
    }
};

/// What was stacked into one master and how. A plain value, equal when all
/// fields are (lists in order, maps by key and value, absent only to absent).
///
/// JSON: one object whose keys are the field names. `version`, the four frame
/// lists, `masterWidth`, `masterHeight`, `alignedCount` and `stackedAt` are
/// always written; every other key only when present (never as null; an empty
/// list or map is written). Dates are "2025-03-01T21:14:03Z" (UTC, whole seconds).
/// On reading every top-level key may be missing or null (the defaults of the
/// empty record); a present value of the wrong kind, a date with a fraction of a
/// second or in another form, a nested object missing a required key, or an
/// unknown flag name in a verdict makes the whole record unreadable. Unknown flag
/// names in "autoExcluded" and "flaggedKept" are dropped. Other keys are ignored.
struct StackRecord {
    /// The format version of every record this system builds.
    static constexpr std::int64_t currentVersion = 1;

    /// Where the master lies in the reference light. All three keys always written and required.
    using MasterGeometry = velnor::MasterGeometry;

    /// A calibration frame left out of its master. All three keys always written and required.
    struct CalibrationExclusion {
        std::string path;
        /// Its median level.
        double median = 0;
        /// The median level of its set.
        double setMedian = 0;

        CalibrationExclusion() = default;
        CalibrationExclusion(std::string path, double median, double setMedian)
            : path(std::move(path)), median(median), setMedian(setMedian) {}
        bool operator==(const CalibrationExclusion&) const = default;
    };

    /// Why an earlier version left out a light the user has now left out.
    /// "flags" (strict flag names) and "version" are required; "trailLength" optional.
    struct ExcludedVerdict {
        /// The flags raised then, in order.
        std::vector<QualityFlag> flags;
        /// Number of the project version whose run left the light out.
        std::int64_t version = 0;
        /// Typical star-trail length measured for the light in that run, pixels.
        std::optional<double> trailLength;

        ExcludedVerdict() = default;
        ExcludedVerdict(std::vector<QualityFlag> flags, std::int64_t version, std::optional<double> trailLength)
            : flags(std::move(flags)), version(version), trailLength(trailLength) {}
        bool operator==(const ExcludedVerdict&) const = default;
    };

    std::int64_t version = currentVersion;
    /// Paths of the included lights.
    std::vector<std::string> lights;
    std::vector<std::string> darks;
    std::vector<std::string> flats;
    std::vector<std::string> biases;
    /// The crop the run was asked to apply.
    std::optional<CropRect> crop;
    /// Coverage setting of the automatic crop, when it was on.
    std::optional<double> autoCropCoverage;
    std::int64_t masterWidth = 0;
    std::int64_t masterHeight = 0;
    /// Lights aligned for the master.
    std::int64_t alignedCount = 0;
    /// When the record was built; the distant past in the empty record.
    Date stackedAt = IsoDate::distantPast();
    /// Quality of each light, by path.
    std::optional<std::map<std::string, FrameQuality>> quality;
    std::optional<QualityGate::SetMedians> qualityMedians;
    /// Lights the quality gate left out, with the flags that caused it.
    std::optional<std::map<std::string, std::vector<QualityFlag>>> autoExcluded;
    /// Lights flagged but stacked, with their flags.
    std::optional<std::map<std::string, std::vector<QualityFlag>>> flaggedKept;
    std::optional<std::vector<CalibrationExclusion>> calibrationExcluded;
    /// Lights the user left out.
    std::optional<std::vector<std::string>> excludedLights;
    std::optional<std::map<std::string, ExcludedVerdict>> excludedVerdicts;
    /// Lights exempt from the quality gate, ascending.
    std::optional<std::vector<std::string>> qualityExempt;
    std::optional<std::vector<std::string>> alignmentSkipped;
    std::optional<SyntheticFlat::Summary> syntheticFlat;
    std::optional<bool> flatFromLights;
    /// Total exposure in seconds of the stacked lights, when every one is known.
    std::optional<double> integration;
    /// Wall-clock seconds of the run.
    std::optional<double> stackSeconds;
    std::optional<MasterGeometry> geometry;
    std::optional<MosaicLayout> mosaic;
    /// Capture facts of the workspace's lights, by path.
    std::optional<std::map<std::string, FrameCapture>> captures;
    /// Lights of the workspace whose files could not be read, by path, with the
    /// sentence that says why. They are neither among `lights` nor among
    /// `excludedLights`: nobody chose to leave them out. Set by the caller like
    /// `captures`; records written before it existed simply lack it.
    std::optional<std::map<std::string, std::string>> unreadableLights;
    /// Lights of `excludedLights` that were left out because their size differs
    /// from the night's, by path, with the sentence that says so: the size
    /// gate's choice, not the user's. Set by the caller like `captures`.
    std::optional<std::map<std::string, std::string>> otherSizeLights;

    /// The empty record: version 1, empty lists, sizes 0, stacked at the distant past, nothing else.
    StackRecord() = default;

    /// A record of the 24 values; `version` is `currentVersion`, `stackSeconds`, `captures` and
    /// `unreadableLights` absent.
    StackRecord(std::vector<std::string> lights, std::vector<std::string> darks, std::vector<std::string> flats,
                std::vector<std::string> biases, std::optional<CropRect> crop, std::optional<double> autoCropCoverage,
                std::int64_t masterWidth, std::int64_t masterHeight, std::int64_t alignedCount, Date stackedAt,
                std::optional<std::map<std::string, FrameQuality>> quality,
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
                std::optional<MosaicLayout> mosaic);

    bool operator==(const StackRecord&) const = default;

    // ---- JSON and files ----

    /// Decodes one record object. Throws `RecordCodingError`.
    static StackRecord fromJSON(const nlohmann::json& object);
    /// The record object. Throws `RecordCodingError` for a number that is not
    /// finite or a date beyond the year 9999 (JSON would otherwise hold null or garbage).
    nlohmann::json toJSON() const;
    /// The largest record file that is read, and the most JSON values it may
    /// hold: a record takes about a kilobyte and two dozen values per light, so
    /// a stack of thirty thousand lights fits. A file past either bound is
    /// refused as too large before it costs much memory or time.
    static constexpr std::uintmax_t fileByteLimit = std::uintmax_t{32} << 20;
    static constexpr std::uint64_t fileValueLimit = std::uint64_t{1} << 20;

    /// Reads a record file. Throws `std::filesystem::filesystem_error` when the
    /// file cannot be read and `RecordCodingError` when it is not a record; a
    /// file past `fileByteLimit`, `fileValueLimit` or `BoundedJSON::longestText`
    /// is a `RecordCodingError` (dataCorrupted) that names it and says which:
    /// "Cannot read <file>: the stack record file is too large to be read."
    /// ("… holds too many values …", "… holds a text too long …").
    static StackRecord read(const std::filesystem::path& contentsOf);
    /// The same for the file `name` in the open folder `folder` (no link
    /// followed); `file` is the path errors name.
    static StackRecord read(int folder, const std::string& name, const std::filesystem::path& file);
    /// Writes the record pretty-printed with sorted keys, atomically (temporary
    /// file, then rename), so a failed write leaves the file as it was. Throws
    /// `RecordCodingError` or `std::filesystem::filesystem_error`.
    void write(const std::filesystem::path& to) const;
    /// The record sidecar of a stand-alone master: its last extension replaced by
    /// "stack.json" (/data/M31.tiff gives /data/M31.stack.json).
    static std::filesystem::path sidecarURL(const std::filesystem::path& forMaster);

    /// A copy that JSON can hold: every number that is not finite is taken out
    /// with the smallest optional part holding it (an optional field, a map entry,
    /// a list element, or the nested object whose required member it is), and
    /// one warning line per removal goes to `warn`.
    StackRecord withFiniteNumbers(const std::function<void(std::string_view)>& warn) const;

    // ---- Queries ----

    /// Why earlier versions left out the given lights: each path that some
    /// version's `autoExcluded` lists with at least one flag gets the verdict of
    /// the highest-numbered such version (ties keep the given order), with the
    /// trail length that version's record measured for it. Paths no version left
    /// out are absent.
    /// (Named apart from the `excludedVerdicts` field it fills.)
    static std::map<std::string, ExcludedVerdict> excludedVerdictsFor(const std::vector<std::string>& paths,
                                                                      const std::vector<ProjectVersion>& in);
    /// Whether both records describe the same master pixels: equal crops, and
    /// (unless either width is 0 or less) equal sizes and equal geometries.
    /// Symmetric.
    bool sharesMasterPixels(const StackRecord& with) const;
    /// Every light of the run's list: those given to the run (`lights`), those
    /// left out before it (`excludedLights`) and the unreadable ones.
    std::int64_t listedLights() const;
};

void to_json(nlohmann::json& j, const StackRecord& record);
void from_json(const nlohmann::json& j, StackRecord& record);
void to_json(nlohmann::json& j, const FrameCapture& capture);
void from_json(const nlohmann::json& j, FrameCapture& capture);

}  // namespace velnor

template <>
struct std::hash<velnor::FrameCapture> {
    std::size_t operator()(const velnor::FrameCapture& capture) const noexcept;
};
template <>
struct std::hash<velnor::StackRecord::ExcludedVerdict> {
    std::size_t operator()(const velnor::StackRecord::ExcludedVerdict& verdict) const noexcept;
};
