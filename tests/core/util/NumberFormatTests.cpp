/*
 * Checks that numbers are written in their shortest exact form and that parsing takes the whole
 * text or fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/util/NumberFormat.hpp"

using namespace velnor;

TEST(NumberFormat, ShortestRoundTrips) {
    EXPECT_EQ(NumberFormat::shortest(0.25), "0.25");
    EXPECT_EQ(NumberFormat::shortest(3.0), "3");
    // Widened to double first, this value would print as 0.10000000149011612.
    EXPECT_EQ(NumberFormat::shortest(0.1f), "0.1");
    EXPECT_EQ(NumberFormat::shortest(std::nan("")), "nan");
    for (double v : {0.1, 1.0 / 3.0, 1e-300, 123456789.125, -2.5e17}) {
        double back = 0;
        ASSERT_TRUE(NumberFormat::parseDouble(NumberFormat::shortest(v), back));
        // Exact equality is meant: the shortest text must lose no bit.
        EXPECT_EQ(back, v);
    }
    double x;
    EXPECT_FALSE(NumberFormat::parseDouble("1.5abc", x));
    EXPECT_FALSE(NumberFormat::parseDouble("", x));
    EXPECT_FALSE(NumberFormat::parseDouble("+-5", x));
    ASSERT_TRUE(NumberFormat::parseDouble("+5", x));
    EXPECT_EQ(x, 5.0);
    EXPECT_EQ(NumberFormat::fixed(0.9, 2), "0.90");
}
