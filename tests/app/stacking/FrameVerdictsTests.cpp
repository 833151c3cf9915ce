/*
 * Checks how verdicts reach the rows of a frame list from three sources: a saved StackRecord, the
 * gate over surveyed lights, and the judgement, report and notices of a run. fromRecord builds new
 * rows, while the other functions change the rows they are given. A verdict shows in the included,
 * autoExcluded and alignmentSkipped flags together with a readable note. Sorting by a metric is
 * tested on its own.
 */
#include <gtest/gtest.h>

#include <limits>

#include "app/stacking/FrameVerdicts.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;
using namespace FrameVerdicts;

// Ends the note of a frame that was flagged but stays in because of the size of the set.
const std::string kKept = " (kept, the set is too small to drop frames)";

// Eccentricity and background equal those in medians(), so a frame made here can stand out only by
// its width or star count.
FrameQuality quality(double fwhm, std::int64_t stars = 100) {
    FrameQuality q;
    q.fwhm = fwhm;
    q.starCount = stars;
    q.eccentricity = 0.1;
    q.background = 0.1;
    return q;
}

QualityGate::SetMedians medians(double fwhm) {
    QualityGate::SetMedians m;
    m.fwhm = fwhm;
    m.eccentricity = 0.1;
    m.starCount = 100;
    m.background = 0.1;
    return m;
}

TEST(FrameVerdictsTest, RebuildFromRecord) {
    test::TempDir dir;
    const auto path = [&dir](const char* name) { return (dir / name).string(); };
    // L2 and L7 are named in the record but not created, which makes them the missing files.
    for (const char* name : {"L1.fits", "L3.fits", "L4.fits", "L5.fits", "L6.fits", "D1.fits", "F1.fits"})
        test::writeFile(path(name), "x");
    StackRecord record;
    // Rows come back as lights, excluded lights, darks, then flats, so the indices below stand for
    // L1, L2, L3, L4, L7, L5, L6, D1 and F1.
    record.lights = {path("L1.fits"), path("L2.fits"), path("L3.fits"), path("L4.fits"), path("L7.fits")};
    record.excludedLights = std::vector<std::string>{path("L5.fits"), path("L6.fits")};
    record.darks = {path("D1.fits")};
    record.flats = {path("F1.fits")};
    // D1 gets an entry only to show that a dark ignores it. L7 gets none, which decides its note
    // below.
    record.quality = std::map<std::string, FrameQuality>{{path("L3.fits"), quality(4.2)},
                                                         {path("L4.fits"), quality(4.5)},
                                                         {path("D1.fits"), quality(9)}};
    record.qualityMedians = medians(3.0);
    // L7 is auto-excluded although it is still listed among the lights, so the exclusion must
    // override that list. L6 has an empty flag list: excluded, but with no reason to print.
    record.autoExcluded = std::map<std::string, std::vector<QualityFlag>>{
        {path("L3.fits"), {QualityFlag::soft}}, {path("L7.fits"), {QualityFlag::trailed}}, {path("L6.fits"), {}}};
    record.alignmentSkipped = std::vector<std::string>{path("L3.fits"), path("L5.fits")};
    record.flaggedKept = std::map<std::string, std::vector<QualityFlag>>{{path("L4.fits"), {QualityFlag::soft}}};
    record.calibrationExcluded = std::vector<StackRecord::CalibrationExclusion>{
        {path("D1.fits"), 0.0123, 0.0456}, {path("D1.fits"), 0.5, 0.5}};
    record.qualityExempt = std::vector<std::string>{path("L4.fits")};

    const auto rows = fromRecord(record);
    ASSERT_EQ(rows.size(), 9u);
    // L1: nothing recorded.
    EXPECT_TRUE(rows[0].included);
    EXPECT_FALSE(rows[0].note);
    EXPECT_FALSE(rows[0].missing);
    // L2: deleted.
    EXPECT_TRUE(rows[1].missing);
    EXPECT_EQ(rows[1].note, "Missing");
    EXPECT_TRUE(rows[1].included);
    // L3: auto-excluded wins over alignment-skipped.
    EXPECT_FALSE(rows[2].included);
    EXPECT_TRUE(rows[2].autoExcluded);
    EXPECT_FALSE(rows[2].alignmentSkipped);
    // Worked out from the recorded median: 4.2 / 3.0 is 1.4, hence 40 %.
    EXPECT_EQ(rows[2].note, "Soft, 40 % above median");
    EXPECT_EQ(rows[2].quality, quality(4.2));
    // L4: flagged but kept, exempt.
    EXPECT_TRUE(rows[3].included);
    EXPECT_TRUE(rows[3].qualityExempt);
    // 4.5 / 3.0 gives 50 %. Being listed in flaggedKept is what adds the suffix; the exemption
    // does not suppress it.
    EXPECT_EQ(rows[3].note, "Soft, 50 % above median" + kKept);
    // L7: missing and auto-excluded: the reasons replace "Missing".
    EXPECT_TRUE(rows[4].missing);
    EXPECT_FALSE(rows[4].included);
    // L7 has a flag but no recorded quality to measure against the median, and the general text is
    // used.
    EXPECT_EQ(rows[4].note, "Excluded by quality");
    // L5: excluded light, alignment skipped.
    EXPECT_FALSE(rows[5].included);
    EXPECT_TRUE(rows[5].alignmentSkipped);
    EXPECT_EQ(rows[5].note, "Skipped: no star match");
    // L6: auto-excluded with no flags.
    EXPECT_TRUE(rows[6].autoExcluded);
    EXPECT_FALSE(rows[6].note);
    // D1: level guard, first entry wins; a dark takes no quality.
    EXPECT_EQ(rows[7].kind, FrameKind::dark);
    EXPECT_FALSE(rows[7].included);
    EXPECT_TRUE(rows[7].autoExcluded);
    EXPECT_FALSE(rows[7].quality);
    // Both levels come from the first of the two entries for D1; the second, with 0.5 twice, is
    // ignored.
    EXPECT_EQ(rows[7].note, "Level 0.0123, set 0.0456: looks like a different kind of frame");
    EXPECT_EQ(rows[8].kind, FrameKind::flat);
    EXPECT_TRUE(rows[8].included);
}

