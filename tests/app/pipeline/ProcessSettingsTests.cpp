/*
 * Checks that the choices offered by ProcessSettings follow from its current values and that
 * choices set are read back correctly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/pipeline/ProcessTools.hpp"

using namespace velnor;
using namespace velnor::app;

TEST(ProcessSettingsChoices, DerivedMembers) {
    ProcessSettings s;
    s.sharpenAmount = 0.5;
    s.starless = true;
    EXPECT_EQ(s.starsChoices(), (std::vector<std::int64_t>{0}));
    // The amount in use is listed in its sorted place between 0 and 0.5.
    s.sharpenAmount = 0.3;
    EXPECT_EQ(s.sharpenChoices(), (std::vector<double>{0, 0.3, 0.5}));
    // Zero and negative amounts both read back as no choice.
    s.setDenoiseChoice(0.0);
    EXPECT_EQ(s.denoiseChoice(), std::nullopt);
    s.setDenoiseChoice(-1.0);
    EXPECT_EQ(s.denoiseChoice(), std::nullopt);
    s.setDenoiseChoice(1.0);
    EXPECT_EQ(s.denoiseChoices(), (std::vector<double>{0.5, 0.75, 0.9, 1.0}));
    s.starDefinition = 7;
    s.setStarsChoice(std::nullopt);
    EXPECT_FALSE(s.starless);
    EXPECT_EQ(s.starDefinition, 7);
}
