// A stand-in for the free StarNet2 and DeepSNR programs, used by the tests
// only, installed under either name. It speaks their command line:
// "--machine-info", "--version" and "--input IN --output OUT --linear".
// Processing halves every value of the linear FITS input after checking that
// all finite values lie within 0…1.
//
// Environment switches:
//   FAKE_STARNET_CALLS        file that gets one line per start: the first argument
//   FAKE_STARNET_MACHINE_INFO "supported" (default), "unsupported", "badjson" or "failing"
//   FAKE_STARNET_VERSION      the version named by both probes (default "2.7"; may be empty)
//   FAKE_STARNET_VERSION_TEXT the whole "--version" answer instead of "<name> version: <version>"
//   FAKE_STARNET_VERSION_FAIL make "--version" exit with status 1
//   FAKE_STARNET_ARGS         file to record the processing argument vector in (one per line)
//   FAKE_STARNET_EXIT         exit with this status after printing FAKE_STARNET_STDERR
//   FAKE_STARNET_STDERR       text to print on standard error while processing
//   FAKE_STARNET_NO_OUTPUT    write the result under another name
//   FAKE_STARNET_WRONG_SIZE   write a result one row short
//   FAKE_STARNET_DELAY_MS     sleep this long before processing
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/image/LinearFITS.hpp"

using namespace velnor;

namespace {

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

std::string valueOf(const std::vector<std::string>& args, const std::string& option) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == option) return args[i + 1];
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string name = argv[0];
    if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    if (const char* file = env("FAKE_STARNET_CALLS")) {
        std::ofstream out(file, std::ios::app);
        out << (args.empty() ? std::string("(none)") : args.front()) << "\n";
    }
    const char* versionSetting = std::getenv("FAKE_STARNET_VERSION");
    const std::string version = versionSetting ? versionSetting : "2.7";

    if (args.size() == 1 && args[0] == "--machine-info") {
        const std::string mode = env("FAKE_STARNET_MACHINE_INFO") ? env("FAKE_STARNET_MACHINE_INFO") : "supported";
        if (mode == "failing") return 1;
        if (mode == "badjson") {
            std::cout << "{\"version\": \"" << version << "\", \"features\": ";
            return 0;
        }
        std::cout << "{\"version\": \"" << version << "\", \"features\": {\"linear_mtf\": {\"supported\": "
                  << (mode == "supported" ? "true" : "false") << "}}, \"models\": [\"default\"]}\n";
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        if (env("FAKE_STARNET_VERSION_FAIL")) return 1;
        if (const char* text = std::getenv("FAKE_STARNET_VERSION_TEXT")) std::cout << text;
        else std::cout << name << " version: " << version << "\n";
        return 0;
    }

    if (const char* file = env("FAKE_STARNET_ARGS")) {
        std::ofstream out(file, std::ios::trunc);
        for (const auto& a : args) out << a << "\n";
    }
    const std::string input = valueOf(args, "--input");
    std::string output = valueOf(args, "--output");
    bool linear = false;
    for (const auto& a : args) linear = linear || a == "--linear";
    if (input.empty() || output.empty() || !linear) {
        std::cerr << "usage: " << name << " --input IN --output OUT --linear\n";
        return 2;
    }
    std::cout << name << ": working on " << input << "\n";
    if (const char* text = env("FAKE_STARNET_STDERR")) std::cerr << text;
    if (const char* code = env("FAKE_STARNET_EXIT")) return std::atoi(code);
    if (const char* delay = env("FAKE_STARNET_DELAY_MS")) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
    try {
        ImageBuffer image = LinearFITS::read(input);
        for (float v : image.pixels) {
            if (std::isfinite(v) && (v < 0.0f || v > 1.0f)) {
                std::cerr << "input value " << v << " lies outside 0...1\n";
                return 3;
            }
        }
        for (float& v : image.pixels) v *= 0.5f;
        if (env("FAKE_STARNET_WRONG_SIZE")) {
            image = ImageBuffer(image.width, image.height - 1,
                                Samples(image.pixels.begin(), image.pixels.end() - image.width * 3));
        }
        if (env("FAKE_STARNET_NO_OUTPUT")) output += ".other";
        LinearFITS::write(image, output);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 4;
    }
    return 0;
}