// Kind and included keep their defaults, so the row counts as an included light until a test
// changes it.
StackFrame light(const std::string& name, std::optional<FrameQuality> q) {
    StackFrame row;
    row.url = fs::path("/night") / name;
    row.quality = std::move(q);
    return row;
}

std::vector<std::string> names(const std::vector<StackFrame>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.url.filename().string());
    return out;
}

TEST(FrameVerdictsTest, SortedWorstFirst) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    FrameQuality dimmer = quality(3, 30);
    // Matches "a" in width and stars and differs only in light, so it ties with "a" on the first
    // two metrics and leads on the third.
    dimmer.light = 0.5;
    const std::vector<StackFrame> rows = {light("a", quality(3, 30)), light("b", quality(5, 12)),
                                          light("c", std::nullopt),   light("d", quality(4, 12)),
                                          light("e", quality(nan, 20)), light("f", dimmer)};
    using M = QualityGate::Metric;
    // Few stars are worst here. Ties keep list order, so "b" comes before "d" at 12 stars and "a"
    // before "f" at 30; "c", with nothing measured, goes last.
    EXPECT_EQ(names(sortedWorstFirst(rows, M::starCount, std::nullopt)),
              (std::vector<std::string>{"b", "d", "e", "a", "f", "c"}));
    // A large width is worst. The NaN of "e" ranks with the unmeasured "c" behind every finite
    // value.
    EXPECT_EQ(names(sortedWorstFirst(rows, M::fwhm, std::nullopt)),
              (std::vector<std::string>{"b", "d", "a", "f", "c", "e"}));
    // Only "f" has its light lowered; the other measured rows tie and keep list order.
    EXPECT_EQ(names(sortedWorstFirst(rows, M::light, std::nullopt)),
              (std::vector<std::string>{"f", "a", "b", "d", "e", "c"}));
}

// The survey mark is what lets judgeSurveyedLights consider a row; without it the row is passed
// over.
std::vector<StackFrame> surveyed(const std::vector<FrameQuality>& qualities) {
    std::vector<StackFrame> rows;
    for (std::size_t i = 0; i < qualities.size(); ++i) {
        rows.push_back(light("L" + std::to_string(i), qualities[i]));
        rows.back().surveyed = true;
    }
    return rows;
}

TEST(FrameVerdictsTest, SurveyGateKeepsAtLeastTwoLights) {
    // Row 1 is too wide and row 2 has too few stars. Dropping both would leave a single light, so
    // both stay in and carry the suffix.
    auto rows = surveyed({quality(3), quality(5), quality(3, 10)});
    ASSERT_TRUE(judgeSurveyedLights(rows));
    for (const auto& row : rows) EXPECT_TRUE(row.included && !row.autoExcluded);
    EXPECT_FALSE(rows[0].note);
    ASSERT_TRUE(rows[1].note && rows[2].note);
    EXPECT_TRUE(rows[1].note->ends_with(kKept));
    EXPECT_TRUE(rows[2].note->ends_with(kKept));
}

TEST(FrameVerdictsTest, SurveyGateDropsAndReadmits) {
    // The median of 3, 3, 5, 3 is 3, and 5 / 3 is 67 % above it. Three lights remain, enough for
    // the drop to go ahead.
    auto rows = surveyed({quality(3), quality(3), quality(5), quality(3)});
    const auto m = judgeSurveyedLights(rows);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->fwhm, 3);
    EXPECT_FALSE(rows[2].included);
    EXPECT_TRUE(rows[2].autoExcluded);
    EXPECT_EQ(rows[2].note, "Soft, 67 % above median");

    // A row that the gate itself dropped is judged again on the next call. At 3.1 it is about 3 %
    // above the median, so the exclusion and its note are both withdrawn.
    rows[2].quality = quality(3.1);
    ASSERT_TRUE(judgeSurveyedLights(rows));
    EXPECT_TRUE(rows[2].included);
    EXPECT_FALSE(rows[2].autoExcluded);
    EXPECT_FALSE(rows[2].note);
}

