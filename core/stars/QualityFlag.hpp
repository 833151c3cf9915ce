#pragma once
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velnor {

/// A reason for judging a light frame poor. The raw value is the case name.
enum class QualityFlag {
    /// Stars larger than the set's (quality gate).
    soft,
    /// Stars less round than the set's (quality gate).
    trailed,
    /// Fewer stars than the set's (quality gate).
    fewStars,
    /// Sky level away from the set's (quality gate).
    background,
    /// Relative light below the dim floor (stacking pipeline).
    dim,
    /// Sky less even than the set's (quality gate).
    unevenSky,
};

namespace QualityFlags {

/// Every case, in declaration order.
inline constexpr std::array<QualityFlag, 6> all = {QualityFlag::soft,       QualityFlag::trailed,
                                                   QualityFlag::fewStars,   QualityFlag::background,
                                                   QualityFlag::dim,        QualityFlag::unevenSky};

/// "soft", "trailed", "fewStars", "background", "dim" or "unevenSky".
constexpr std::string_view rawValue(QualityFlag flag) {
    switch (flag) {
        case QualityFlag::soft: return "soft";
        case QualityFlag::trailed: return "trailed";
        case QualityFlag::fewStars: return "fewStars";
        case QualityFlag::background: return "background";
        case QualityFlag::dim: return "dim";
        case QualityFlag::unevenSky: return "unevenSky";
    }
    return "soft";
}

/// The flag with this raw value; nothing for any other text.
constexpr std::optional<QualityFlag> fromRawValue(std::string_view text) {
    for (QualityFlag flag : all)
        if (rawValue(flag) == text) return flag;
    return std::nullopt;
}

/// The one flag a view shows for a frame: `trailed` when present, otherwise the
/// first flag of the list; nothing for an empty list.
constexpr std::optional<QualityFlag> main(std::span<const QualityFlag> flags) {
    for (QualityFlag flag : flags)
        if (flag == QualityFlag::trailed) return flag;
    if (flags.empty()) return std::nullopt;
    return flags.front();
}

}  // namespace QualityFlags

inline std::string_view toString(QualityFlag flag) { return QualityFlags::rawValue(flag); }

/// JSON: the raw value as a string.
inline void to_json(nlohmann::json& j, const QualityFlag& flag) { j = std::string(QualityFlags::rawValue(flag)); }
/// Accepts only the six raw values; anything else throws a JSON error.
inline void from_json(const nlohmann::json& j, QualityFlag& flag) {
    if (!j.is_string()) throw nlohmann::json::type_error::create(302, "quality flag must be a string", &j);
    const auto parsed = QualityFlags::fromRawValue(j.get_ref<const std::string&>());
    if (!parsed) throw nlohmann::json::other_error::create(501, "unknown quality flag", &j);
    flag = *parsed;
}

}  // namespace velnor
