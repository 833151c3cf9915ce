#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/cli/ProgramRunner.hpp"
#include "tests/support/BuiltPaths.hpp"
#include "tests/support/HostileFiles.hpp"
#include "tests/support/SampleNight.hpp"
#include "tests/support/Sanitizers.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

struct HostileRun {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;
};

// Files whose headers claim far more than they hold end the program with the
// reader's sentence at once, under a 2 GiB address-space limit and without
// ever holding 500 MB: a 20 GB sparse FITS frame among good lights, and a few
// hundred bytes of progressive JPEG claiming 11000 × 11000 pixels to re-stretch.
TEST(HostileFiles, EndTheRunAtOnceInLittleMemory) {
    test::TempDir home("velnor-cli-hostile");
    const fs::path dir = fs::canonical(home.path());
    test::SampleNight::Parameters p;
    p.width = 256;
    p.height = 192;
    p.lights = 12;
    p.darks = p.flats = p.biases = 0;
    p.starCount = 40;
    p.nebula = false;
    p.defects = {};
    const auto written = test::SampleNight(p).write(dir / "night");
    test::writeSparseFits(dir / "huge.fits", 100000, 100000);
    test::writeFile(dir / "claim.jpg", test::withClaimedSize(test::flatJpeg(16, 16, 1, true, false), 11000, 11000));
    fs::create_directory(dir / "out");

    std::vector<std::string> stack;
    for (std::size_t i = 0; i < written.lights.size(); ++i) {
        if (i == 6) stack.push_back("huge.fits");
        stack.push_back(written.lights[i].string());
    }
    stack.insert(stack.end(), {"-o", "out/m.tiff", "--no-quality-gate"});
    const std::vector<HostileRun> runs = {
        {"stack", stack,
         "Error: Unsupported FITS huge.fits: 100000x100000 pixels is more than the 268435456 a frame may have\n"},
        {"restretch", {"--restretch", "claim.jpg", "-o", "out/c.tiff"}, "Error: Cannot open image: claim.jpg\n"},
    };
    test::ProgramOptions options;
    // The address sanitizer reserves terabytes of address space: no limit can be set under it.
    if (!test::addressSanitizer) options.addressSpaceLimit = std::uint64_t{2} << 30;
    for (const HostileRun& run : runs) {
        const auto start = std::chrono::steady_clock::now();
        const test::ProgramOutcome outcome = test::startProgram(run.arguments, dir, dir, options)->wait();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(outcome.status, 1) << run.name;
        EXPECT_TRUE(outcome.standardError.ends_with(run.message)) << run.name << ": " << outcome.standardError;
        // Milliseconds in truth; the bound only keeps a slow machine from failing the test.
        EXPECT_LT(took, std::chrono::seconds(60)) << run.name;
        EXPECT_LT(outcome.peakResidentBytes, std::int64_t{500} << 20) << run.name;
    }
    EXPECT_FALSE(fs::exists(dir / "out/m.tiff"));
    EXPECT_FALSE(fs::exists(dir / "out/c.tiff"));
}

// A JPEG claiming 11000 × 11000 pixels, padded with zero bytes so that its
// data looks long enough, is refused before decoding on a machine whose
// memory cannot hold it (here 64 MiB), and the message says why.
TEST(HostileFiles, APaddedClaimIsRefusedForTheMemoryItWouldTake) {
    test::TempDir home("velnor-cli-padded");
    const fs::path dir = fs::canonical(home.path());
    test::writeFile(dir / "padded.jpg", test::withClaimedSize(test::flatJpeg(16, 16, 1, false, false), 11000, 11000) +
                                            std::string(250'000, '\0'));
    fs::create_directory(dir / "out");
    test::ProgramOptions options;
    options.extraEnvironment["LD_PRELOAD"] = velnor::test::smallMemoryLibrary();
    options.extraEnvironment["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    const test::ProgramOutcome outcome =
        test::startProgram({"--restretch", "padded.jpg", "-o", "out/c.tiff"}, dir, dir, options)->wait();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.standardError.ends_with(
        "Error: Cannot open image: padded.jpg: its 11000 \u00D7 11000 pixels need more memory than is available.\n"))
        << outcome.standardError;
    EXPECT_LT(outcome.peakResidentBytes, std::int64_t{500} << 20);
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

}  // namespace
}  // namespace velnor
