/*
 * Builds the report texts of a development as strings, without printing or touching the files they
 * name. The settings passed in are reported as they stand, so a caller whose run solved the tone
 * must write the solved values back before asking for a summary. The starless summary and the
 * plain preview line share the denoise note and the number format, which keeps the two reports
 * alike. Which files the starless summary lists depends on the extension of the output path.
 */
#include "cli/DevelopReport.hpp"

#include "cli/CommandLine.hpp"
#include "cli/StackSummary.hpp"
#include "core/develop/PostStackPipeline.hpp"
#include "core/util/NumberFormat.hpp"

namespace velnor::DevelopReport {

namespace fs = std::filesystem;

// The leading comma and space belong to the note, so callers append it directly after the previous
// value and an unset strength leaves no stray separator. A strength of 0.9 gives ", denoise 0.90".
// The test is for presence, so a strength set to 0 is still reported.
std::string denoiseNote(const StackSettings& s) {
    return s.denoiseStrength ? ", denoise " + NumberFormat::fixed(*s.denoiseStrength, 2) : std::string();
}

std::string starlessSummary(const fs::path& out, const StackSettings& s) {
    // The parenthesis opened here stays open until the output format is known; both branches below
    // begin with "):" to close it. A new branch must do the same.
    std::string text = "Starless render (" + std::string(toString(s.stretchMode)) + " stretch, sky target " +
                       CommandLine::messageNumber(s.skyTarget) + ", star stretch " +
                       CommandLine::messageNumber(s.starStretch) + denoiseNote(s);
    std::string extension = out.extension().string();
    // Lowers ASCII letters by hand, independent of the locale, so "m31.PSD" is recognized like
    // "m31.psd". Only the local copy changes; the report shows the path as it was given.
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (extension == ".psd") {
        text += "):\n  layered PSD: " + StackSummary::printable(out.string()) +
                "\nThe three layers come pre-assembled: Background (the finished image),\n"
                "Starless, and Stars with blend mode Linear Dodge (Add). Open it in\n"
                "Photoshop and edit; no blend setup is needed.";
        return text;
    }
    // The side file names come from the pipeline's own helper instead of being put together here,
    // so the report follows the pipeline's naming rule.
    const auto [starless, stars] = PostStackPipeline::sideFiles(out);
    text += "):\n  combined:  " + StackSummary::printable(out.string()) +
            "\n  starless:  " + StackSummary::printable(starless.string()) +
            "\n  stars:     " + StackSummary::printable(stars.string()) +
            "\nBlend the two layers in Photoshop with Linear Dodge (Add) to re-balance star\nstrength.";
    // Star cosmetics appear in the combined file alone, so adding the two layers no longer
    // reproduces it exactly. The closing sentence changes for that reason: the claim that the
    // layers follow the same model is made only when neither cosmetic is on.
    if (s.defringe || s.dehalo)
        text += "\nThe combined file also carries the requested star cosmetics; the two source layers stay untreated.";
    else
        text += "\nThat is the same model the combined file above was rendered with.";
    return text;
}

// The sky target is printed through `messageNumber`, the shortest text that reads back to the same
// value, while the denoise note has two fixed decimals: 0.25 and 0.9 appear as "sky target 0.25,
// denoise 0.90".
std::string restretched(const fs::path& out, const StackSettings& s) {
    return "Re-stretched preview: " + StackSummary::printable(out.string()) + " (" +
           std::string(toString(s.stretchMode)) + " stretch, sky target " + CommandLine::messageNumber(s.skyTarget) +
           denoiseNote(s) + ")";
}

// Written as options so that the line can be pasted into a later command. The values are rounded
// for this: a solved sky target of 0.2478 prints as 0.25, so a pasted command may differ slightly
// from the run, whereas a saved recipe takes its values from the recipe itself.
std::string autoTone(double skyTarget, double blackLevel) {
    return "Auto tone: --sky-target " + NumberFormat::fixed(skyTarget, 2) + " --black-level " +
           NumberFormat::fixed(blackLevel, 5);
}

}  // namespace velnor::DevelopReport
