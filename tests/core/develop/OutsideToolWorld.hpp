#pragma once
// A private world for the development tests that run outside programs: the
// stand-ins on a private PATH, no standard program locations, a private
// temporary folder (where the layer builds put their work folders) and a
// private licence record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/develop/PostStackPipeline.hpp"
#include "core/tools/LicenseAcceptances.hpp"
#include "core/tools/StarNetLicense.hpp"
#include "core/tools/StarNetTools.hpp"
#include "core/tools/StarSeparator.hpp"
#include "tests/support/BuiltPaths.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::test {

/// A linear picture with a sky that rises linearly to the right, a little
/// noise and Gaussian stars.
inline ImageBuffer syntheticMaster(std::int64_t width, std::int64_t height, int stars = 150,
                                   unsigned seed = 7) {
    ImageBuffer image(width, height);
    // A fixed seed makes the picture repeatable. Sky noise and stars draw from this one generator,
    // so adding or reordering draws changes everything after them.
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    for (std::int64_t y = 0; y < height; ++y)
        for (std::int64_t x = 0; x < width; ++x) {
            // Runs from 0.05 at the left towards 0.09 at the right, plus at most 0.01 down the
            // picture; halfway along the top row it is 0.07.
            const float sky = 0.05f + 0.04f * static_cast<float>(x) / static_cast<float>(width) +
                              0.01f * static_cast<float>(y) / static_cast<float>(height);
            // Blue gets 0.9 of the sky level, so the background is not neutral, and each channel
            // draws its own noise.
            for (int c = 0; c < 3; ++c)
                image.pixels[image.index(x, y) + c] = sky * (c == 2 ? 0.9f : 1.0f) + noise(random);
        }
    // The margin of 8 keeps the 13 by 13 star patch inside the picture: a centre at 8 starts at
    // pixel 2. Both sides must therefore be at least 16 pixels.
    std::uniform_real_distribution<double> across(8, static_cast<double>(width) - 8);
    std::uniform_real_distribution<double> down(8, static_cast<double>(height) - 8);
    std::uniform_real_distribution<double> brightness(0.1, 0.8);
    for (int s = 0; s < stars; ++s) {
        const double cx = across(random), cy = down(random), peak = brightness(random);
        for (std::int64_t y = static_cast<std::int64_t>(cy) - 6; y <= static_cast<std::int64_t>(cy) + 6; ++y)
            for (std::int64_t x = static_cast<std::int64_t>(cx) - 6; x <= static_cast<std::int64_t>(cx) + 6; ++x) {
                const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                // A Gaussian with a sigma of 1.6 pixels. Six pixels from the centre it is down to
                // about 0.0009 of the peak, so cutting the patch there leaves no visible edge.
                const float v = static_cast<float>(peak * std::exp(-r2 / (2 * 1.6 * 1.6)));
                // Light is added to the sky equally in all channels. Overlapping stars sum up and
                // nothing is clamped.
                for (int c = 0; c < 3; ++c) image.pixels[image.index(x, y) + c] += v;
            }
    }
    return image;
}

class OutsideToolWorld : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(temp);
        // An empty list is a real setting that names no places, unlike the nullopt passed in
        // TearDown.
        StarSeparator::setStandardLocations(std::vector<std::filesystem::path>{});
        StarNetTools::setStandardFolders(std::vector<std::filesystem::path>{});
        rcAstro = install(velnor::test::fakeRcAstro(), "rc-astro");
    }
    void TearDown() override {
        // The settings are static and outlive the fixture object, so the empty lists are taken
        // back here for tests that follow.
        StarSeparator::setStandardLocations(std::nullopt);
        StarNetTools::setStandardFolders(std::nullopt);
    }

    std::filesystem::path install(const std::filesystem::path& from, const std::string& name) {
        const auto program = bin / name;
        std::filesystem::copy_file(from, program, std::filesystem::copy_options::overwrite_existing);
        // Replaces the copied permission bits with read, write and execute for the owner, so the
        // copy can be started.
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        return program;
    }

    /// StarNet2's stand-in with its licence, the licence accepted in the private record.
    void installStarNet2() {
        const auto program = install(velnor::test::fakeStarNet(), "starnet2");
        // The licence has to lie beside the program before the lookup below, which is given the
        // program's path and whose result is dereferenced unchecked.
        std::filesystem::copy_file(velnor::test::fakeStarNetLicence(), bin / "LICENSE.txt",
                                   std::filesystem::copy_options::overwrite_existing);
        LicenseAcceptances::standard().accept(*StarNetLicense::find(StarNetTool::starNet2, program));
    }

    /// Names left in the private temporary folder.
    std::vector<std::string> leftInTemp() const {
        std::vector<std::string> names;
        // Looks at the top level alone and in no particular order, so sort before comparing
        // several names.
        for (const auto& entry : std::filesystem::directory_iterator(temp))
            names.push_back(entry.path().filename().string());
        return names;
    }

    /// The arguments of the stand-in's last run.
    std::vector<std::string> lastArguments() const {
        // Each line of the file becomes one entry; if the file does not exist the list is empty.
        std::ifstream in(argsFile);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    PostStackPipeline pipeline(StarRemovalEngine starRemoval = StarRemovalEngine::starXTerminator,
                               DenoiseEngine denoise = DenoiseEngine::noiseXTerminator,
                               PostStackPipeline::ShouldCancel shouldCancel = {}) {
        // The log callback captures this fixture, so the returned pipeline must not outlive it.
        return PostStackPipeline(std::nullopt,
                                 ToolSelection(starRemoval, denoise, std::nullopt, std::nullopt,
                                               LicenseAcceptances::standard()),
                                 [this](std::string_view line) {
                                     // Locked because log lines may arrive from another thread
                                     // than the test's.
                                     std::lock_guard guard(logMutex);
                                     logLines.emplace_back(line);
                                 },
                                 std::move(shouldCancel));
    }

    bool logged(const std::string& line) {
        std::lock_guard guard(logMutex);
        // Matches a whole line exactly, not a part of one.
        return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
    }

    // Must stay the first member: the paths and environment values below are built from it in
    // declaration order and destroyed before it.
    TempDir dir;
    std::filesystem::path bin = dir / "bin";
    std::filesystem::path temp = dir / "tmp";
    std::filesystem::path argsFile = dir / "args.txt";
    std::filesystem::path rcAstro;
    ScopedEnv path{"PATH", bin.string()};
    ScopedEnv tmpdir{"TMPDIR", temp.string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    ScopedEnv record{"VELNOR_ACCEPTED_LICENSES", (dir / "accepted.json").string()};
    // Names the file that lastArguments reads back.
    ScopedEnv args{"FAKE_RC_ASTRO_ARGS", argsFile.string()};
    // Guards logLines.
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

}  // namespace velnor::test
