/*
 * Covers star separation, denoising and sharpening through an external command-line tool. A call
 * finds the tool, writes the image into a work folder as TIFF, starts the tool, checks its output
 * and clears the folder on success. The RCAstro fixture hides real installations by replacing PATH
 * and the standard locations, and FAKE_RC_ASTRO variables tell the fake tool how to behave. Beyond
 * the normal run, the tests pin down the error texts, how quickly a cancelled run ends together
 * with its child processes, and how the tool's product list is read.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <optional>

#include "core/tools/StarSeparator.hpp"
#include "core/util/JSONCodingError.hpp"
#include "tests/support/BuiltPaths.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

using namespace velnor;
namespace fs = std::filesystem;
using velnor::test::ScopedEnv;

namespace {

// Puts the stand-in on a private PATH as "rc-astro" and hides every standard location.
class RCAstro : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(bin / "x");
        fs::create_symlink(velnor::test::fakeRcAstro(), bin.path() / "x" / "rc-astro");
        const char* old = std::getenv("PATH");
        // Copied into a string before setenv runs, because the pointer from getenv may no longer
        // be valid after the change.
        savedPath = old ? old : "";
        ::setenv("PATH", (bin.path() / "x").c_str(), 1);
        StarSeparator::setStandardLocations(std::vector<fs::path>{});
    }
    void TearDown() override {
        ::setenv("PATH", savedPath.c_str(), 1);
        // Like PATH, this setting belongs to the whole process and would otherwise reach later
        // tests.
        StarSeparator::setStandardLocations(std::nullopt);
    }
    // Reads one argument per line. It gives an empty list unless the test pointed
    // FAKE_RC_ASTRO_ARGS at this file and the tool was started.
    std::vector<std::string> recordedArgs() {
        std::ifstream in(work / "args.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // A flat background of 0.1, 0.11 and 0.12 in the three channels, with stars of 0.9 in the
    // second channel every 40 pixels from (20, 20). A 64x48 image has two stars, at x = 20 and x =
    // 60.
    ImageBuffer image(std::int64_t w, std::int64_t h) {
        ImageBuffer img(w, h);
        for (std::int64_t i = 0; i < img.pixelCount(); ++i)
            for (int c = 0; c < 3; ++c) img.pixels[i * 3 + c] = 0.1f + 0.01f * c;
        for (std::int64_t y = 20; y < h; y += 40)
            for (std::int64_t x = 20; x < w; x += 40) img.pixels[img.index(x, y) + 1] = 0.9f;
        return img;
    }
    test::TempDir bin, work;
    std::string savedPath;
};

// Signal 0 delivers nothing and just tells whether the process exists. An ended process that
// nobody has waited for still exists, so its state is read from /proc and Z counts as ended. When
// the state cannot be read, the process is taken to be gone.
bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
    return false;
}

}  // namespace

TEST_F(RCAstro, SeparationRunsExactCommandAndCleansUp) {
    ScopedEnv args("FAKE_RC_ASTRO_ARGS", (work / "args.txt").string());
    const fs::path dir = work / "run";
    std::vector<std::string> log;
    auto [starless, stars] = StarSeparator{}.separate(image(600, 400), dir, [&](std::string_view l) { log.emplace_back(l); },
                                                      nullptr);
    EXPECT_EQ(starless.width, 600);
    EXPECT_EQ(starless.height, 400);
    EXPECT_EQ(stars.width, 600);
    EXPECT_EQ(stars.height, 400);
    // Sample (20, 20) in the second channel is a star of 0.9 in the input.
    EXPECT_GT(stars.pixels[stars.index(20, 20) + 1], 0.5f);  // the star went to the star layer
    const auto expected = std::vector<std::string>{
        "--no-banner", "sxt", (dir / "sxt-input.tiff").string(), "-o", (dir / "sxt-output.tiff").string(), "--overwrite"};
    // The whole command line is compared, order included, so an added or moved option fails here.
    EXPECT_EQ(recordedArgs(), expected);
    EXPECT_TRUE(fs::is_empty(dir));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "StarXTerminator: " + (bin.path() / "x" / "rc-astro").string() + " (600x400 linear 32f)");
}

TEST_F(RCAstro, FailureQuotesLastThreeLines) {
    ScopedEnv code("FAKE_RC_ASTRO_EXIT", "2");
    // Five lines have text. The blank one is dropped and the last three are quoted.
    ScopedEnv text("FAKE_RC_ASTRO_STDERR", "one\ntwo\n\nthree\nfour\nfive\n");
    try {
        StarSeparator{}.separate(image(64, 48), work / "run", nullptr, nullptr);
        FAIL();
    } catch (const StarSeparationError& e) {
        EXPECT_STREQ(e.what(), "rc-astro failed: StarXTerminator: three four five");
    }
    EXPECT_TRUE(fs::exists(work / "run" / "sxt-input.tiff"));  // left for inspection
    EXPECT_TRUE(fs::exists(work / "run" / "sxt-tool.log"));
}

TEST_F(RCAstro, MissingOrWrongSizedOutput) {
    {
        ScopedEnv none("FAKE_RC_ASTRO_NO_OUTPUT", "1");
        try {
            Denoiser{}.denoise(image(100, 60), 0.9, work / "a", nullptr, nullptr);
            FAIL();
        } catch (const StarSeparationError& e) {
            // The file prefix depends on the product: nxt for denoising, sxt for separation.
            // Separate work folders keep the two parts of this test apart.
            EXPECT_EQ(std::string(e.what()), "rc-astro produced no output at " + (work / "a" / "nxt-output.tiff").string());
        }
    }
    ScopedEnv wrong("FAKE_RC_ASTRO_WRONG_SIZE", "1");
    try {
        StarSeparator{}.separate(image(100, 60), work / "b", nullptr, nullptr);
        FAIL();
    } catch (const StarSeparationError& e) {
        // The fake tool returns one row too few, 59 instead of 60.
        EXPECT_STREQ(e.what(), "rc-astro failed: StarXTerminator: output size 100x59 != input");
    }
}

TEST_F(RCAstro, CancellationEndsPromptlyAndLeavesNothingRunning) {
    // In the second pass the tool ignores the request to terminate, so asking politely is not
    // enough to end it in time.
    for (bool stubborn : {false, true}) {
        // Thirty seconds is far beyond the limit checked below, so the tool cannot simply finish
        // by itself in time.
        ScopedEnv delay("FAKE_RC_ASTRO_DELAY_MS", "30000");
        ScopedEnv grandchild("FAKE_RC_ASTRO_GRANDCHILD", (work / "grandchild.txt").string());
        // An optional allows the variable to be set in just one pass and still be restored at the
        // end of that pass.
        std::optional<ScopedEnv> ignore;
        if (stubborn) ignore.emplace("FAKE_RC_ASTRO_IGNORE_TERM", "1");
        // A process number left from the first pass would make the helper look started too early.
        fs::remove(work / "grandchild.txt");
        // Cancel once the tool has started its helper (or after 20 s), so a slow start on a busy
        // machine cannot cancel before there is anything to end.
        const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::optional<std::chrono::steady_clock::time_point> cancelled;
        const auto helperStarted = [&] {
            std::ifstream in(work / "grandchild.txt");
            pid_t pid = 0;
            // Reading fails on a missing or still empty file, so this turns true once a whole
            // number is there.
            return static_cast<bool>(in >> pid) && pid > 0;
        };
        EXPECT_THROW(StarSeparator{}.separate(image(64, 48), work / "c", nullptr,
                                              [&] {
                                                  // The time is taken once, at the first request,
                                                  // while later calls keep answering true. The limit
                                                  // below therefore measures the stop alone and not
                                                  // the start of the tool.
                                                  if (!cancelled && (helperStarted() ||
                                                                     std::chrono::steady_clock::now() >= giveUpAt))
                                                      cancelled = std::chrono::steady_clock::now();
                                                  return cancelled.has_value();
                                              }),
                     CancellationError);
        ASSERT_TRUE(cancelled.has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - *cancelled, std::chrono::milliseconds(1300)) << stubborn;
        // Gives the system a moment to clear away the helper after its parent has ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(work / "grandchild.txt");
        pid_t pid = 0;
        in >> pid;
        ASSERT_GT(pid, 0);
        // Ending the tool alone is not enough: the helper it started must be gone too.
        EXPECT_FALSE(alive(pid)) << stubborn;
        EXPECT_TRUE(fs::exists(work / "c" / "sxt-input.tiff"));
    }
}

TEST_F(RCAstro, SharpenScalesByPeakAndFormatsAmounts) {
    ScopedEnv args("FAKE_RC_ASTRO_ARGS", (work / "args.txt").string());
    ImageBuffer img = image(32, 24);
    // One sample above 1 makes 4.0 the peak. The image is divided by it for the tool and
    // multiplied again afterwards, so the result must match the input within rounding.
    img.pixels[5] = 4.0f;
    ImageBuffer out = Sharpener{}.sharpen(img, 0.5, work / "s", nullptr, nullptr);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) ASSERT_NEAR(out.pixels[i], img.pixels[i], 1e-6);
    auto recorded = recordedArgs();
    // Six arguments are common to the products, as in the separation test, and the amounts follow.
    // Sharpening passes its one strength twice, with two decimals.
    ASSERT_EQ(recorded.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(recorded.begin() + 6, recorded.end()),
              (std::vector<std::string>{"--ss", "0.50", "--sn", "0.50"}));

    Denoiser{}.denoise(img, 0.9, work / "d", nullptr, nullptr);
    recorded = recordedArgs();
    EXPECT_EQ(std::vector<std::string>(recorded.begin() + 6, recorded.end()), (std::vector<std::string>{"--denoise", "0.90"}));

    // Removed first, so that the file can exist later only if the tool was started again.
    fs::remove(work / "args.txt");
    ImageBuffer dark(8, 8);
    // A black image has a peak of 0, which cannot be a divisor. It comes back unchanged.
    EXPECT_EQ(Sharpener{}.sharpen(dark, 0.5, work / "z", nullptr, nullptr), dark);
    EXPECT_FALSE(fs::exists(work / "args.txt"));  // nothing was started
}

TEST_F(RCAstro, ToolNotFound) {
    const auto notExecutable = work / "rc-astro";
    test::writeFile(notExecutable, "#!/bin/sh\n");
    Sharpener sharpener{notExecutable.string()};
    ImageBuffer dark(8, 8);
    try {
        // A black image needs no tool run, as the test above shows, yet the missing tool is still
        // reported. The lookup therefore has to come before that shortcut.
        sharpener.sharpen(dark, 0.5, work / "z", nullptr, nullptr);
        FAIL();
    } catch (const StarSeparationError& e) {
        EXPECT_EQ(e.kind(), StarSeparationError::Kind::toolNotFound);
        EXPECT_NE(std::string(e.what()).find("rc-astro CLI not found."), std::string::npos);
    }
}

TEST_F(RCAstro, ProductStatus) {
    auto tool = StarSeparator::locate(std::nullopt);
    ASSERT_TRUE(tool);
    auto products = StarSeparator::licenses(*tool);
    ASSERT_EQ(products.size(), 2u);
    EXPECT_EQ(products[0], (StarSeparator::ProductLicense{"sxt", "StarXTerminator", true, "Activated"}));
    // The second product is listed but has no valid licence, so a product's presence alone says
    // nothing about its use.
    EXPECT_FALSE(products[1].valid);
    {
        ScopedEnv code("FAKE_RC_ASTRO_EXIT", "2");
        try {
            StarSeparator::licenses(*tool);
            FAIL();
        } catch (const StarSeparationError& e) {
            EXPECT_STREQ(e.what(), "rc-astro failed: license probe exited 2");
        }
    }
    // An empty product list is a valid answer; the answers below are errors instead.
    EXPECT_TRUE(StarSeparator::parseLicenses(R"({"products":[]})").empty());
    // Every level must have its kind: a "products" object is as unreadable as a missing "message".
    const std::pair<const char*, const char*> unreadable[] = {
        {R"({"products":[{"key":"sxt","displayName":"S","license":{"valid":true}}]})",
         "The rc-astro product 1's \"license\" has no \"message\" key."},
        {R"({"products":{"sxt":{"key":"sxt","displayName":"S","license":{"valid":true,"message":""}}}})",
         "The rc-astro product list's \"products\" value is not a list."},
        {R"({"products":[{"key":"sxt","displayName":"S","license":{"valid":1,"message":""}}]})",
         "The rc-astro product 1's \"license\" \"valid\" value is not true or false."},
        {R"({"products":["sxt"]})", "The rc-astro product 1 is not an object."},
        {R"([])", "The rc-astro product list is not a JSON object."},
        {"not json", "The rc-astro product list is not valid JSON."},
    };
    // Products are counted from 1 in the messages, and each message names the place where reading
    // stopped. The number 1 is not taken as true, so "valid":1 is an error.
    for (const auto& [answer, message] : unreadable) {
        try {
            StarSeparator::parseLicenses(answer);
            ADD_FAILURE() << answer;
        } catch (const JSONCodingError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}
