#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velnor {

/// One sample point placed by hand for the gradient fit, in pixels of the turned master.
struct SkySample {
    /// `sky` forces the fit's box at this point in as sky; `object` forces it out.
    enum class Kind { sky, object };

    std::int64_t x = 0;
    std::int64_t y = 0;
    Kind kind = Kind::sky;

    bool operator==(const SkySample&) const = default;

    /// "sky" or "object".
    static std::string_view toString(Kind kind) { return kind == Kind::sky ? "sky" : "object"; }
    /// Exactly "sky" or "object"; any other text gives nothing.
    static std::optional<Kind> kindFromString(std::string_view text) {
        if (text == "sky") return Kind::sky;
        if (text == "object") return Kind::object;
        return std::nullopt;
    }
};

/// JSON: {"x", "y", "kind"}, all three required; x and y integers, kind "sky" or "object".
void to_json(nlohmann::json& j, const SkySample& s);
void from_json(const nlohmann::json& j, SkySample& s);

}  // namespace velnor

/// Hashes x, y and the kind's text.
template <>
struct std::hash<velnor::SkySample> {
    std::size_t operator()(const velnor::SkySample& s) const noexcept {
        std::size_t h = std::hash<std::int64_t>{}(s.x);
        h = h * 1000003u ^ std::hash<std::int64_t>{}(s.y);
        return h * 1000003u ^ std::hash<std::string_view>{}(velnor::SkySample::toString(s.kind));
    }
};
