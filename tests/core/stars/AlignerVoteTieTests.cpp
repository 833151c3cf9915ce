// The voting of the aligner's search: when two unclaimed target stars lie at the
// same distance from a reference star's predicted place, the later one in the
// list is claimed, which leaves the earlier one free for the next reference star.
#include <gtest/gtest.h>

#include <vector>

#include "core/stars/Aligner.hpp"

namespace velnor {

TEST(AlignerVotes, EqualDistancesClaimTheLaterTargetStar) {
    // A field on an integer grid, so the matching hypothesis is exactly the identity.
    std::vector<Star> reference, target;
    for (int k = 0; k < 20; ++k) {
        const Star s(200.0 + 137.0 * (k % 5) + 11.0 * k, 150.0 + 173.0 * (k / 5) + 7.0 * (k % 3), 1000.0 - k);
        reference.push_back(s);
        target.push_back(s);
    }
    // Reference stars A at (1500, 1000) and, later, B at (1502.5, 1000).
    reference.emplace_back(1500.0, 1000.0, 10.0);
    reference.emplace_back(1502.5, 1000.0, 9.0);
    // Target stars 1 px either side of A: the earlier at +1 (1.5 px from B), the later at -1 (3.5 px from B).
    target.emplace_back(1501.0, 1000.0, 10.0);
    target.emplace_back(1499.0, 1000.0, 9.0);

    const auto found = Aligner(2.0, 40, {0.9, 1.1}, 100.0).estimate(reference, target);
    ASSERT_TRUE(found.has_value());
    // A claims the later star, B the earlier: every reference star votes. Were the
    // earlier star given to A, B would find nothing within 2 px and the count would be 21.
    EXPECT_EQ(found->votes, 22);
}

}  // namespace velnor
