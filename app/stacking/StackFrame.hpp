#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/image/CropRect.hpp"
#include "core/image/FrameMetadata.hpp"
#include "core/project/MosaicLayout.hpp"
#include "core/project/ProjectPackage.hpp"
#include "core/project/StackRecord.hpp"
#include "core/stars/FrameQuality.hpp"
#include "core/stars/QualityGate.hpp"

namespace velnor::app {

/// What a frame of the stacking list is.
enum class FrameKind { light, dark, flat, bias };

namespace FrameKinds {

/// Every kind, in declaration order.
inline constexpr std::array<FrameKind, 4> all = {FrameKind::light, FrameKind::dark, FrameKind::flat, FrameKind::bias};

/// "light", "dark", "flat" or "bias"; also the kind's identity.
constexpr std::string_view rawValue(FrameKind kind) {
    switch (kind) {
        case FrameKind::light: return "light";
        case FrameKind::dark: return "dark";
        case FrameKind::flat: return "flat";
        case FrameKind::bias: return "bias";
    }
    return "light";
}

/// The kind with exactly this raw value (case-sensitive); nothing for any other text.
constexpr std::optional<FrameKind> fromRawValue(std::string_view text) {
    for (FrameKind kind : all)
        if (rawValue(kind) == text) return kind;
    return std::nullopt;
}

/// The kind a header's normalised image type names; nothing for no type or any other word.
inline std::optional<FrameKind> fromImageType(const std::optional<std::string>& imageType) {
    if (!imageType) return std::nullopt;
    return fromRawValue(*imageType);
}

}  // namespace FrameKinds

inline std::string_view toString(FrameKind kind) { return FrameKinds::rawValue(kind); }

/// One row of the stacking frame list. Equality and hashing cover all fourteen
/// fields; the row's identity is its path alone.
struct StackFrame {
    /// The frame file, an absolute path; the row's identity.
    std::filesystem::path url;
    FrameKind kind = FrameKind::light;
    /// The user chose the kind; a kind read from the header never replaces it.
    bool kindIsExplicit = false;
    /// The frame takes part in the next run.
    bool included = true;
    /// Capture facts from the file header; absent until read.
    std::optional<FrameMetadata> metadata;
    /// The mismatch warning against the lights.
    std::optional<std::string> warning;
    /// A verdict (quality gate or calibration level guard) left the frame out, not the user.
    bool autoExcluded = false;
    /// The quality gate never excludes this frame, though its note is written.
    bool qualityExempt = false;
    /// The last run found no star match between this light and the reference.
    bool alignmentSkipped = false;
    /// Group number; 0 in every row the system builds.
    std::int64_t group = 0;
    /// The verdict line shown with the row.
    std::optional<std::string> note;
    /// The measured quality.
    std::optional<FrameQuality> quality;
    /// `quality` comes from the star survey made before a run.
    bool surveyed = false;
    /// The file did not exist when the list was rebuilt from a saved record.
    bool missing = false;

    const std::filesystem::path& id() const { return url; }

    bool operator==(const StackFrame&) const = default;
};

/// How the lights of the list are ordered: by capture (file name, numeric-aware)
/// or worst first by one quality metric.
struct FrameSort {
    /// Absent: capture order.
    std::optional<QualityGate::Metric> metricValue;

    static FrameSort capture() { return FrameSort{}; }
    static FrameSort metric(QualityGate::Metric metric) { return FrameSort{metric}; }
    bool isCapture() const { return !metricValue.has_value(); }

    bool operator==(const FrameSort&) const = default;
};

/// Everything one stacking run needs; a copy the run keeps while the list is edited.
struct StackPlan {
    /// Included lights, in list order.
    std::vector<std::filesystem::path> lights;
    std::vector<std::filesystem::path> darks;
    std::vector<std::filesystem::path> flats;
    std::vector<std::filesystem::path> biases;
    /// The stack crop when the crop is switched on.
    std::optional<CropRect> crop;
    /// Drift-trim coverage when automatic cropping is on.
    std::optional<double> autoCropCoverage;
    bool flatFromLights = false;
    /// Where the master is written.
    std::filesystem::path outputURL;
    /// The project whose version master `outputURL` names, held open
    /// (`ProjectPackage::opened`) since the run was numbered, so that the
    /// master and everything of it go into that very folder; none for a
    /// master written by its path.
    std::optional<ProjectPackage> package;
    /// Paths of every row marked exempt from the quality gate.
    std::set<std::string> qualityExempt;
    /// Light rows not included, whoever left them out, except unreadable ones.
    std::vector<std::filesystem::path> excludedLights;
    /// Light rows whose files cannot be read, by path, with the reason.
    std::map<std::string, std::string> unreadableLights;
    /// Excluded lights left out because their size differs from the night's, by path, with the reason.
    std::map<std::string, std::string> otherSizeLights;
    /// Why earlier project versions left the excluded lights out, by path.
    std::map<std::string, StackRecord::ExcludedVerdict> excludedVerdicts;
    /// Folder for the aligned-frame cache; absent for the default place.
    std::optional<std::string> cacheDirectoryPath;
    /// The panel layout when the lights form a mosaic.
    std::optional<MosaicLayout> mosaic;

    bool operator==(const StackPlan&) const = default;
};

}  // namespace velnor::app

template <>
struct std::hash<velnor::app::StackFrame> {
    std::size_t operator()(const velnor::app::StackFrame& f) const noexcept {
        std::size_t h = std::filesystem::hash_value(f.url);
        const auto mix = [&h](std::size_t v) { h = h * 1000003u ^ v; };
        mix(static_cast<std::size_t>(f.kind));
        mix(f.kindIsExplicit);
        mix(f.included);
        mix(f.metadata ? std::hash<velnor::FrameMetadata>{}(*f.metadata) : 0x9e37u);
        mix(f.warning ? std::hash<std::string>{}(*f.warning) : 0x7f4au);
        mix(f.autoExcluded);
        mix(f.qualityExempt);
        mix(f.alignmentSkipped);
        mix(std::hash<std::int64_t>{}(f.group));
        mix(f.note ? std::hash<std::string>{}(*f.note) : 0x3c6eu);
        mix(f.quality ? std::hash<velnor::FrameQuality>{}(*f.quality) : 0x5a1du);
        mix(f.surveyed);
        mix(f.missing);
        return h;
    }
};

template <>
struct std::hash<velnor::app::FrameSort> {
    std::size_t operator()(const velnor::app::FrameSort& s) const noexcept {
        return s.metricValue ? 1u + static_cast<std::size_t>(*s.metricValue) : 0u;
    }
};
