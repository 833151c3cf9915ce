#pragma once
#include <span>
#include <string>
#include <string_view>

#include "core/stars/QualityFlag.hpp"

namespace velnor::QualityFlags {

/// The flag as a reason in running text: "soft", "trailed", "few stars",
/// "odd sky level", "dim" or "uneven sky".
constexpr std::string_view word(QualityFlag flag) {
    switch (flag) {
        case QualityFlag::soft: return "soft";
        case QualityFlag::trailed: return "trailed";
        case QualityFlag::fewStars: return "few stars";
        case QualityFlag::background: return "odd sky level";
        case QualityFlag::dim: return "dim";
        case QualityFlag::unevenSky: return "uneven sky";
    }
    return "soft";
}

/// The flags' words in their order, joined by ", "; empty for no flag.
inline std::string words(std::span<const QualityFlag> flags) {
    std::string text;
    for (QualityFlag flag : flags) {
        if (!text.empty()) text += ", ";
        text += word(flag);
    }
    return text;
}

}  // namespace velnor::QualityFlags
