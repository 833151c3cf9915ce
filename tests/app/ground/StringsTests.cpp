/*
 * Pins the exact wording, rounding and plural forms of the texts that the Strings functions build.
 * Most cases are rows of two tables: a row holds a deferred call and its expected text, and one
 * parameterised test body runs the call and compares the two. Clock times in the tables are read
 * in an explicit zone, so they do not depend on the machine. Texts that read the process-wide
 * default locale and current zone are tested apart, inside a scope object that must exist before
 * the text is built. The last tests check link positions and HTML escaping.
 */
#include "app/ground/Strings.hpp"

#include <QLocale>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

namespace velnor::app {
namespace {

namespace S = Strings;
using Mount = NightSummary::Mount;
using Mark = StackReportModel::Mark;
using Status = StackReportModel::Status;

// NaN fails every ordered comparison, so clamping with < and > alone would let it through to the
// integer conversion. That is why it gets rows of its own beside the infinities.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The parse result is dereferenced without a check, so the literal must be a valid time. The
// trailing Z makes it UTC; a test that expects a local time has to add the zone offset itself.
Date at(const char* text) { return *IsoDate::parse(text); }

/// The zone one hour east of UTC: every clock time below is read in it.
TimeZone plusOne() { return *TimeZone::fixed(std::chrono::hours(1)); }

// Sets just the three fields that the verdict cases vary and leaves the rest of the summary at its
// defaults. The spans are taken by value and moved in, so a row can pass a braced list directly.
NightSummary summary(Mount mount, std::vector<DateRange> clouds, std::int64_t skipped) {
    NightSummary result;
    result.mount = mount;
    result.cloudSpans = std::move(clouds);
    result.skippedCount = skipped;
    return result;
}

// The order of the two ends is not checked here, so the earlier time has to come first.
DateRange span(const char* from, const char* to) { return DateRange{at(from), at(to)}; }

// An empty light means that clearness was not measured. The reasons text then names a dim frame
// without a percentage.
FrameQuality quality(std::int64_t stars, double fwhm, double background, std::optional<double> light) {
    FrameQuality q;
    q.starCount = stars;
    q.fwhm = fwhm;
    q.background = background;
    q.light = light;
    return q;
}

// The order is FWHM, then stars, while quality() takes stars first. All three parameters are
// doubles, so a swapped pair would compile and only show up as wrong percentages.
QualityGate::SetMedians medians(double fwhm, double stars, double background) {
    QualityGate::SetMedians m;
    m.fwhm = fwhm;
    m.starCount = stars;
    m.background = background;
    return m;
}

// The earlier verdict is filled in only when a flag is given, because its absence carries meaning.
// An unchecked frame with an earlier trailed flag reads "Trailed stars", and one without any reads
// "Left out by you".
StackReportModel::Frame frame(Status status, std::optional<QualityFlag> earlier = std::nullopt) {
    StackReportModel::Frame f;
    f.status = status;
    if (earlier) f.earlier = StackReportModel::EarlierVerdict(*earlier, 2, std::nullopt);
    return f;
}

// Keeps a missing text apart from an empty one. With an empty fallback, a footer that wrongly
// returned "" would pass a row that expects no footer at all.
std::string orNone(const std::optional<std::string>& text) { return text ? *text : "<none>"; }

// The text is built by a stored function and not stored ready-made, because the tables are
// namespace-scope constants filled before main runs. The call under test therefore happens inside
// the test body, where a failure or exception belongs to the named case.
struct Case {
    const char* name;
    std::function<std::string()> build;
    std::string expected;
};

// GoogleTest finds this overload through the namespace of Case and prints the row's name in its
// messages. Without it, the parameter would be shown as a dump of raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Has no set-up of its own. It exists so that both tables can be instantiated on the same test
// body under different prefixes.
class StringsTable : public ::testing::TestWithParam<Case> {};

// The comparison is byte for byte, so the dashes, degree signs and middle dots in the expected
// texts have to match in their encoded form too.
TEST_P(StringsTable, BuildsTheText) { EXPECT_EQ(GetParam().build(), GetParam().expected); }

// Percentages round to whole numbers with halves going up: 1 of 8 is 12.5 and reads "13 %". With
// no frames there is nothing to divide by, so the sky counts as 100 % clear and the stack as 0 %.
// A coordinate picks its hemisphere from the rounded value: -0.004 becomes 0.00 and takes the
// positive letter. Rows with %s, {} or %n inside a name or an error check that such text is
// inserted as it stands and is not read as a format.
const std::vector<Case> examples = {
    // Verdict sentences.
    {"verdictClean", [] { return S::Review::verdict(summary(Mount{}, {}, 0), plusOne()); }, "A clean night."},
    {"verdictFewTrailedSomeLeftOut",
     [] { return S::Review::verdict(summary(Mount{Mount::Trailed{2}}, {}, 3), plusOne()); }, ""},
    {"verdictPeriodicWithClouds",
     [] {
         // The period is given in seconds, so 600 reads as 10 minutes. Only the start of a cloud
         // span is named, and only for the first two spans: 20:05 and 22:40 UTC become 21:05 and
         // 23:40, while the third span is dropped.
         return S::Review::verdict(summary(Mount{Mount::Periodic{600, 4}},
                                           {span("2025-03-01T20:05:00Z", "2025-03-01T20:30:00Z"),
                                            span("2025-03-01T22:40:00Z", "2025-03-01T22:50:00Z"),
                                            span("2025-03-02T00:10:00Z", "2025-03-02T00:20:00Z")},
                                           0),
                                   plusOne());
     },
     "The mount wobbles every 10 minutes. Clouds passed at 21:05 and 23:40."},
    {"verdictTrailedAndJumps",
     [] { return S::Review::verdict(summary(Mount{Mount::Trailed{3}}, {}, 0), plusOne()); }, "3 frames trailed."},
    {"verdictJumpsOneCloud",
     [] {
         // The start at 23:59 UTC falls on the next local day and reads 00:59, with no date added.
         // The second number of the jump does not appear in the sentence.
         return S::Review::verdict(
             summary(Mount{Mount::Jumps{2, 14.5}}, {span("2025-03-01T23:59:00Z", "2025-03-02T00:10:00Z")}, 0),
             plusOne());
     },
     "The field jumped 2 times. Clouds passed at 00:59."},
    // Footers.
    {"skyFooterNone", [] { return orNone(S::Review::skyFooter({}, plusOne())); }, "<none>"},
    {"skyFooterThreeSpansNamesTwo",
     [] {
         // The middle span starts and ends within one minute, 22:40:10 to 22:40:50, so it must
         // shrink to the single time 23:40. The third span is there to show that the footer stops
         // after two.
         const std::vector<DateRange> spans = {span("2025-03-01T20:05:00Z", "2025-03-01T20:30:00Z"),
                                               span("2025-03-01T22:40:10Z", "2025-03-01T22:40:50Z"),
                                               span("2025-03-02T00:10:00Z", "2025-03-02T00:20:00Z")};
         // The plural "clouds" comes with more than one span. Seconds are cut off before the two
         // ends are compared, otherwise the second span would read as a range from 23:40 to 23:40.
         return orNone(S::Review::skyFooter(spans, plusOne()));
     },
     "clouds 21:05\u201321:30, 23:40"},
    {"skyFooterOne",
     [] {
         // A single span takes the singular "cloud" and keeps both ends, since 20:05 and 21:45 UTC
         // lie in different minutes.
         const std::vector<DateRange> spans = {span("2025-03-01T20:05:00Z", "2025-03-01T21:45:00Z")};
         return orNone(S::Review::skyFooter(spans, plusOne()));
     },
     "cloud 21:05\u201322:45"},
    {"trackingPeriodicNoneLost", [] { return orNone(S::Review::trackingFooter(Mount{Mount::Periodic{600, 0}})); },
     "<none>"},
    {"trackingPeriodicOneLost", [] { return orNone(S::Review::trackingFooter(Mount{Mount::Periodic{600, 1}})); },
     "1 frame trailed"},
    {"trackingTrailedOne", [] { return orNone(S::Review::trackingFooter(Mount{Mount::Trailed{1}})); },
     "1 frame trailed"},
    {"trackingTrailedFive", [] { return orNone(S::Review::trackingFooter(Mount{Mount::Trailed{5}})); },
     "5 frames trailed"},
    {"trackingSteady", [] { return orNone(S::Review::trackingFooter(Mount{})); }, "<none>"},
    // Heroes.
    {"skyHeroNoFrames", [] { return S::Review::skyHero(0, 0); }, "100 % clear"},
    {"skyHeroOneOfThree", [] { return S::Review::skyHero(1, 3); }, "67 % clear"},
    {"stackedHeroNoFrames", [] { return S::Review::stackedHero(0, 0); }, "0 % stacked"},
    {"stackedHeroHalf", [] { return S::Review::stackedHero(1, 8); }, "13 % stacked"},
    {"heroHoursAndMinutes", [] { return S::Review::hero(5400, 40, 40); }, "1 h 30 min from 40 frames"},
    {"heroWholeHour", [] { return S::Review::hero(3600, 40, 40); }, "1 h from 40 frames"},
    {"heroUnderAMinute", [] { return S::Review::hero(20, 40, 40); }, "0 min from 40 frames"},
    {"heroOneFrame", [] { return S::Review::hero(300, 1, 40); }, "5 min from 1 frame"},
    {"heroWithoutIntegration", [] { return S::Review::hero(std::nullopt, 38, 40); }, "38 of 40 frames stacked"},
    // Coordinates and clock times.
    {"coordinateSouth", [] { return S::Review::coordinate(-33.8688, "N", "S"); }, "33.87\u00B0 S"},
    {"coordinateZeroTakesPositive", [] { return S::Review::coordinate(-0.004, "N", "S"); }, "0.00\u00B0 N"},
    {"coordinateEast", [] { return S::Review::coordinate(151.2093, "E", "W"); }, "151.21\u00B0 E"},
    {"clock", [] { return S::Review::clock(at("2025-03-01T23:07:09Z"), plusOne()); }, "00:07:09"},
    {"timeRangeNoStart", [] { return orNone(S::Review::timeRange(std::nullopt, at("2025-03-01T23:07:09Z"), plusOne())); },
     "<none>"},
    {"timeRangeSameMinute",
     [] { return orNone(S::Review::timeRange(at("2025-03-01T23:07:09Z"), at("2025-03-01T23:07:59Z"), plusOne())); },
     "00:07"},
    {"timeRangeTwoTimes",
     [] { return orNone(S::Review::timeRange(at("2025-03-01T08:00:00Z"), at("2025-03-01T09:30:00Z"), plusOne())); },
     "09:00\u201310:30"},
    // Marks and fates.
    {"markSoft", [] { return S::Review::markName(Mark::problem(QualityFlag::soft)); }, "Soft stars"},
    {"markTrailed", [] { return S::Review::markName(Mark::problem(QualityFlag::trailed)); }, "Trailed stars"},
    {"markFewStars", [] { return S::Review::markName(Mark::problem(QualityFlag::fewStars)); }, "Too few stars"},
    {"markBackground", [] { return S::Review::markName(Mark::problem(QualityFlag::background)); }, "Bright sky"},
    {"markDim", [] { return S::Review::markName(Mark::problem(QualityFlag::dim)); }, "Sky not visible"},
    {"markUneven", [] { return S::Review::markName(Mark::problem(QualityFlag::unevenSky)); }, "Uneven sky"},
    {"markStacked", [] { return S::Review::markName(Mark::stacked()); }, "Stacked"},
    {"markLeftOutByYou", [] { return S::Review::markName(Mark::leftOutByYou()); }, "Left out by you"},
    {"markNoStars", [] { return S::Review::markName(Mark::noStars()); }, "No stars found"},
    {"markNone", [] { return S::Review::markName(Mark::none()); }, ""},
    {"fateLeftOut", [] { return S::Review::fate(frame(Status::leftOut(QualityFlag::dim))); }, "Sky not visible"},
    {"fateStacked", [] { return S::Review::fate(frame(Status::stacked())); }, "Stacked"},
    {"fateSkipped", [] { return S::Review::fate(frame(Status::skipped())); }, "No stars found"},
    {"fateTestShot", [] { return S::Review::fate(frame(Status::testShot())); }, ""},
    {"fateUncheckedWithEarlier", [] { return S::Review::fate(frame(Status::unchecked(), QualityFlag::trailed)); },
     "Trailed stars"},
    {"fateUncheckedByEye", [] { return S::Review::fate(frame(Status::unchecked())); }, "Left out by you"},
    // Process card rows.
    {"starsHelpSXT", [] { return S::Panel::starsHelp(StarRemovalEngine::starXTerminator); },
     "Lifts the stars out with StarXTerminator, stretches the star and starless layers each on their own curve, and "
     "recombines them."},
    {"starsHelpStarNet", [] { return S::Panel::starsHelp(StarRemovalEngine::starNet2); },
     "Lifts the stars out with StarNet2, stretches the star and starless layers each on their own curve, and "
     "recombines them. StarNet2 leaves more of the faint star light in the sky than StarXTerminator, so the sky is a "
     "little brighter."},
    {"denoiseHelpDeepSNR", [] { return S::Panel::denoiseHelp(DenoiseEngine::deepSNR); },
     "Runs DeepSNR on the linear image before the stretch. With Stars on, only the starless layer is denoised; the "
     "stars keep their detail."},
    {"denoiseHelpNXT", [] { return S::Panel::denoiseHelp(DenoiseEngine::noiseXTerminator); },
     "Runs NoiseXTerminator on the linear image before the stretch. With Stars on, only the starless layer is "
     "denoised; the stars keep their detail."},
    {"starsChoiceNamed", [] { return S::Panel::starsChoice(10); }, "Tightest"},
    {"starsChoiceOther", [] { return S::Panel::starsChoice(3); }, "3"},
    {"sharpenChoiceCorrect", [] { return S::Panel::sharpenChoice(0); }, "Correct"},
    {"sharpenChoiceSharpen", [] { return S::Panel::sharpenChoice(0.5); }, "Sharpen"},
    {"strengthChoiceStrong", [] { return S::Panel::strengthChoice(0.9); }, "Strong"},
    {"strengthChoiceFull", [] { return S::Panel::strengthChoice(1); }, "Full"},
    // Tools pane.
    {"termsNotFound", [] { return S::Settings::termsNotFound(); },
     "License text not found with the program. Install it again from www.starnetastro.com."},
    {"freeToolsSite", [] { return S::Settings::freeToolsSite(); }, "www.starnetastro.com"},
    {"freeToolsURL", [] { return S::Settings::freeToolsURL(); }, "https://www.starnetastro.com/cli-tools/"},
    {"applyToOpenImage", [] { return S::Settings::applyToOpenImage(StarNetTool::deepSNR); },
     "Apply turns on Denoise for the open image."},
    {"newImagesUse", [] { return S::Settings::newImagesUse(StarNetTool::starNet2); }, "New images start with Stars on."},
    {"downloadFailed", [] { return S::Settings::downloadFailed(std::runtime_error("The download was damaged %s {}.")); },
     "Download failed: The download was damaged %s {}."},
    {"tooOldWithVersion", [] { return S::Settings::tooOld("2.4", "2.6"); },
     "Version 2.4 is too old. 2.6 or newer is needed."},
    {"tooOldWithout", [] { return S::Settings::tooOld(std::nullopt, "1.3"); }, "Too old. 1.3 or newer is needed."},
    {"licenseExplanation", [] { return S::Settings::licenseExplanation("DeepSNR"); },
     "DeepSNR is a separate program by Orsk Valmen, installed on this computer. Velnor runs it for you, under the "
     "terms below. Read them and accept them to use DeepSNR in Velnor."},
    {"licenseTitle", [] { return S::Settings::licenseTitle("StarNet2"); }, "StarNet2 License"},
    {"licenseSource", [] { return S::Settings::licenseSource("/opt/starnet2/LICENSE.txt"); },
     "The text is /opt/starnet2/LICENSE.txt"},
    {"engineNames",
     [] {
         // Joins the four names so that one row covers both overloads, the star removal engines
         // and the denoise engines. Wrapping each result in std::string makes the plus signs join
         // text whatever string type the function returns.
         return std::string(S::Settings::engineName(StarRemovalEngine::starXTerminator)) + "|" +
                std::string(S::Settings::engineName(StarRemovalEngine::starNet2)) + "|" +
                std::string(S::Settings::engineName(DenoiseEngine::noiseXTerminator)) + "|" +
                std::string(S::Settings::engineName(DenoiseEngine::deepSNR));
     },
     "StarXTerminator|StarNet2|NoiseXTerminator|DeepSNR"},
    {"engineChoiceWithProblem", [] { return S::Settings::engineChoice("DeepSNR", "terms not accepted"); },
     "DeepSNR, terms not accepted"},
    {"engineChoiceWithout", [] { return S::Settings::engineChoice("StarNet2", std::nullopt); }, "StarNet2"},
    {"cannotRun", [] { return S::Settings::cannotRun("StarXTerminator", "not licensed"); },
     "StarXTerminator cannot run: not licensed. See Tools."},
    {"acceptanceFailed", [] { return S::Settings::acceptanceFailed("Permission denied"); },
     "Could not record acceptance: Permission denied"},
    {"removalFailed", [] { return S::Settings::removalFailed("DeepSNR", "Device busy"); },
     "Could not remove DeepSNR: Device busy"},
    {"settingNotSaved", [] { return S::Settings::settingNotSaved("No space left on device"); },
     "Could not save the setting: No space left on device"},
    // Exclusion banner and frame reasons.
    {"bannerAllStackedWithMedian", [] { return S::Stack::exclusionBanner(40, 40, {}, 0, 2.34); },
     "Stacked 40 of 40 frames, median FWHM 2.3 px."},
    {"bannerAllStackedNoMedian", [] { return S::Stack::exclusionBanner(40, 40, {}, 0, std::nullopt); },
     "Stacked 40 of 40 frames."},
    {"bannerExcludedAndSkipped",
     [] { return S::Stack::exclusionBanner(37, 40, {{QualityFlag::dim, 2}, {QualityFlag::soft, 1}}, 1, 2.1); },
     "Stacked 37 of 40 frames. 3 excluded: 1 soft, 2 dim. 1 skipped: no star match."},
    {"bannerZeroCountStillListed",
     [] {
         // The flags are passed as uneven sky, background, few stars but come out as few stars,
         // sky level, uneven sky, so the text does not follow the order of the call. The total is
         // the sum 1 + 3 + 0 = 4, and a flag with a count of 0 is still listed.
         return S::Stack::exclusionBanner(
             36, 40, {{QualityFlag::unevenSky, 1}, {QualityFlag::background, 3}, {QualityFlag::fewStars, 0}}, 0,
             std::nullopt);
     },
     "Stacked 36 of 40 frames. 4 excluded: 0 few stars, 3 odd sky level, 1 uneven sky."},
    {"bannerTrailed", [] { return S::Stack::exclusionBanner(10, 12, {{QualityFlag::trailed, 2}}, 0, 2.0); },
     "Stacked 10 of 12 frames. 2 excluded: 2 trailed."},
    {"bannerSkippedOnlyIgnoresMedian", [] { return S::Stack::exclusionBanner(38, 40, {}, 2, 2.0); },
     "Stacked 38 of 40 frames. 2 skipped: no star match."},
    {"bannerLeftOutByYou",
     [] { return S::Stack::exclusionBanner(9, 12, {{QualityFlag::soft, 2}}, 0, 2.1, 1, 0); },
     "Stacked 9 of 12 frames. 2 excluded: 2 soft. 1 left out by you."},
    {"bannerUnreadableOnlyIgnoresMedian", [] { return S::Stack::exclusionBanner(8, 10, {}, 0, 2.0, 0, 2); },
     "Stacked 8 of 10 frames. 2 unreadable."},
    {"reasonsWithoutQuality",
     [] {
         // Without measurements there is nothing to compare with the medians, so the flag itself
         // is not named and one general phrase stands in for the list.
         const std::vector<QualityFlag> flags = {QualityFlag::soft};
         return S::Stack::reasons(flags, std::nullopt, medians(2, 100, 0.1));
     },
     "Excluded by quality"},
    {"reasonsSoftAndDim",
     [] {
         const std::vector<QualityFlag> flags = {QualityFlag::soft, QualityFlag::dim};
         // An FWHM of 2.7 against a median of 2.0 is a ratio of 1.35, which reads as 35 % above.
         // The light value of 0.42 is already a share of the clearest frame, so it becomes 42 %
         // without any median.
         return S::Stack::reasons(flags, quality(100, 2.7, 0.1, 0.42), medians(2.0, 100, 0.1));
     },
     "Soft, 35 % above median; Dim, 42 % of the clearest"},
    {"reasonsEveryFlag",
     [] {
         // These five flags and the soft flag above cover every reason phrase. The output keeps
         // the order of this list and joins the phrases with semicolons.
         const std::vector<QualityFlag> flags = {QualityFlag::trailed, QualityFlag::fewStars, QualityFlag::background,
                                                 QualityFlag::unevenSky, QualityFlag::dim};
         // 40 stars against a median of 160 give 25 %. A background of 0.08 against 0.1 lies 20 %
         // below, so the sky is called darker. The light is empty, so "Dim" stands alone.
         return S::Stack::reasons(flags, quality(40, 2.0, 0.08, std::nullopt), medians(2.0, 160, 0.1));
     },
     "Trailed; Few stars, 25 % of median; Darker sky, 20 % below median; Uneven sky, part of the frame is much "
     "brighter; Dim"},
    {"reasonsZeroMedians",
     [] {
         const std::vector<QualityFlag> flags = {QualityFlag::soft, QualityFlag::fewStars, QualityFlag::background};
         // A median of 0 cannot serve as a divisor, so the percentages are left off and the bare
         // words remain. The direction of the background is still known, because 0.2 is more than
         // 0.
         return S::Stack::reasons(flags, quality(40, 2.0, 0.2, std::nullopt), medians(0, 0, 0));
     },
     "Soft; Few stars; Brighter sky"},
    {"reasonsBrighterAndDarkerWithoutMedian",
     [] {
         const std::vector<QualityFlag> flags = {QualityFlag::background};
         // The first call compares -0.2 with a median of -0.1: the value is lower, so the sky is
         // darker, but a share of a negative median would mean nothing and is left out. The second
         // has a positive median, and 0.15 against 0.1 gives 50 % above.
         return S::Stack::reasons(flags, quality(40, 2.0, -0.2, std::nullopt), medians(2, 100, -0.1)) + " / " +
                S::Stack::reasons(flags, quality(40, 2.0, 0.15, std::nullopt), medians(2, 100, 0.1));
     },
     "Darker sky / Brighter sky, 50 % above median"},
    {"reasonsNoFlags", [] { return S::Stack::reasons({}, quality(40, 2.0, 0.1, 0.5), medians(2, 100, 0.1)); }, ""},
    // Stacking workspace texts.
    {"framesMissingOne", [] { return S::Stack::framesMissing(1); },
     "1 frame is missing on disk. Uncheck or remove it to stack."},
    {"framesMissingMany", [] { return S::Stack::framesMissing(4); },
     "4 frames are missing on disk. Uncheck or remove them to stack."},
    {"stageDetecting", [] { return S::Stack::stageDetecting(3, 40); }, "Finding stars, frame 3 of 40"},
    {"stageAligning", [] { return S::Stack::stageAligning(7, 40); }, "Aligning frame 7 of 40"},
    {"stageCalibrationFrameKindUnchanged", [] { return S::Stack::stageCalibrationFrame("Dark %s {}", 2, 9); },
     "Building master Dark %s {}, frame 2 of 9"},
    {"framePositionNameUnchanged", [] { return S::Stack::framePosition("Light_%d_{0}.fits", 12, 40); },
     "Light_%d_{0}.fits 12 of 40"},
    {"surveyedAllKept", [] { return S::Stack::surveyed(40, 0); }, "Measured 40 frames, all kept"},
    {"surveyedSomeLeftOut", [] { return S::Stack::surveyed(40, 3); }, "Measured 40 frames, 3 left out by quality"},
    {"integrationMinutesSeconds", [] { return S::Stack::integrationText(1000); }, "16 min, 40 sec"},
    {"integrationAllUnits", [] { return S::Stack::integrationText(3725); }, "1 hr, 2 min, 5 sec"},
    {"integrationZeroUnitsLeftOut", [] { return S::Stack::integrationText(7205); }, "2 hr, 5 sec"},
    {"integrationWholeHour", [] { return S::Stack::integrationText(3600); }, "1 hr"},
    {"integrationNothing", [] { return S::Stack::integrationText(0.2); }, "0 sec"},
    {"secondsRoundsToWhole", [] { return S::Stack::seconds(299.996); }, "300 s"},
    {"secondsHalf", [] { return S::Stack::seconds(2.5); }, "2.5 s"},
    {"secondsHundredths", [] { return S::Stack::seconds(12.344); }, "12.34 s"},
    {"secondsTiny", [] { return S::Stack::seconds(0.004); }, "0 s"},
    {"degreesNegativeZero", [] { return S::Stack::degrees(-0.4); }, "0 \u00B0C"},
    {"degreesHalfAwayFromZero", [] { return S::Stack::degrees(-9.5); }, "-10 \u00B0C"},
    {"warnExposure", [] { return S::Stack::warnExposure(120, 299.996); }, "Exposure 120 s, most lights are 300 s"},
    {"warnTemperature", [] { return S::Stack::warnTemperature(4.6, -10.2); },
     "Sensor 5 \u00B0C, most lights are -10 \u00B0C"},
    {"gainLabel", [] { return S::Stack::gainLabel(99.5, false); }, "Gain 100"},
    {"isoLabel", [] { return S::Stack::gainLabel(800, true); }, "ISO 800"},
    {"frameCaptionBoth", [] { return orNone(S::Stack::frameCaption(300, 100, false)); }, "300 s \u00B7 Gain 100"},
    {"frameCaptionGainOnly", [] { return orNone(S::Stack::frameCaption(std::nullopt, 1600, true)); }, "ISO 1600"},
    {"frameCaptionNeither", [] { return orNone(S::Stack::frameCaption(std::nullopt, std::nullopt, false)); }, "<none>"},
    {"noFramesOfKind", [] { return S::Stack::noFramesOfKind("Darks"); }, "No darks yet. Drop darks here."},
    {"mosaicNote", [] { return S::Stack::mosaicNote(4); },
     "Mosaic of 4 panels. Each panel is stacked, then the panels are joined into one master."},
    {"deleteVersion", [] { return S::Stack::deleteVersion(4); }, "Delete Version 4\u2026"},
    {"deleteVersionConfirm", [] { return S::Stack::deleteVersionConfirm(4, "M42.velnor"); },
     "Delete version 4 of M42.velnor? Its master is removed from M42.velnor. The frames and the other versions stay."},
    {"versionNotDeleted", [] { return S::Stack::versionNotDeleted(4, std::runtime_error("Disk full {} %n.")); },
     "Version 4 not deleted: Disk full {} %n."},
    {"openVersionConfirmLeaving", [] { return S::Stack::openVersionConfirm(3, 2); },
     "Open version 3? The frame list and crop change to the ones that made it. Your adjustments on version 2 stay "
     "saved."},
    {"openVersionConfirmAlone", [] { return S::Stack::openVersionConfirm(3, std::nullopt); },
     "Open version 3? The frame list and crop change to the ones that made it."},
    {"projectNotWritten", [] { return S::Stack::projectNotWritten("M42 %s", std::runtime_error("No space left.")); },
     "Project file not written in M42 %s: No space left.. The master is there, its frame list is not."},
    {"masterFolderNotFlushed", [] { return S::Stack::masterFolderNotFlushed("/n/M42.velnor/masters/v3.tiff"); },
     "The master /n/M42.velnor/masters/v3.tiff was written, but its folder could not be flushed to the disk, so a "
     "power cut could still lose it."},
    {"projectFolderMoved", [] { return S::Stack::projectFolderMoved("/n/M42.velnor"); },
     "The project folder /n/M42.velnor was moved or replaced during the run, so the master was written into the "
     "folder that stood there when the run started."},
    // Dialog, project and canvas.
    {"exportWroteFiles", [] { return S::Dialog::exportWroteFiles(3, "/home/me/Pictures"); },
     "Wrote 3 files to /home/me/Pictures."},
    {"projectTitle", [] { return S::Project::title("Orion {} %@", 3); }, "Orion {} %@ \u00B7 version 3"},
    {"elapsedNegative", [] { return S::Canvas::elapsed(-3); }, "0:00"},
    {"elapsedFractionDropped", [] { return S::Canvas::elapsed(125.9); }, "2:05"},
    {"elapsedLong", [] { return S::Canvas::elapsed(3725); }, "62:05"},
    {"gradientFitRefused", [] { return S::Inspector::gradientFitRefused(13.6); },
     "The sky gradient was left in: removing it would have pushed part of the picture 14\u03C3 below the sky."},
};

// The generator turns each row's name into the last part of the test name. GoogleTest needs these
// names to be unique within the instantiation and made of letters and digits, so a new row must
// follow the same pattern. The rows above also fix how times round: exposures go to hundredths and
// lose trailing zeros, so 299.996 reads "300 s", while an elapsed time drops its fraction, so
// 125.9 reads "2:05". Integration times skip units that are 0, as in 7205 seconds, "2 hr, 5 sec".
INSTANTIATE_TEST_SUITE_P(Examples, StringsTable, ::testing::ValuesIn(examples),
                         [](const auto& info) { return std::string(info.param.name); });

// NaN counts as 0; infinities and values beyond the 64-bit range are clamped to it.
const std::vector<Case> unboundedValues = {
    {"nearestNaN", [] { return std::to_string(S::nearest(nan)); }, "0"},
    {"nearestInfinity", [] { return std::to_string(S::nearest(inf)); }, "9223372036854775807"},
    {"nearestMinusInfinity", [] { return std::to_string(S::nearest(-inf)); }, "-9223372036854775808"},
    {"nearestHuge", [] { return std::to_string(S::nearest(1e300)); }, "9223372036854775807"},
    {"nearestJustBeyond", [] { return std::to_string(S::nearest(9223372036854775808.0)); }, "9223372036854775807"},
    {"nearestLargestBelow", [] { return std::to_string(S::nearest(9223372036854774784.0)); }, "9223372036854774784"},
    {"secondsNaN", [] { return S::Stack::seconds(nan); }, "0 s"},
    {"secondsMinusInfinity", [] { return S::Stack::seconds(-inf); }, "-92233720368547760 s"},
    {"degreesNaN", [] { return S::Stack::degrees(nan); }, "0 \u00B0C"},
    {"degreesInfinity", [] { return S::Stack::degrees(inf); }, "9223372036854775807 \u00B0C"},
    {"gainLabelNaN", [] { return S::Stack::gainLabel(nan, false); }, "Gain 0"},
    {"gainLabelMinusHuge", [] { return S::Stack::gainLabel(-1e30, true); }, "ISO -9223372036854775808"},
    {"skyHeroHugeTotal",
     [] { return S::Review::skyHero(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()); },
     "200 % clear"},
    {"heroNaN", [] { return S::Review::hero(nan, 40, 40); }, "0 min from 40 frames"},
    {"heroInfinity", [] { return S::Review::hero(inf, 40, 40); }, "153722867280912930 h 7 min from 40 frames"},
    {"elapsedNaN", [] { return S::Canvas::elapsed(nan); }, "0:00"},
    {"elapsedInfinity", [] { return S::Canvas::elapsed(inf); }, "153722867280912930:07"},
    {"elapsedMinusInfinity", [] { return S::Canvas::elapsed(-inf); }, "0:00"},
    {"integrationNaN", [] { return S::Stack::integrationText(nan); }, "0 sec"},
    {"integrationMinusInfinity", [] { return S::Stack::integrationText(-inf); },
     "-2562047788015215 hr, 30 min, 8 sec"},
    {"coordinateNaN", [] { return S::Review::coordinate(nan, "N", "S"); }, "nan\u00B0 N"},
};

// A separate prefix lets a row name recur in both tables. The long numbers follow from where the
// clamp sits. An infinite integration is clamped in minutes: 9223372036854775807 / 60 is
// 153722867280912930 hours and 7 minutes. Elapsed time is clamped in seconds and shows the same
// digits as minutes and seconds. Exposures are clamped in hundredths, then divided by 100, which
// leaves 17 digits rounded to the nearest double. For the sky share, the largest value minus the
// smallest does not fit in 64 bits, so 200 % comes out only if the subtraction is done in a wider
// type.
INSTANTIATE_TEST_SUITE_P(UnboundedValues, StringsTable, ::testing::ValuesIn(unboundedValues),
                         [](const auto& info) { return std::string(info.param.name); });

/// Sets the default locale and the current zone for one test, and restores both.
class LocaleScope {
public:
    // The default-constructed QLocale is a copy of the current default, and the initialiser runs
    // before the body replaces that default. Taking the copy any later would save the test's own
    // locale.
    LocaleScope(const char* name, std::chrono::seconds offset) : saved_(QLocale()) {
        QLocale::setDefault(QLocale(QString::fromLatin1(name)));
        // The offset is captured by value because the provider is called long after this
        // constructor has returned.
        TimeZone::setCurrentProvider([offset] { return *TimeZone::fixed(offset); });
    }
    // Runs at the end of the enclosing block, also when an assertion leaves the test early, so the
    // next test does not inherit a foreign locale. The provider is set to empty and not to an
    // earlier one, so these scopes should follow one another and not be nested.
    ~LocaleScope() {
        QLocale::setDefault(saved_);
        TimeZone::setCurrentProvider({});
    }

private:
    QLocale saved_;
};

// Has the shape of Case, with a locale in place of a name, since here several rows run inside one
// test and the locale is what tells them apart in a failure message.
struct LocaleCase {
    const char* locale;
    std::function<std::string()> build;
    std::string expected;
};

// Month names, separators and decimal signs change with the locale, while the words around them
// stay English, as in the German caption that still says "of 40 lights".
TEST(StringsLocale, ChoiceNumbersDatesAndSizesFollowTheLocale) {
    // Half an hour before midnight UTC. With the zero offset used in this test, the date stays
    // March 1.
    const Date night = at("2025-03-01T23:30:00Z");
    // Sizes use decimal units with a precision that grows: whole KB, one decimal for MB, two from
    // GB upwards, without trailing zeros. 1500 bytes read "2 KB", 1234567 read "1.2 MB" and
    // 2000000 read "2 MB". Since 999999 bytes would round to 1000 KB, they move up to "1 MB".
    // Plain numbers keep at most two decimals, and -0.001 rounds to "0" without a minus sign.
    const std::vector<LocaleCase> cases = {
        {"en_US", [] { return S::Panel::strengthChoice(0.6); }, "0.6"},
        {"de_DE", [] { return S::Panel::strengthChoice(0.6); }, "0,6"},
        {"en_US", [] { return S::Panel::strengthChoice(0.333); }, "0.33"},
        {"en_US", [] { return S::Panel::sharpenChoice(2); }, "2"},
        {"en_US", [] { return S::Panel::sharpenChoice(-0.001); }, "0"},
        {"en_US", [] { return S::Panel::sharpenChoice(1234.5); }, "1,234.5"},
        {"de_DE", [] { return S::Panel::sharpenChoice(1234.5); }, "1.234,5"},
        {"en_US", [=] { return S::Stack::versionCaption(night, 37, 40, 1234567); },
         "Mar 1, 2025 \u00B7 37 of 40 lights \u00B7 1.2 MB"},
        {"en_US", [=] { return S::Stack::versionCaption(night, 37, 40, std::nullopt); },
         "Mar 1, 2025 \u00B7 37 of 40 lights"},
        {"de_DE", [=] { return S::Stack::versionCaption(night, 37, 40, 1234567); },
         "1. M\u00E4rz 2025 \u00B7 37 of 40 lights \u00B7 1,2 MB"},
        {"en_US", [=] { return S::Stack::versionCaption(night, 1, 1, 0); }, "Mar 1, 2025 \u00B7 1 of 1 lights \u00B7 Zero KB"},
        {"en_US", [=] { return S::Stack::versionCaption(night, 1, 1, 1); }, "Mar 1, 2025 \u00B7 1 of 1 lights \u00B7 1 byte"},
        {"en_US", [=] { return S::Stack::versionCaption(night, 1, 1, 999); },
         "Mar 1, 2025 \u00B7 1 of 1 lights \u00B7 999 bytes"},
        {"en_US", [=] { return S::Stack::versionCaption(night, 1, 1, 1500); }, "Mar 1, 2025 \u00B7 1 of 1 lights \u00B7 2 KB"},
        {"en_US", [=] { return S::Stack::versionCaption(night, 1, 1, 999999); },
         "Mar 1, 2025 \u00B7 1 of 1 lights \u00B7 1 MB"},
        {"en_US", [=] { return S::Stack::versionCaption(night, 1, 1, 2000000); },
         "Mar 1, 2025 \u00B7 1 of 1 lights \u00B7 2 MB"},
        {"en_US", [=] { return S::Stack::versionCaption(night, 1, 1, 1234567890); },
         "Mar 1, 2025 \u00B7 1 of 1 lights \u00B7 1.23 GB"},
        {"en_US", [=] { return S::Stack::versionCaption(night, 1, 1, std::numeric_limits<std::int64_t>::max()); },
         "Mar 1, 2025 \u00B7 1 of 1 lights \u00B7 9.22 EB"},
    };
    for (const LocaleCase& c : cases) {
        // Must come before build() is called, since the text reads the globals at that moment. It
        // ends with the loop pass, so the next row starts from the saved locale.
        LocaleScope scope(c.locale, std::chrono::seconds(0));
        EXPECT_EQ(c.build(), c.expected) << c.locale;
    }
}

// The same instant is captioned under two zones, which shows that the day comes from the current
// zone and not from UTC.
TEST(StringsLocale, VersionDateIsTheCalendarDayInTheCurrentZone) {
    const Date night = at("2025-03-01T23:30:00Z");
    {
        // Two hours ahead, 23:30 becomes 01:30 on the following day.
        LocaleScope scope("en_US", std::chrono::hours(2));
        EXPECT_EQ(S::Stack::versionCaption(night, 3, 4, std::nullopt), "Mar 2, 2025 \u00B7 3 of 4 lights");
    }
    {
        // Five hours behind, it is 18:30 on the same day. The inner braces end the first scope
        // before this one begins, so the saved locale is the original one.
        LocaleScope scope("en_US", -std::chrono::hours(5));
        EXPECT_EQ(S::Stack::versionCaption(night, 3, 4, std::nullopt), "Mar 1, 2025 \u00B7 3 of 4 lights");
    }
}

// Link positions are offsets into the plain text, so cutting the text at an offset and length must
// give back exactly the linked words. The first phrase, for example, starts at 12 and is 14
// characters long.
TEST(StringsPanel, ToolsMissingLinksBothPhrases) {
    // Bound as a reference and not copied, because the address of the object is compared further
    // down.
    const S::Panel::LinkedText& text = S::Panel::toolsMissing();
    EXPECT_EQ(text.text, "Install the RC-Astro tools, or the free StarNet2 and DeepSNR.");
    // An assertion and not an expectation: the lines below index both links, which would be out of
    // range if one had been dropped.
    ASSERT_EQ(text.links.size(), 2u);
    EXPECT_EQ(text.text.substr(text.links[0].offset, text.links[0].length), "RC-Astro tools");
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(text.links[0].address.rfind("https://", 0), 0u);
    EXPECT_EQ(text.text.substr(text.links[1].offset, text.links[1].length), "StarNet2 and DeepSNR");
    EXPECT_EQ(text.links[1].address, S::Settings::freeToolsURL());
    // Equal addresses show that repeated calls hand out one stored object, so a caller may keep
    // the reference.
    EXPECT_EQ(&S::Panel::toolsMissing(), &text) << "stored once";
    // The first address is taken from the object itself, so the test fixes the markup around it
    // without repeating the address.
    EXPECT_EQ(text.html(), "Install the <a href=\"" + text.links[0].address +
                               "\">RC-Astro tools</a>, or the free <a href=\"https://www.starnetastro.com/cli-tools/\">"
                               "StarNet2 and DeepSNR</a>.");
}

// A rejected link costs only its anchor. The sentence itself must come through complete, so a bad
// address can never remove words that the user has to read.
TEST(StringsPanel, LinkWhoseAddressDoesNotParseIsLeftOffAndItsWordsStay) {
    // Three of the four links have to go, for different reasons: a space in the host, words that
    // do not occur in the text, and a scheme that is not a web address. The words "the" do occur,
    // so the last one is refused for its address alone.
    const auto text = S::Panel::LinkedText::make(
        "Get <the> tools & the free ones.",
        {{"<the> tools", "https://exa mple.com/"}, {"free ones", "https://example.com/a?b=1&c=2"},
         {"missing words", "https://example.com/"}, {"the", "javascript:alert(1)"}});
    ASSERT_EQ(text.links.size(), 1u);
    // The offset counts characters of the unescaped text, here 22. In the HTML the same words sit
    // further along, because the escapes and the tag before them add characters.
    EXPECT_EQ(text.text.substr(text.links[0].offset, text.links[0].length), "free ones");
    // Escaping has to be applied piece by piece, around and inside the anchor. Escaping the whole
    // text first would shift the offsets, and escaping the finished HTML would destroy the tags.
    // The ampersand in the address is escaped as well, since it stands inside an attribute.
    EXPECT_EQ(text.html(),
              "Get &lt;the&gt; tools &amp; the <a href=\"https://example.com/a?b=1&amp;c=2\">free ones</a>.");
}

}  // namespace
}  // namespace velnor::app
