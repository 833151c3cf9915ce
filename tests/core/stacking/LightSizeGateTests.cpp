#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/stacking/LightSizeGate.hpp"

namespace velnor {
namespace {

// The night's size is the one most lights share; on a tie the earliest light
// among the tied sizes decides, wherever the others stand.
TEST(LightSizeGate, TheSizeMostLightsShareWithTiesToTheEarliestLight) {
    const PixelSize a{480, 360}, b{240, 180}, c{480, 180};
    const std::nullopt_t unknown = std::nullopt;
    struct Case {
        std::vector<std::optional<PixelSize>> sizes;
        std::optional<PixelSize> common;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{unknown, unknown}, std::nullopt},
        {{a}, a},
        {{a, b}, a},
        {{b, a}, b},
        {{unknown, b, a}, b},
        {{a, b, b}, b},
        {{a, b, b, a}, a},
        {{b, a, a, b}, b},
        {{c, a, b, a, b}, a},
        {{c, b, a, unknown, a, b, c}, c},
    };
    for (const Case& k : cases) {
        std::string text;
        for (const auto& size : k.sizes) text += size ? std::to_string(size->width) + "x" + std::to_string(size->height) + " " : "? ";
        EXPECT_EQ(LightSizeGate::commonSize(k.sizes), k.common) << text;
    }
    EXPECT_EQ(LightSizeGate::refusal(b, a), "240x180 pixels, unlike the other lights' 480x360");
}

}  // namespace
}  // namespace velnor
