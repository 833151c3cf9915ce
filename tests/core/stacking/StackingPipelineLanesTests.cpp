// The stacking run prepares frames on as many lanes as cores and memory
// allow; the master, the log, the events and their order are those of a run
// on one lane.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "core/image/Parallel.hpp"
#include "core/image/ResourceLimits.hpp"
#include "core/stacking/StackingPipeline.hpp"
#include "tests/support/SampleNight.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

// `count` mono lights of 320 × 240 without calibration frames, written into `folder`.
std::vector<fs::path> monoLights(const fs::path& folder, int count) {
    test::SampleNight::Parameters p;
    p.width = 320;
    p.height = 240;
    p.lights = count;
    p.darks = p.flats = p.biases = 0;
    p.starCount = 120;
    return test::SampleNight(p).writeMonoLights(folder);
}

/// The master's bytes and every callback of a run, in the order they came.
std::string runNight(const std::vector<fs::path>& lights, const std::optional<CalibrationSet>& calibration,
                     bool watchingAlignedFrames = true) {
    std::string trace;
    auto note = [&trace](const std::string& line) { trace += line + "\n"; };
    StackingPipeline pipeline(
        StarDetector(5, 400, 4, 2500, true), Aligner(2.0, 40, {0.9, 1.1}, 100.0), Stacker(3, 2), calibration,
        std::nullopt, std::nullopt, 0.9, true, QualityGate::Thresholds{}, {},
        [&](std::string_view line) { note("log " + std::string(line)); },
        [&](const StackingPipeline::Progress& e) {
            note("progress " + std::to_string(static_cast<int>(e.kind)) + " " + std::to_string(e.completed) + "/" +
                 std::to_string(e.total) + " frame " + std::to_string(e.frame) + " frames " + std::to_string(e.frames));
        },
        [&](const fs::path& url, const ImageBuffer& frame, const std::vector<Star>& stars) {
            note("detected " + url.filename().string() + " " + std::to_string(frame.width) + "x" +
                 std::to_string(frame.height) + " " + std::to_string(stars.size()));
        },
        [&](const ImageBuffer& frame, const AlignedFrames::Footprint& footprint) {
            note("aligned " + std::to_string(frame.width) + "x" + std::to_string(frame.height) + " from " +
                 std::to_string(footprint.sourceWidth) + "x" + std::to_string(footprint.sourceHeight));
        });
    if (!watchingAlignedFrames) pipeline.frameAligned = nullptr;
    pipeline.inMemoryFrameBudgetBytes = std::int64_t{1} << 40;
    const auto result = pipeline.run(lights, CancellationToken::none);
    note("master " + std::to_string(result.master.width) + "x" + std::to_string(result.master.height));
    trace.append(reinterpret_cast<const char*>(result.master.pixels.data()),
                 result.master.pixels.size() * sizeof(float));
    return trace;
}

