/*
 * Checks the text lines of a frame's bubble: its time in the given zone, its trail length and what
 * became of it.
 */
#include "app/review/FrameBubble.hpp"

#include <gtest/gtest.h>

#include <QLocale>

#include "tests/app/review/ReviewFixture.hpp"

namespace velnor::app {
namespace {

using testing::nightAt;

TEST(FrameBubble, LinesTellTimeTrailAndFate) {
    const TimeZone east = *TimeZone::fixed(std::chrono::hours(2));
    // 23.5 stands for 23:30 UTC, which is 01:30 two hours further east.
    const StackReport::Frame base("/night/a.fits", nightAt(23.5), 120.0, 400.0, FrameQuality::Trail(3.14159, 10),
                                  std::nullopt, std::nullopt, 1.0, StackReport::Status::stacked(), std::nullopt);
    struct Case {
        const char* name;
        StackReport::Frame frame;
        QStringList lines;
    };
    // A missing time drops its line, while a missing trail is replaced by a line that says so.
    StackReport::Frame untimed = base;
    untimed.time.reset();
    StackReport::Frame starless = base;
    starless.trail.reset();
    starless.status = StackReport::Status::skipped();
    // With no trail of its own and an unchecked status, the frame takes both length and verdict
    // from the earlier one; 18.26 is shown as 18.3.
    StackReport::Frame earlier = base;
    earlier.trail.reset();
    earlier.status = StackReport::Status::unchecked();
    earlier.earlier = StackReport::EarlierVerdict(QualityFlag::trailed, 2, 18.26);
    const std::vector<Case> cases{
        {"stacked", base, {"01:30:00", "trail 3.1 px", "Stacked"}},
        {"without time", untimed, {"trail 3.1 px", "Stacked"}},
        {"without stars", starless, {"01:30:00", "no stars measured", "No stars found"}},
        {"earlier verdict's trail", earlier, {"01:30:00", "trail 18.3 px", "Trailed stars"}},
    };
    // The trail keeps its full stop whatever the user's locale.
    const QLocale before;
    // German would write 3,1 with a comma.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    for (const Case& c : cases) {
        FrameBubble bubble(c.frame, east);
        EXPECT_EQ(bubble.lines(), c.lines) << c.name;
    }
    // The default locale belongs to the whole process, so leaving it German would affect later
    // tests.
    QLocale::setDefault(before);
}

}  // namespace
}  // namespace velnor::app
