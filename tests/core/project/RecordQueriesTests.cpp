/*
 * Checks two questions asked of stack records: which earlier version decides why a light was left
 * out, and whether two records describe masters with the same pixel grid. The first is fed with
 * small versions that each leave out one path. The second starts from two matching records, lets a
 * case change one or both, and asks in both directions. Neither test reads or writes a file.
 */
#include <gtest/gtest.h>

#include "core/project/ProjectPackage.hpp"
#include "core/project/StackRecord.hpp"

namespace velnor {
namespace {

using Flags = std::vector<QualityFlag>;

// Makes a version whose record leaves out one path with the given flags. Without a trail the
// record gets no quality map at all, so the lookup has to cope with the whole map missing, not
// just the trail.
ProjectVersion leftOut(std::int64_t number, const std::string& path, Flags flags, std::optional<double> trail) {
    StackRecord r;
    r.autoExcluded = std::map<std::string, Flags>{{path, flags}};
    if (trail) {
        FrameQuality q;
        q.trail = FrameQuality::Trail{*trail, 10};
        r.quality = std::map<std::string, FrameQuality>{{path, q}};
    }
    return ProjectVersion(number, r, std::nullopt);
}

TEST(RecordQueries, TheHighestVersionThatLeftALightOutWithFlagsDecides) {
    // The numbers come in the order 1, 3, 2, so neither the first nor the last entry is the right
    // answer; the version numbers have to be compared.
    const std::vector<ProjectVersion> versions = {
        leftOut(1, "P", {QualityFlag::soft}, 1.0),
        leftOut(3, "P", {QualityFlag::trailed, QualityFlag::dim}, 3.0),
        leftOut(2, "P", {QualityFlag::background}, 2.0),
    };
    const auto verdicts = StackRecord::excludedVerdictsFor({"P", "Q"}, versions);
    ASSERT_EQ(verdicts.size(), 1u);  // Q was left out by the user only
    // Flags, version number and trail length must come from the same version, here number 3 with a
    // trail of 3.0.
    EXPECT_EQ(verdicts.at("P"), StackRecord::ExcludedVerdict({QualityFlag::trailed, QualityFlag::dim}, 3, 3.0));

    EXPECT_TRUE(StackRecord::excludedVerdictsFor({}, versions).empty());
    EXPECT_TRUE(StackRecord::excludedVerdictsFor({"P"}, {}).empty());

    // An empty flag list decides nothing; a version without a trail gives none.
    const auto lower = StackRecord::excludedVerdictsFor(
        {"P"}, {leftOut(3, "P", {}, 9.0), leftOut(2, "P", {QualityFlag::trailed}, std::nullopt)});
    // Version 3 is higher but has no flags, so version 2 decides. The 9.0 trail of version 3 must
    // not leak into the verdict.
    EXPECT_EQ(lower.at("P"), StackRecord::ExcludedVerdict({QualityFlag::trailed}, 2, std::nullopt));

    // Equal numbers keep the given order.
    const auto tie = StackRecord::excludedVerdictsFor(
        {"P"}, {leftOut(4, "P", {QualityFlag::soft}, std::nullopt), leftOut(4, "P", {QualityFlag::dim}, std::nullopt)});
    // Both versions are number 4, so the first one given wins with soft, and the flags of the two
    // are not merged.
    EXPECT_EQ(tie.at("P").flags, Flags{QualityFlag::soft});
}

// The change receives both records after they were made to match, so a case states just its
// difference.
struct SharesCase {
    const char* name;
    std::function<void(StackRecord&, StackRecord&)> change;
    bool shares;
};

TEST(RecordQueries, SharesMasterPixels) {
    const std::vector<SharesCase> cases = {
        {"same", [](StackRecord&, StackRecord&) {}, true},
        {"crop on one side", [](StackRecord& a, StackRecord&) { a.crop = CropRect{0, 0, 10, 10}; }, false},
        {"crops differ",
         [](StackRecord& a, StackRecord& b) {
             a.crop = CropRect{0, 0, 10, 10};
             b.crop = CropRect{0, 1, 10, 10};
         },
         false},
        {"unknown width ignores size and geometry",
         [](StackRecord& a, StackRecord& b) {
             // Only one side has width 0, yet the other side's different height and missing
             // geometry no longer count. One unknown size is enough to skip both comparisons.
             a.masterWidth = 0;
             b.masterHeight = 5;
             b.geometry.reset();
         },
         true},
        {"sizes differ", [](StackRecord&, StackRecord& b) { b.masterHeight = 201; }, false},
        {"geometry on one side", [](StackRecord&, StackRecord& b) { b.geometry.reset(); }, false},
        {"origin one pixel apart", [](StackRecord&, StackRecord& b) { b.geometry->originX += 1; }, false},
        {"no geometries",
         [](StackRecord& a, StackRecord& b) {
             a.geometry.reset();
             b.geometry.reset();
         },
         true},
    };
    for (const auto& c : cases) {
        // Fresh records for each case keep one change from reaching the next.
        StackRecord a, b;
        a.masterWidth = b.masterWidth = 300;
        a.masterHeight = b.masterHeight = 200;
        a.geometry = b.geometry = StackRecord::MasterGeometry("/n/ref.fit", 3, 4);
        c.change(a, b);
        EXPECT_EQ(a.sharesMasterPixels(b), c.shares) << c.name;
        // Several cases change one record only, so asking the other way round shows that the
        // answer does not depend on which record is asked.
        EXPECT_EQ(b.sharesMasterPixels(a), c.shares) << c.name << " (reversed)";
    }
}

}  // namespace
}  // namespace velnor
