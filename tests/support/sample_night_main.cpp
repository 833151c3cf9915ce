// velnor-sample-night: writes a synthetic night (lights, darks, flats, bias
// frames and the truth file) for the demo, benchmarks and manual testing.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/util/NumberFormat.hpp"
#include "tests/support/SampleNight.hpp"

using velnor::test::SampleNight;

namespace {

// The limits and defaults in this text are typed by hand. The limits that apply are the ones main
// passes to integerOption, and options left out keep the initial values of
// SampleNight::Parameters, so a change there needs one here too.
constexpr const char* usage =
    "Usage: velnor-sample-night [options]\n"
    "Writes a synthetic one-shot-colour night: DIR/lights, DIR/darks, DIR/flats, DIR/bias\n"
    "(16-bit RGGB FITS) and DIR/truth.json.\n"
    "\n"
    "  --out DIR        folder to write into (default: sample-night)\n"
    "  --width N        frame width in pixels, 32 to 30000 (default: 1600)\n"
    "  --height N       frame height in pixels, 32 to 30000 (default: 1200)\n"
    "  --frames N       number of lights, 1 to 10000 (default: 12)\n"
    "  --seed N         seed of the night; the same seed gives the same files (default: 1)\n"
    "  --darks N        number of darks (default: 5)\n"
    "  --flats N        number of flats (default: 5)\n"
    "  --bias N         number of bias frames (default: 5)\n"
    "  --defects LIST   defects as KIND:LIGHT,... with KIND satelliteTrail, trailedStars,\n"
    "                   cloud or defocus and LIGHT numbered as its file is (from 1); \"none\"\n"
    "                   for a clean night\n"
    "                   (default: a satellite trail, trailed stars, a cloud and a defocused\n"
    "                   light spread over the night)\n"
    "  -h, --help       show this text\n";

// Ends the process through std::exit, so objects still on main's stack are not destroyed. Because
// it never returns, callers can use the checked value straight after the call.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "velnor-sample-night: %s\n", message.c_str());
    std::exit(1);
}

// Both bounds are inclusive. Callers name T explicitly so that plain literals such as 32 convert
// to the type of the field being set.
template <class T>
T integerOption(std::string_view option, std::string_view text, T low, T high) {
    T value{};
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be a number: "12x" parses as 12 but stops at the x and is refused.
    // Empty text and overflow show up in ec. For the seed, whose bounds span the whole type, ec is
    // what catches a number that is too large.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value < low || value > high)
        fail(std::string(option) + " needs a whole number from " + std::to_string(low) + " to " +
             std::to_string(high) + ", not \"" + std::string(text) + "\".");
    return value;
}

std::string counted(std::size_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Items keep their order and duplicates are kept. With 12 lights, "cloud:3,defocus:5" gives frame
// 2 with a cloud and frame 4 defocused. Empty text gives an empty plan, just like "none".
std::vector<SampleNight::PlannedDefect> parseDefects(std::string_view text, int lights) {
    std::vector<SampleNight::PlannedDefect> out;
    if (text == "none") return out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // The last item needs its own case: npos + 1 wraps to 0, so the same item would be parsed
        // forever. One trailing comma is accepted because it leaves empty text, but an empty item
        // between two commas fails below.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const auto colon = item.find(':');
        const auto kind = SampleNight::defectFromString(item.substr(0, colon));
        // A missing colon needs its own test, since "cloud" alone still yields a valid kind and
        // colon + 1 would wrap to 0.
        if (colon == std::string_view::npos || !kind)
            fail("--defects needs items like cloud:3, not \"" + std::string(item) + "\".");
        const std::string_view number = item.substr(colon + 1);
        int frame = -1;
        const auto result = std::from_chars(number.data(), number.data() + number.size(), frame);
        if (result.ec != std::errc() || result.ptr != number.data() + number.size() || frame < 1 || frame > lights)
            fail("--defects names light \"" + std::string(number) + "\", but the lights are numbered 1 to " +
                 std::to_string(lights) + ".");
        // Numbered as the files are; the plan counts from 0.
        out.push_back({frame - 1, *kind});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    SampleNight::Parameters parameters;
    std::string out = "sample-night";
    std::string defects;
    bool defectsGiven = false;

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Options are handled from left to right, so a bad option before --help is reported first.
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage, stdout);
            return 0;
        }
        // Keep this list in step with the branches below: an option named here without its own
        // branch would land in the final else and be taken as the defect list.
        const bool takesValue = arg == "--out" || arg == "--width" || arg == "--height" || arg == "--frames" ||
                                arg == "--seed" || arg == "--darks" || arg == "--flats" || arg == "--bias" ||
                                arg == "--defects";
        if (!takesValue) fail("unknown option \"" + std::string(arg) + "\"; see --help.");
        if (i + 1 >= argc) fail(std::string(arg) + " needs a value.");
        // Advancing i keeps the value from being read as an option. When an option is repeated,
        // the last value wins.
        const std::string_view value = argv[++i];
        if (arg == "--out") {
            if (value.empty()) fail("--out needs a folder.");
            out = value;
        } else if (arg == "--width") {
            parameters.width = integerOption<std::int64_t>(arg, value, 32, 30000);
        } else if (arg == "--height") {
            parameters.height = integerOption<std::int64_t>(arg, value, 32, 30000);
        } else if (arg == "--frames") {
            parameters.lights = integerOption<int>(arg, value, 1, 10000);
        } else if (arg == "--seed") {
            parameters.seed = integerOption<std::uint64_t>(arg, value, 0, UINT64_MAX);
        } else if (arg == "--darks") {
            parameters.darks = integerOption<int>(arg, value, 0, 10000);
        } else if (arg == "--flats") {
            parameters.flats = integerOption<int>(arg, value, 0, 10000);
        } else if (arg == "--bias") {
            parameters.biases = integerOption<int>(arg, value, 0, 10000);
        } else {
            // Kept as text until the loop ends, because the highest valid light number depends on
            // --frames, which may come later.
            defects = value;
            defectsGiven = true;
        }
    }
    // The flag, not the text, decides: an explicitly empty --defects gives a clean night, while
    // leaving the option out gives the standard defects.
    parameters.defects = defectsGiven ? parseDefects(defects, parameters.lights)
                                      : SampleNight::standardDefects(parameters.lights);

    try {
        // The time covers building the night as well as writing it.
        const auto start = std::chrono::steady_clock::now();
        const SampleNight night(parameters);
        const auto written = night.write(out);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::string spoiled = SampleNight::describe(parameters.defects);
        const std::string frames = counted(written.lights.size(), "light") + ", " +
                                   counted(written.darks.size(), "dark") + ", " +
                                   counted(written.flats.size(), "flat") + ", " +
                                   counted(written.biases.size(), "bias frame");
        // The casts match %lld and %llu whatever types the fixed-width integers stand for. The
        // temporary strings behind c_str() live until printf returns.
        std::printf("Wrote %s (%lld x %lld, seed %llu, %s, %s%s%s) and %s to %s in %s s.\n", frames.c_str(),
                    static_cast<long long>(parameters.width), static_cast<long long>(parameters.height),
                    static_cast<unsigned long long>(parameters.seed),
                    counted(night.truth().stars.size(), "star").c_str(),
                    counted(night.truth().hotPixels.size(), "hot pixel").c_str(), spoiled.empty() ? "" : "; ",
                    spoiled.c_str(), written.truth.filename().c_str(), out.c_str(),
                    velnor::NumberFormat::fixed(seconds, 1).c_str());
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return 0;
}