TEST(FrameVerdictsTest, SurveyGateSparesExemptAndHandExcludedLights) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto rows = surveyed({quality(3), quality(3), quality(5), quality(3), quality(9), quality(nan)});
    rows[2].qualityExempt = true;
    // Excluded while autoExcluded is false is how a choice by hand looks; the gate neither judges
    // such a row nor takes it back in.
    rows[4].included = false;  // left out by hand: not judged
    const auto m = judgeSurveyedLights(rows);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->fwhm, 3);  // neither the hand-excluded row nor the non-finite one moves the median
    EXPECT_TRUE(rows[2].included);
    EXPECT_FALSE(rows[2].autoExcluded);
    // The exempt row still gets its reason, but without the suffix, because the exemption keeps it
    // and not the size of the set.
    EXPECT_EQ(rows[2].note, "Soft, 67 % above median");
    EXPECT_FALSE(rows[4].included);
    EXPECT_FALSE(rows[4].autoExcluded);
    EXPECT_FALSE(rows[4].note);

    // With no surveyed row there is nothing to judge: no medians come back and the rows stay as
    // they were, even at widths of 3 and 5.
    auto untouched = surveyed({quality(3), quality(5)});
    for (auto& row : untouched) row.surveyed = false;
    const auto before = untouched;
    EXPECT_FALSE(judgeSurveyedLights(untouched));
    EXPECT_EQ(untouched, before);
}

TEST(FrameVerdictsTest, RunVerdictsAndNotices) {
    std::vector<StackFrame> rows = {light("L1", std::nullopt), light("L2", std::nullopt), light("L3", std::nullopt),
                                    light("L4", quality(3)),   light("L5", std::nullopt)};
    rows[3].surveyed = true;
    rows[4].included = false;
    StackFrame dark = light("D1", std::nullopt);
    dark.kind = FrameKind::dark;
    rows.push_back(dark);

    StackingPipeline::Judgement judgement;
    // Keys are full paths and match the /night folder that light() puts in front of each name.
    judgement.quality = {{"/night/L1", quality(3)}, {"/night/L2", quality(6)}, {"/night/L5", quality(3)}};
    judgement.medians = medians(3);
    // A judgement fills in qualities and notes only. L2 at 6 against a median of 3 is noted but
    // stays in until the report below excludes it.
    noteJudgement(rows, judgement);
    EXPECT_EQ(rows[1].note, "Soft, 100 % above median");  // flagged by the gate, still included
    EXPECT_TRUE(rows[1].included);
    EXPECT_FALSE(rows[4].quality);  // not included: untouched
    EXPECT_TRUE(rows[3].surveyed);  // no entry: untouched

    StackingPipeline::Report report;
    report.quality = {{"/night/L1", quality(3)}, {"/night/L2", quality(6)}, {"/night/L3", quality(3)}};
    report.qualityMedians = medians(3);
    report.autoExcluded = {{"/night/L2", {QualityFlag::soft}}};
    report.skipped = {"/night/L3"};
    // The first notice for D1 counts and the repeat is ignored. The third names a light, which a
    // notice about darks must not touch, so L1 stays included without a note.
    const std::vector<MasterBuilding::Notice> notices = {
        {MasterBuilding::Progress::Master::dark, "/night/D1", 0.0123, 0.0456},
        {MasterBuilding::Progress::Master::dark, "/night/D1", 0.9, 0.9},
        {MasterBuilding::Progress::Master::dark, "/night/L1", 0.9, 0.9}};
    noteResults(rows, report, notices);
    EXPECT_TRUE(rows[0].included);
    EXPECT_FALSE(rows[0].note);
    EXPECT_FALSE(rows[1].included);
    EXPECT_TRUE(rows[1].autoExcluded);
    EXPECT_EQ(rows[1].note, "Soft, 100 % above median");
    EXPECT_TRUE(rows[2].alignmentSkipped);
    EXPECT_EQ(rows[2].note, "Skipped: no star match");
    // L4 has no entry in the report, and its earlier survey result is cleared, whereas
    // noteJudgement left it in place.
    EXPECT_FALSE(rows[3].quality);
    EXPECT_FALSE(rows[3].surveyed);
    EXPECT_FALSE(rows[5].included);
    EXPECT_TRUE(rows[5].autoExcluded);
    EXPECT_EQ(rows[5].note, "Level 0.0123, set 0.0456: looks like a different kind of frame");
}

}  // namespace
}  // namespace velnor::app
