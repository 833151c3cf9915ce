#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/cli/ProgramRunner.hpp"
#include "tests/support/SampleNight.hpp"
#include "tests/support/Sanitizers.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

// A night stacked under address-space limits from far too small to roomy:
// each run either finishes or ends with the sentence for memory, and never
// lays the shortage at a light's door ("Cannot open FITS file: <light>",
// "Unsupported FITS <light>: … need more memory than is available").
TEST(MemoryLimit, ARunFinishesOrSaysMemoryRanOutNeverBlamingALight) {
    // The address sanitizer reserves terabytes of address space: no limit can be set under it.
    if (test::addressSanitizer) GTEST_SKIP() << "no address-space limit under the address sanitizer";
    test::TempDir home("velnor-cli-memory");
    const fs::path dir = fs::canonical(home.path());
    test::SampleNight::Parameters p;
    p.width = 1200;
    p.height = 800;
    p.lights = 6;
    p.darks = p.flats = p.biases = 0;
    p.defects = {};
    const auto written = test::SampleNight(p).write(dir / "night");
    std::vector<std::string> arguments;
    for (const fs::path& light : written.lights) arguments.push_back(light.string());
    arguments.insert(arguments.end(), {"-o", "out/m.tiff", "--no-quality-gate"});

    bool finished = false;
    for (const std::uint64_t megabytes : {150, 250, 300, 350, 400, 450, 500, 600, 800}) {
        SCOPED_TRACE(std::to_string(megabytes) + " MB");
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        test::ProgramOptions options;
        options.addressSpaceLimit = megabytes << 20;
        const test::ProgramOutcome outcome = test::startProgram(arguments, dir, dir, options)->wait();
        for (const fs::path& light : written.lights)
            EXPECT_EQ(outcome.standardError.find(light.filename().string()), std::string::npos)
                << outcome.standardError;
        if (outcome.status == 0) {
            finished = true;
            EXPECT_TRUE(fs::exists(dir / "out" / "m.tiff"));
            continue;
        }
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.standardError, "Error: Not enough memory to stack the frames.\n");
        // A night too large for the limit is refused before work, or says what the run held.
        if (!outcome.standardOutput.empty()) {
            EXPECT_NE(outcome.standardOutput.find("\nMemory ran out with "), std::string::npos)
                << outcome.standardOutput;
        }
    }
    // The heaps the threads share leave a night of 1200 × 800 lights room within the larger limits.
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace velnor
