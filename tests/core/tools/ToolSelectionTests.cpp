/*
 * Checks the value that holds the chosen engines, the tool paths and the licence record. Which
 * tools run must follow from the engines alone, and equality must notice a change in a path, an
 * engine or the record.
 */
#include "core/tools/ToolSelection.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(ToolSelection, RunsFollowsTheEngineOfEachRole) {
    for (auto star : allStarRemovalEngines) {
        for (auto denoise : allDenoiseEngines) {
            ToolSelection s(star, denoise, std::nullopt, std::nullopt, std::nullopt);
            // Trying every pair shows that neither role's engine affects the other's tool; no
            // paths are needed for the answer.
            EXPECT_EQ(s.runs(StarNetTool::starNet2), star == StarRemovalEngine::starNet2);
            EXPECT_EQ(s.runs(StarNetTool::deepSNR), denoise == DenoiseEngine::deepSNR);
        }
    }
}

TEST(ToolSelection, PathsAndEquality) {
    const ToolSelection base(StarRemovalEngine::starNet2, DenoiseEngine::noiseXTerminator, "/opt/sn/starnet2",
                             std::nullopt, LicenseAcceptances("/tmp/a.json"));
    EXPECT_EQ(base.path(StarNetTool::starNet2), "/opt/sn/starnet2");
    EXPECT_FALSE(base.path(StarNetTool::deepSNR));

    ToolSelection emptyPath = base;
    // An empty path is still a set path, so it differs from `std::nullopt`.
    emptyPath.deepSNRPath = "";
    EXPECT_NE(emptyPath, base);

    ToolSelection noRecord = base;
    noRecord.licenseAcceptances.reset();
    EXPECT_NE(noRecord, base);
    ToolSelection otherRecord = base;
    otherRecord.licenseAcceptances = LicenseAcceptances("/tmp/b.json");
    EXPECT_NE(otherRecord, base);
    ToolSelection sameRecord = base;
    // A separately built record with the same path compares equal.
    sameRecord.licenseAcceptances = LicenseAcceptances("/tmp/a.json");
    EXPECT_EQ(sameRecord, base);
    ToolSelection otherEngine = base;
    otherEngine.denoise = DenoiseEngine::deepSNR;
    EXPECT_NE(otherEngine, base);
}

}  // namespace
}  // namespace velnor
