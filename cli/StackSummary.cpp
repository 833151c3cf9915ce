/*
 * Formats the reports of the pipeline and the joiner as the text printed at the end of a run. File
 * paths pass through names(), which cuts each to its last component and escapes it before it
 * reaches the terminal. The texts end without a line feed, because the callers join them with
 * their own.
 */
#include "cli/StackSummary.hpp"

#include <algorithm>
#include <filesystem>

#include "core/util/NumberFormat.hpp"

namespace velnor::StackSummary {

namespace {

constexpr const char* times = "\u00D7";

// Trailing slashes are dropped first, so "/data/m31/" gives "m31" and not an empty name.
std::string lastComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    // A path of slashes alone is trimmed to "/", which is returned whole; cutting after its slash
    // would leave nothing.
    if (slash == std::string::npos || trimmed.size() == 1) return trimmed;
    return trimmed.substr(slash + 1);
}

std::vector<std::string> excludedPaths(const StackingPipeline::Report& report) {
    std::vector<std::string> paths;
    paths.reserve(report.autoExcluded.size());
    for (const auto& entry : report.autoExcluded) paths.push_back(entry.first);
    // Sorted by the full path, although only the last components are printed, so files of one
    // folder stay together.
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string size(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + times + std::to_string(height);
}

}  // namespace

std::string printable(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // char may be signed; without the cast, bytes from 0x80 up would be negative, pass the
        // test for control characters and index the hex table below zero.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            // The high half comes first: 0x1B gives 1 and b, printed as \x1b.
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // A C1 control character (U+0080 to U+009F) in UTF-8.
            const auto code = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += hex[code >> 4];
            out += hex[code & 0xF];
        } else {
            // Other bytes are copied one by one, so the remaining UTF-8 characters come through
            // whole.
            out += static_cast<char>(byte);
        }
    }
    return out;
}

std::string names(const std::vector<std::string>& paths) {
    if (paths.empty()) return "none";
    std::string out;
    for (const auto& path : paths) {
        if (!out.empty()) out += ", ";
        out += printable(lastComponent(path));
    }
    return out;
}

std::string single(const StackingPipeline::Report& report, std::int64_t inputCount, bool qualityGate) {
    // The gate note is printed even when nothing was excluded, so "none" can be told apart from a
    // gate that was off.
    const char* gate =
        qualityGate ? " (quality gate; --no-quality-gate disables)" : " (quality gate off: --no-quality-gate)";
    // The advice appears only when frames were skipped.
    const char* unmatched = report.skipped.empty() ? ""
                                                   : " (their stars could not be matched with the reference frame's; "
                                                     "a lower --sigma finds fainter stars)";
    return "  aligned:   " + std::to_string(report.aligned) + "/" + std::to_string(inputCount) + " frames\n" +
           "  excluded:  " + names(excludedPaths(report)) + gate + "\n" +
           "  skipped:   " + names(report.skipped) + unmatched;
}

std::string panel(std::int64_t id, const StackingPipeline::Report& report, std::int64_t inputCount,
                  const ImageBuffer& master) {
    return "  panel " + std::to_string(id) + ":   aligned " + std::to_string(report.aligned) + "/" +
           std::to_string(inputCount) + ", excluded " + names(excludedPaths(report)) + ", skipped " +
           names(report.skipped) + ", master " + size(master.width, master.height);
}

std::string join(const MosaicJoiner::Report& report) {
    std::string out = "  canvas:    " + size(report.canvasWidth, report.canvasHeight);
    if (report.trim) out += ", trimmed to " + size(report.trim->width, report.trim->height);
    for (const auto& panel : report.panels) {
        // A panel with no partner has no match to report, so it gets no line.
        if (!panel.placedAgainst) continue;
        out += "\n  panel " + std::to_string(panel.id) + ":   placed against panel " +
               std::to_string(*panel.placedAgainst) + " by " + std::to_string(panel.sharedStars) + " stars, " +
               NumberFormat::fixed(panel.rmsPixels, 2) + " px, exposure ";
        // One factor per level, parted by spaces: scales of 1 and 0.9876 print as "1.000 0.988".
        for (std::size_t i = 0; i < panel.levels.size(); ++i)
            out += (i == 0 ? "" : " ") + NumberFormat::fixed(panel.levels[i].scale, 3);
    }
    return out;
}

}  // namespace velnor::StackSummary
