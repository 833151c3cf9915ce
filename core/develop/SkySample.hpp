#pragma once
#include <cstdint>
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

    static std::string_view toString(Kind kind) { return kind == Kind::sky ? "sky" : "object"; }
    static std::optional<Kind> kindFromString(std::string_view text) {
        if (text == "sky") return Kind::sky;
        if (text == "object") return Kind::object;
        return std::nullopt;
    }
};

/// JSON: {"x", "y", "kind"}, all three required.
void to_json(nlohmann::json& j, const SkySample& s);
void from_json(const nlohmann::json& j, SkySample& s);

}  // namespace velnor
