/*
 * Checks that date text is read strictly and written in UTC to the whole second, and that the
 * local offset follows the process's time zone. A table drives the reading test, which runs each
 * text with fractions accepted and then refused; the other tests call format and localOffset on
 * dates built by the same helper. The last test changes TZ for the whole process and puts it back,
 * so nothing else in the process may rely on the zone while it runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "core/util/IsoDate.hpp"

namespace velnor {
namespace {

using namespace std::chrono;

// Adds the time of day to the UTC midnight of the calendar day. The fields are not range-checked,
// so a wrong row gives a wrong expectation rather than an error.
Date at(int y, unsigned mo, unsigned d, int h, int mi, int s, int micros = 0) {
    return Date{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{micros};
}

struct ParseCase {
    const char* text;
    // Empty means the text must be refused in both modes.
    std::optional<Date> whenFractionsAccepted;
    bool readsWhenFractionsRefused;
};

class IsoDateParse : public testing::TestWithParam<ParseCase> {};

TEST_P(IsoDateParse, ReadsOnlyInternetDateTimes) {
    const auto& c = GetParam();
    EXPECT_EQ(IsoDate::parse(c.text), c.whenFractionsAccepted) << c.text;
    const auto strict = IsoDate::parse(c.text, IsoDate::Fractions::refused);
    EXPECT_EQ(strict.has_value(), c.readsWhenFractionsRefused) << c.text;
    if (strict) {
        EXPECT_EQ(strict, c.whenFractionsAccepted);
    }
}

// An offset is subtracted to reach UTC: 00:14:03-05:30 is 05:44:03Z. Digits past the microsecond
// are cut, not rounded: .1234567 gives 123456, not 123457.
INSTANTIATE_TEST_SUITE_P(
    Table, IsoDateParse,
    testing::ValuesIn(std::vector<ParseCase>{
        {"2025-03-01T21:14:03Z", at(2025, 3, 1, 21, 14, 3), true},
        {"2025-03-01t21:14:03z", at(2025, 3, 1, 21, 14, 3), true},
        {"2025-03-01T22:14:03+01:00", at(2025, 3, 1, 21, 14, 3), true},
        {"2025-03-01T00:14:03-05:30", at(2025, 3, 1, 5, 44, 3), true},
        {"2025-03-01T21:14:03.5Z", at(2025, 3, 1, 21, 14, 3, 500000), false},
        {"2025-03-01T21:14:03.1234567Z", at(2025, 3, 1, 21, 14, 3, 123456), false},
        {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0), true},
        {"0001-01-01T00:00:00Z", IsoDate::distantPast(), true},
        {"2023-02-29T00:00:00Z", std::nullopt, false},
        {"2025-13-01T00:00:00Z", std::nullopt, false},
        {"2025-03-01T24:00:00Z", std::nullopt, false},
        {"2025-03-01T23:59:60Z", std::nullopt, false},
        {"2025-03-01T21:14:03", std::nullopt, false},
        {"2025-03-01 21:14:03Z", std::nullopt, false},
        {"2025-03-01T21:14:03.Z", std::nullopt, false},
        {"2025-03-01T21:14:03+0100", std::nullopt, false},
        {"2025-03-01T21:14:03Z ", std::nullopt, false},
        {" 2025-03-01T21:14:03Z", std::nullopt, false},
        {"2025-3-01T21:14:03Z", std::nullopt, false},
        {"", std::nullopt, false},
    }));

TEST(IsoDate, FormatsUTCToTheWholeSecond) {
    EXPECT_EQ(IsoDate::format(at(2025, 3, 1, 21, 14, 3)), "2025-03-01T21:14:03Z");
    EXPECT_EQ(IsoDate::format(at(2025, 3, 1, 21, 14, 3, 999999)), "2025-03-01T21:14:03Z");
    // Half a second before the epoch must round down; cutting towards zero would give
    // 1970-01-01T00:00:00Z.
    EXPECT_EQ(IsoDate::format(at(1969, 12, 31, 23, 59, 59, 500000)), "1969-12-31T23:59:59Z");
    EXPECT_EQ(IsoDate::format(IsoDate::distantPast()), "0001-01-01T00:00:00Z");
    EXPECT_EQ(IsoDate::format(at(9999, 12, 31, 23, 59, 59)), "9999-12-31T23:59:59Z");
    // The year has four digits, so 9999 is the last that fits.
    EXPECT_THROW(IsoDate::format(at(10000, 1, 1, 0, 0, 0)), std::out_of_range);
    EXPECT_THROW(IsoDate::format(at(-1, 1, 1, 0, 0, 0)), std::out_of_range);
}

TEST(IsoDate, WrittenDatesReadBack) {
    // Only whole seconds can come back equal, since format drops the fraction.
    for (Date d : {IsoDate::distantPast(), at(2025, 3, 1, 21, 14, 3), at(1900, 6, 30, 12, 0, 1), at(9999, 12, 31, 23, 59, 59)})
        EXPECT_EQ(IsoDate::parse(IsoDate::format(d), IsoDate::Fractions::refused), d);
}

TEST(IsoDate, LocalOffsetFollowsTZAndDaylightSaving) {
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may invalidate the text getenv returned.
    const std::string saved = old ? old : "";
    // A POSIX rule needs no zone database. Its sign is reversed: CET-1 is one hour east of UTC,
    // with summer time from the last Sunday of March to the last Sunday of October.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    EXPECT_EQ(IsoDate::localOffset(at(2025, 1, 15, 12, 0, 0)), hours{1});
    EXPECT_EQ(IsoDate::localOffset(at(2025, 7, 15, 12, 0, 0)), hours{2});
    // An unset TZ and an empty one mean different things, so the old state decides which call
    // restores it.
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace velnor
