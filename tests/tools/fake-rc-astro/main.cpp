// A stand-in for the RC-Astro command-line tool, used by the tests only. It
// speaks the tool's command line: "--no-banner KEY INPUT -o OUTPUT --overwrite
// [options]" for a product run and "--no-banner --json" for the status probe.
//
// Environment switches:
//   FAKE_RC_ASTRO_ARGS      file to record the argument vector in (one per line)
//   FAKE_RC_ASTRO_EXIT      exit with this status (after printing FAKE_RC_ASTRO_STDERR)
//   FAKE_RC_ASTRO_STDERR    text to print on standard error
//   FAKE_RC_ASTRO_NO_OUTPUT write no output file
//   FAKE_RC_ASTRO_WRONG_SIZE write an output one row short
//   FAKE_RC_ASTRO_DELAY_MS  sleep this long before working
//   FAKE_RC_ASTRO_IGNORE_TERM ignore SIGTERM
//   FAKE_RC_ASTRO_GRANDCHILD start a sleeping grandchild and record its pid in this file
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/image/BoxBlur.hpp"
#include "core/image/TIFFReader.hpp"
#include "core/image/TIFFWriter.hpp"

using namespace velnor;

namespace {

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// Removes point sources: every sample becomes the minimum of its 5 × 5 neighbourhood,
// which keeps the smooth sky and drops stars of a few pixels.
ImageBuffer withoutStars(const ImageBuffer& in) {
    ImageBuffer out = in;
    for (std::int64_t y = 0; y < in.height; ++y)
        for (std::int64_t x = 0; x < in.width; ++x)
            for (int c = 0; c < 3; ++c) {
                float m = in.pixels[in.index(x, y) + c];
                for (std::int64_t dy = -2; dy <= 2; ++dy)
                    for (std::int64_t dx = -2; dx <= 2; ++dx) {
                        const std::int64_t xx = x + dx, yy = y + dy;
                        if (xx < 0 || yy < 0 || xx >= in.width || yy >= in.height) continue;
                        m = std::min(m, in.pixels[in.index(xx, yy) + c]);
                    }
                out.pixels[out.index(x, y) + c] = m;
            }
    return out;
}

ImageBuffer blurred(const ImageBuffer& in) {
    ImageBuffer out = in;
    for (int c = 0; c < 3; ++c) {
        std::vector<float> plane(static_cast<std::size_t>(in.pixelCount()));
        for (std::int64_t i = 0; i < in.pixelCount(); ++i) plane[i] = in.pixels[i * 3 + c];
        plane = BoxBlur::apply(plane, static_cast<int>(in.width), static_cast<int>(in.height), 1);
        for (std::int64_t i = 0; i < in.pixelCount(); ++i) out.pixels[i * 3 + c] = plane[i];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (const char* file = env("FAKE_RC_ASTRO_ARGS")) {
        std::ofstream out(file, std::ios::trunc);
        for (const auto& a : args) out << a << "\n";
    }
    if (env("FAKE_RC_ASTRO_IGNORE_TERM")) ::signal(SIGTERM, SIG_IGN);
    if (const char* file = env("FAKE_RC_ASTRO_GRANDCHILD")) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::signal(SIGTERM, SIG_IGN);
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::ofstream(file) << pid << "\n";
    }
    if (const char* delay = env("FAKE_RC_ASTRO_DELAY_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
    if (const char* text = env("FAKE_RC_ASTRO_STDERR")) std::cerr << text << std::flush;
    if (const char* code = env("FAKE_RC_ASTRO_EXIT")) return std::atoi(code);

    if (args.size() == 2 && args[0] == "--no-banner" && args[1] == "--json") {
        std::cout << R"({"version":"fake","products":[)"
                  << R"({"key":"sxt","displayName":"StarXTerminator","license":{"valid":true,"message":"Activated"},"extra":1},)"
                  << R"({"key":"nxt","displayName":"NoiseXTerminator","license":{"valid":false,"message":"Not activated"}}]})"
                  << std::endl;
        std::cerr << "diagnostics on stderr are ignored" << std::endl;
        return 0;
    }
    if (args.size() < 6 || args[0] != "--no-banner" || args[3] != "-o" || args[5] != "--overwrite") {
        std::cerr << "usage: rc-astro --no-banner KEY INPUT -o OUTPUT --overwrite [options]" << std::endl;
        return 64;
    }
    const std::string key = args[1], input = args[2], output = args[4];
    auto picture = TIFFReader::read(input);
    if (!picture) {
        std::cerr << "cannot read " << input << std::endl;
        return 65;
    }
    std::cout << "processing " << key << std::endl;
    ImageBuffer result = key == "sxt" ? withoutStars(picture->image) : key == "nxt" ? blurred(picture->image) : picture->image;
    if (env("FAKE_RC_ASTRO_WRONG_SIZE")) result = result.cropped(0, 0, result.width, result.height - 1);
    if (!env("FAKE_RC_ASTRO_NO_OUTPUT")) TIFFWriter().writeLinear32F(result, output);
    std::cout << "done" << std::endl;
    return 0;
}
