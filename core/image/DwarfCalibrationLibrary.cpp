/*
 * Picks the dark, flat and bias masters that suit one light, using only the light's header cards
 * and the names of the files in the library. Selection first turns the cards into exposure, gain,
 * temperature, filter and camera folder, then makes three separate choices from that folder's
 * listings. Only the dark choice parses file names fully and ranks them; flat and bias take the
 * first listed file that qualifies. A missing folder yields an empty list, so it merely leaves its
 * choice unset, while a header that cannot be read throws before any folder is listed.
 */
#include "core/image/DwarfCalibrationLibrary.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <system_error>

#include "core/image/FITSFrameReader.hpp"
#include "core/image/FITSText.hpp"

namespace velnor {

namespace fs = std::filesystem;

namespace {

std::string lowercased(std::string text) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which bytes above 127 would be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string uppercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The regular files directly in `folder` whose extension is "fits" in any
// letter case, in the order the file system lists them. A folder that is
// missing or cannot be listed gives nothing.
std::vector<fs::path> masterFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    // The error_code forms of the constructor and of increment report a failure here instead of
    // throwing.
    fs::directory_iterator it(folder, error);
    if (error) return files;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        const std::string name = it->path().filename().string();
        // The extension is cut by hand from the last dot, so a file named just ".fits" counts too;
        // std::filesystem would see no extension there.
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || lowercased(name.substr(dot + 1)) != "fits") continue;
        std::error_code typeError;
        if (!fs::is_regular_file(it->path(), typeError)) continue;
        files.push_back(it->path());
    }
    return files;
}

}  // namespace

// Strips any folder part and the extension, then parses the four captured texts.
// "dark_exp_15.5_gain_60_bin_1_-5C_stack_10.fits" gives 15.5 s, gain 60, -5 °C and 10 frames.
std::optional<DwarfCalibrationLibrary::DarkName> DwarfCalibrationLibrary::darkName(std::string_view name) {
    std::string_view base = name;
    if (const auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
    if (const auto dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
    const auto groups = matchDarkName(base);
    if (!groups) return std::nullopt;
    // The pattern lets several points through in the exposure, and digit runs of any length, so a
    // matched text can still fail to parse; one failure rejects the whole name.
    const auto exposure = FITSText::parseNumber((*groups)[0]);
    const auto gain = FITSText::parseInteger((*groups)[1]);
    const auto temperature = FITSText::parseNumber((*groups)[2]);
    const auto stack = FITSText::parseInteger((*groups)[3]);
    if (!exposure || !gain || !temperature || !stack) return std::nullopt;
    return DarkName{*exposure, *gain, *temperature, *stack};
}

std::optional<std::array<std::string, 4>> DwarfCalibrationLibrary::matchDarkName(std::string_view text) {
    // The whole text must read "dark_exp_" [0-9.]+ "_gain_" digits "_bin_" digits
    // "_" ["-"] digits "C_stack_" digits. Every run ends at a character it
    // cannot hold, so reading from the left decides the match.
    std::size_t at = 0;
    // Moves `at` only on a match. It therefore stays within the text, which keeps substr from
    // throwing, and a failed call can serve as an optional test.
    auto literal = [&](std::string_view word) {
        if (text.substr(at, word.size()) != word) return false;
        at += word.size();
        return true;
    };
    auto run = [&](bool allowPoint) -> std::optional<std::string> {
        const std::size_t start = at;
        while (at < text.size() && ((text[at] >= '0' && text[at] <= '9') || (allowPoint && text[at] == '.'))) ++at;
        if (at == start) return std::nullopt;
        return std::string(text.substr(start, at - start));
    };
    if (!literal("dark_exp_")) return std::nullopt;
    const auto exposure = run(true);
    if (!exposure || !literal("_gain_")) return std::nullopt;
    const auto gain = run(false);
    // The binning digits must be present but are dropped, so binning plays no part in choosing a
    // dark.
    if (!gain || !literal("_bin_") || !run(false) || !literal("_")) return std::nullopt;
    // The sign is optional: without a "-" the position stays put and the digits are read from
    // there.
    const bool negative = literal("-");
    const auto temperature = run(false);
    if (!temperature || !literal("C_stack_")) return std::nullopt;
    const auto stack = run(false);
    if (!stack || at != text.size()) return std::nullopt;
    return std::array<std::string, 4>{*exposure, *gain, (negative ? "-" : "") + *temperature, *stack};
}

DwarfCalibrationLibrary::Selection DwarfCalibrationLibrary::select(const fs::path& library, const fs::path& light) {
    const FITSCards cards = FITSFrameReader::headerOfRegularFile(light);
    // The returned pointer refers into `cards`, so it is valid only while that map lives
    // unchanged.
    auto card = [&](const char* keyword) -> const std::string* {
        const auto it = cards.find(keyword);
        return it == cards.end() ? nullptr : &it->second;
    };
    std::optional<double> exposure, temperature;
    std::optional<std::int64_t> gain;
    if (const auto* text = card("EXPTIME")) exposure = FITSText::parseNumber(*text);
    if (const auto* text = card("GAIN")) gain = FITSText::parseInteger(*text);
    if (const auto* text = card("DET-TEMP")) temperature = FITSText::parseNumber(*text);
    const std::string filter = card("FILTER") ? lowercased(*card("FILTER")) : std::string();
    const std::string camera = card("CAMERA") ? uppercased(*card("CAMERA")) : std::string("TELE");
    const std::string cameraFolder = camera.find("WIDE") != std::string::npos ? "cam_1" : "cam_0";

    Selection selection;

    // Without both exposure and gain no dark is considered, but flat and bias are still chosen.
    if (exposure && gain) {
        struct Candidate {
            fs::path url;
            double difference = 0;
            std::int64_t stackCount = 0;
        };
        std::optional<Candidate> best;
        for (const auto& file : masterFiles(library / "dark" / cameraFolder)) {
            const auto name = darkName(file.filename().string());
            // Writing the exposure test as a negated "less than" also drops a difference that is
            // not a number.
            if (!name || name->gain != *gain || !(std::fabs(name->exposureSeconds - *exposure) < 0.01)) continue;
            // With no light temperature each difference is 0, so the largest stack wins and the
            // tolerance test passes.
            const double difference = temperature ? std::fabs(name->temperatureC - *temperature) : 0.0;
            // At equal difference a stack of 20 replaces one of 10, but an equal stack does not,
            // which keeps the earlier listed file.
            if (!best || difference < best->difference ||
                (difference == best->difference && name->stackCount > best->stackCount))
                best = Candidate{file, difference, name->stackCount};
        }
        if (best) {
            if (best->difference <= CalibrationTolerance::darkTemperatureC)
                selection.dark = best->url;
            else
                selection.rejectedDark = RejectedDark{best->url, best->difference};
        }
    }

    // "duo" is tested first, so it wins over "astro" when a filter name contains both; other
    // names, and a light without the card, use '0'.
    const char digit = filter.find("duo") != std::string::npos     ? '2'
                       : filter.find("astro") != std::string::npos ? '1'
                                                                    : '0';
    const std::string flatMark = std::string("_ir_") + digit;
    for (const auto& file : masterFiles(library / "flat" / cameraFolder)) {
        if (file.filename().string().find(flatMark) != std::string::npos) {
            selection.flat = file;
            break;
        }
    }

    const auto biases = masterFiles(library / "bias" / cameraFolder);
    if (!biases.empty()) selection.bias = biases.front();
    return selection;
}

}  // namespace velnor
