#include "core/stars/QualityGateSet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velnor {
namespace {

using F = QualityFlag;
using QualityGate::Candidate;

FrameQuality record(double fwhm, double uneven = 0.1, std::int64_t stars = 100) {
    FrameQuality q{stars, fwhm, 0.2, 0.05};
    q.unevenness = uneven;
    return q;
}

// The lights of one set, judged as a run judges those it is given.
TEST(QualityGateSet, LeavesOutTheFlaggedLightsThatAreNotExemptWhileTwoStay) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        std::vector<std::optional<FrameQuality>> qualities;
        std::vector<bool> exempt;
        std::vector<std::vector<F>> flags;
        std::vector<bool> leftOut;
        bool tooSmall;
        double medianFWHM;
    };
    const std::vector<Case> cases = {
        {"soft light out", {record(3), record(3), record(6), record(3)}, {false, false, false, false},
         {{}, {}, {F::soft}, {}}, {false, false, true, false}, false, 3},
        {"exempt light flagged but kept", {record(3), record(3), record(6), record(3)}, {false, false, true, false},
         {{}, {}, {F::soft}, {}}, {false, false, false, false}, false, 3},
        // Two of three flagged: fewer than two would stay, so none is left out.
        {"set too small", {record(3), record(6), record(3, 0.5)}, {false, false, false},
         {{}, {F::soft}, {F::unevenSky}}, {false, false, false}, true, 3},
        // A light not measured yet counts as staying (so two stay here), is
        // never flagged and moves no median.
        {"unmeasured light stays", {record(3), record(6), std::nullopt, record(3, 0.1, 10)},
         {false, false, false, false}, {{}, {F::soft}, {}, {F::fewStars}}, {false, true, false, true}, false, 3},
        // A value that is not finite stays out of its own median only: the
        // light's FWHM of 2 still takes part, so the medians are 2 and both 3.5 and 3 are soft.
        {"non-finite value", {record(2, nan), record(2), record(2), record(3), record(3.5)},
         {false, false, false, false, false}, {{}, {}, {}, {F::soft}, {F::soft}}, {false, false, false, true, true},
         false, 2},
    };
    for (const Case& c : cases) {
        std::vector<Candidate> lights;
        for (std::size_t i = 0; i < c.qualities.size(); ++i)
            lights.push_back({c.qualities[i] ? &*c.qualities[i] : nullptr, c.exempt[i]});
        const QualityGate::SetVerdicts verdicts = QualityGate::judgeSet(lights, QualityGate::Thresholds{});
        ASSERT_TRUE(verdicts.medians) << c.name;
        EXPECT_EQ(verdicts.medians->fwhm, c.medianFWHM) << c.name;
        EXPECT_EQ(verdicts.flags, c.flags) << c.name;
        EXPECT_EQ(verdicts.leftOut, c.leftOut) << c.name;
        EXPECT_EQ(verdicts.tooSmallToDrop, c.tooSmall) << c.name;
        EXPECT_EQ(verdicts.leftOutCount(), static_cast<std::size_t>(std::count(c.leftOut.begin(), c.leftOut.end(), true)))
            << c.name;
    }

    const std::vector<Candidate> unmeasured(3);
    const QualityGate::SetVerdicts none = QualityGate::judgeSet(unmeasured, QualityGate::Thresholds{});
    EXPECT_FALSE(none.medians);
    EXPECT_EQ(none.leftOut, std::vector<bool>(3, false));
    EXPECT_FALSE(none.tooSmallToDrop);
}

}  // namespace
}  // namespace velnor
