/*
 * Checks how far apart the hour labels of a time span are for a given width, and at which times
 * they fall.
 */
#include "app/review/HourLabels.hpp"

#include <gtest/gtest.h>

#include "tests/app/review/ReviewFixture.hpp"

namespace velnor::app {
namespace {

using testing::nightAt;

TEST(HourLabels, StepAndLabelDates) {
    const TimeZone utc = *TimeZone::fixed(std::chrono::seconds(0));
    struct Case {
        DateRange span;
        double width;
        int step;
        std::vector<double> hours;
    };
    // 300 pixels over 6 hours leave 50 per hour and step 1; 200 leave 33, so the step becomes 2.
    // For 100 hours in 120 pixels, 48 hours take 58 pixels, and hour 96 gets no label just 5
    // pixels before the end. Widths of 39 and less, and an empty span, give no labels but still a
    // step.
    const std::vector<Case> cases{
        {{nightAt(21), nightAt(27)}, 300, 1, {21, 22, 23, 24, 25, 26}},
        {{nightAt(21), nightAt(27)}, 200, 2, {22, 24, 26}},
        {{nightAt(0), nightAt(100)}, 120, 48, {0, 48}},
        {{nightAt(21.5), nightAt(27)}, 20, 6, {}},
        {{nightAt(21), nightAt(27)}, 39, 6, {}},
        {{nightAt(22), nightAt(23)}, 80, 1, {22}},
        {{nightAt(22), nightAt(22)}, 300, 1, {}},
        {{nightAt(21), nightAt(27)}, 0, 6, {}},
        {{nightAt(21), nightAt(27)}, -10, 6, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HourLabels::stepHours(c.span, c.width), c.step) << c.width;
        std::vector<Date> expected;
        for (double h : c.hours) expected.push_back(nightAt(h));
        EXPECT_EQ(HourLabels::times(c.span, c.width, utc), expected) << c.width;
    }
}

TEST(HourLabels, StepsCountFromTheLocalStartOfDay) {
    // Two hours east of UTC: 21:00 local is 19:00 UTC; labels fall on even local hours.
    const TimeZone east = *TimeZone::fixed(std::chrono::hours(2));
    // 19 to 25 UTC is 21 to 27 local, so the labels at 20, 22 and 24 UTC read 22, 24 and 26 local.
    const auto labels = HourLabels::times({nightAt(19), nightAt(25)}, 200, east);
    EXPECT_EQ(labels, (std::vector<Date>{nightAt(20), nightAt(22), nightAt(24)}));
}

}  // namespace
}  // namespace velnor::app
