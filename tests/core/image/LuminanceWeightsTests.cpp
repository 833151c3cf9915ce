/*
 * Follows a camera model string to its sensor and weights: cameraKey normalises the text,
 * sensorName maps it to a sensor key, and the sensor table holds the weights. The tables must
 * agree with each other, because a model is useful only if its key exists among the sensors.
 */
#include "core/image/LuminanceWeights.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(LuminanceWeights, CameraModelsToSensorKeys) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"  ilce-7m4  ", "a7iv"},
        {"\tILCE-7M3\xC2\xA0", "a7iii"},  // tab and no-break space are trimmed
        {"ilce-7m4\n", std::nullopt},      // line breaks are not
        {"ILCE-7RM5", "a7rv"},
        {"Dwarf Mini Tele", "imx662"},
        {"Canon EOS R5", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [model, key] : cases) EXPECT_EQ(LuminanceWeights::sensorName(model), key) << model;
    EXPECT_EQ(LuminanceWeights::cameraKey("zwo seestar s30 pro"), LuminanceWeights::seestarS30Pro);
    EXPECT_EQ(LuminanceWeights::cameraKey("\xE3\x80\x80 ilce-7m3\xE2\x80\xAF"), "ILCE-7M3");  // ideographic and narrow spaces
    // Upper-casing reaches beyond ASCII, to accented Latin and Greek letters. In the next check, a
    // byte that is not valid UTF-8 passes through unchanged.
    EXPECT_EQ(LuminanceWeights::cameraKey(" é\xCE\xB1 "), "É\xCE\x91");
    EXPECT_EQ(LuminanceWeights::cameraKey("\xff abc "), "\xff ABC");
}

TEST(LuminanceWeights, SensorTable) {
    const auto& sensors = LuminanceWeights::sensors();
    EXPECT_EQ(sensors.at("rec709"), (LuminanceWeights{0.2126, 0.7152, 0.0722}));
    EXPECT_EQ(sensors.at("a7iii"), LuminanceWeights::sonyA7III);
    EXPECT_EQ(sensors.at("imx662"), LuminanceWeights::sonyIMX662);
    EXPECT_EQ(sensors.count("REC709"), 0u);
    for (const auto& [key, weights] : sensors) {
        for (char c : key) EXPECT_FALSE(c >= 'A' && c <= 'Z') << key;
    }
    for (const auto& [model, key] : LuminanceWeights::cameraModels()) EXPECT_EQ(sensors.count(key), 1u) << model;
    // An unknown key falls back to rec709 instead of failing.
    EXPECT_EQ(LuminanceWeights::forSensor("nope"), LuminanceWeights::rec709);
    EXPECT_NEAR(LuminanceWeights::rec709.luminance(1, 1, 1), 1, 1e-12);
    // These weights add up to 1.0001, and luminance returns that sum as it is, without
    // normalising.
    EXPECT_NEAR(LuminanceWeights::sonyA7RV.luminance(1, 1, 1), 1.0001, 1e-12);
    EXPECT_DOUBLE_EQ(LuminanceWeights::sonyIMX662.luminance(1, 0, 2), 0.343 + 2 * 0.1749);
}

}  // namespace
}  // namespace velnor
