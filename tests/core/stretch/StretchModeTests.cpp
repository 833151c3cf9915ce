/*
 * Pins the text names, the order and the capability flags of the stretch modes, so that a renamed,
 * reordered or changed mode is noticed.
 */
#include "core/stretch/StretchMode.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(StretchMode, RawStringsOrderAndFlags) {
    struct Row {
        StretchMode mode;
        const char* raw;
        bool grip, blackPoint, sensorWeights, dustContrast;
    };
    // One row per mode, in the order of allStretchModes. A new mode needs a row here and a larger
    // loop bound.
    const Row rows[] = {{StretchMode::contrast, "contrast", false, false, false, false},
                        {StretchMode::flat, "flat", true, true, true, false},
                        {StretchMode::ghs, "ghs", true, true, true, true}};
    for (std::size_t i = 0; i < 3; ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(allStretchModes[i], row.mode);
        EXPECT_EQ(toString(row.mode), row.raw);
        // Parsing the name must lead back to the same mode.
        EXPECT_EQ(stretchModeFromString(row.raw), row.mode);
        EXPECT_EQ(honorsColorGrip(row.mode), row.grip) << row.raw;
        EXPECT_EQ(honorsBlackPoint(row.mode), row.blackPoint) << row.raw;
        EXPECT_EQ(honorsSensorWeights(row.mode), row.sensorWeights) << row.raw;
        EXPECT_EQ(honorsDustContrast(row.mode), row.dustContrast) << row.raw;
    }
    // Parsing is case-sensitive, and unknown text gives no value instead of a default mode.
    EXPECT_FALSE(stretchModeFromString("Flat").has_value());
    EXPECT_FALSE(stretchModeFromString("").has_value());
}

}  // namespace
}  // namespace velnor