TEST(StackingPipelineLanes, ManyLanesGiveTheMasterAndEventsOfOneLane) {
    // (The fresh copy below runs this test again up to its own one-lane run, on one CPU.)
    if (!std::getenv("VELNOR_TEST_ONE_LANE_TRACE") && ResourceLimits::detectProcessorCount() < 2)
        GTEST_SKIP() << "needs two usable CPUs for several lanes";
    test::TempDir folder("velnor-pipeline-lanes");
    test::SampleNight::Parameters p;
    p.width = 360;
    p.height = 280;
    p.lights = 10;
    p.darks = 2;
    p.flats = 2;
    p.biases = 2;
    p.starCount = 150;
    p.defects = {{4, test::SampleNight::Defect::cloud}};
    const auto written = test::SampleNight(p).write(folder.path());
    const CalibrationSet calibration =
        CalibrationSet::build(written.darks, written.flats, written.biases, Stacker(3, 2), {});

    // The one-lane run happens in a fresh copy of this program held to one
    // CPU (lanes and row workers are sized once per process); it writes what
    // it saw where the environment says.
    const fs::path oneLane = folder / "one-lane.bin";
    const char* given = std::getenv("VELNOR_TEST_ONE_LANE_TRACE");
    const std::string target = given ? given : oneLane.string();
    ::setenv("VELNOR_TEST_ONE_LANE_TRACE", target.c_str(), 1);

    ParallelRows::forRows(64, 1, CancellationToken::none, Parallelism::full, [](auto, auto) {});  // pool exists before
    cpu_set_t original;
    CPU_ZERO(&original);
    ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
    cpu_set_t single;
    CPU_ZERO(&single);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &original)) {
            CPU_SET(cpu, &single);
            break;
        }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(::sched_setaffinity(0, sizeof single, &single), 0);
    EXPECT_EXIT(
        {
            if (activeProcessorCount() != 1) std::_Exit(3);
            const std::string trace = runNight(written.lights, calibration);
            std::ofstream out(target, std::ios::binary);
            out << trace;
            out.close();
            // The copy made its own night, which exiting this way would leave behind.
            if (given) {
                std::error_code ignored;
                fs::remove_all(folder.path(), ignored);
            }
            std::_Exit(out ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    ::sched_setaffinity(0, sizeof original, &original);
    GTEST_FLAG_SET(death_test_style, "fast");
    ::unsetenv("VELNOR_TEST_ONE_LANE_TRACE");

    const std::string many = runNight(written.lights, calibration);
    std::ifstream in(target, std::ios::binary);
    const std::string one((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(one.empty());
    // Lines first, for a readable failure; then every byte of the master.
    EXPECT_EQ(many.substr(0, many.find("master ")), one.substr(0, one.find("master ")));
    EXPECT_TRUE(many == one) << "the master differs between one lane and many";
}

// A mono night's frames are kept as one channel unless the caller watches
// each aligned frame; the master is the same to the bit either way. The
// frames are larger than one piece of the side-by-side grey check.
TEST(StackingPipelineLanes, MonoFramesKeptAsOneChannelGiveTheSameMaster) {
    test::TempDir folder("velnor-pipeline-mono");
    const auto lights = monoLights(folder / "lights", 8);
    const std::string watched = runNight(lights, std::nullopt);
    const std::string kept = runNight(lights, std::nullopt, false);
    const auto master = [](const std::string& trace) { return trace.substr(trace.find("master ")); };
    ASSERT_NE(watched.find("aligned 320x240"), std::string::npos);
    EXPECT_TRUE(master(watched) == master(kept)) << "the master differs with frames kept as one channel";
    // The log tells what the store held (eight packed planes, about 1.6 MB,
    // where three float channels would take 7.4 MB), and names no colour.
    const std::string log = kept.substr(0, kept.find("master "));
    std::smatch held;
    ASSERT_TRUE(std::regex_search(log, held, std::regex("log Aligned frames: ([0-9]+) MB in memory\n"))) << log;
    EXPECT_LE(std::stoi(held[1].str()), 3) << log;
    EXPECT_NE(log.find("log Sky levels matched before rejection ("), std::string::npos) << log;
    EXPECT_EQ(log.find("green"), std::string::npos) << log;
}

// A colour light in a mono night (one light read through a colour-filter
// pattern) is matched against the reference's plane made into three
// channels again: the master is the same to the bit as when every frame is
// kept whole with the reference's three channels.
TEST(StackingPipelineLanes, ColourLightInAMonoNightGivesTheSameMaster) {
    test::TempDir folder("velnor-pipeline-mono-colour");
    const auto lights = monoLights(folder / "lights", 6);
    // The last light's header gains a pattern card where its END card was.
    {
        std::fstream file(lights.back(), std::ios::in | std::ios::out | std::ios::binary);
        std::string header(2880, ' ');
        ASSERT_TRUE(file.read(header.data(), 2880));
        std::size_t end = 0;
        while (end < header.size() && header.compare(end, 8, "END     ") != 0) end += 80;
        ASSERT_LT(end + 80, header.size());
        std::string card = "BAYERPAT= 'RGGB    '";
        card.resize(80, ' ');
        header.replace(end, 80, card);
        header.replace(end + 80, 8, "END     ");
        file.seekp(0);
        ASSERT_TRUE(file.write(header.data(), 2880));
    }
    const std::string watched = runNight(lights, std::nullopt);
    const std::string kept = runNight(lights, std::nullopt, false);
    const auto master = [](const std::string& trace) { return trace.substr(trace.find("master ")); };
    ASSERT_NE(watched.find("aligned 320x240"), std::string::npos);
    ASSERT_EQ(watched.find("skip Light_0005"), std::string::npos) << "the colour light was not aligned";
    ASSERT_EQ(watched.find("Reference: Light_0005"), std::string::npos) << "the colour light is the reference";
    EXPECT_TRUE(master(watched) == master(kept)) << "the master differs with frames kept as one channel";
}

}  // namespace
}  // namespace velnor
