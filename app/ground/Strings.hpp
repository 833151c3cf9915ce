#pragma once
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/report/DateRange.hpp"
#include "core/report/NightSummary.hpp"
#include "core/report/StackReportModel.hpp"
#include "core/util/TimeZone.hpp"
#include "core/stars/FrameQuality.hpp"
#include "core/stars/QualityFlag.hpp"
#include "core/stars/QualityGate.hpp"
#include "core/tools/Engines.hpp"
#include "core/util/IsoDate.hpp"

/// The application's catalogue of user-visible English texts built from values.
/// Every sentence that carries a number, a name, a time, a date or a choice is made
/// here; views and models pass values and show the result. Every text is UTF-8.
///
/// Numbers follow no locale (C-library printf forms) except the choice numbers of
/// `Panel::sharpenChoice`/`Panel::strengthChoice`, the date and size of
/// `Stack::versionCaption` and the share of `Inspector::clipCaption`, which follow `QLocale()`.
///
/// Where a double becomes a whole number (`nearest`, `seconds`, `degrees`,
/// `gainLabel`, the heroes, `Canvas::elapsed`) a NaN counts as 0 and infinities
/// and values beyond the 64-bit range are clamped to that range.
///
/// Names and error texts from outside are inserted unchanged. Every member is
/// pure (the stored texts are built once, thread-safely) and never throws for
/// any argument value.
namespace velnor::app::Strings {

/// `value` taken to the nearest whole number, halves away from zero; NaN gives 0
/// and values beyond the 64-bit range give its nearest end.
std::int64_t nearest(double value);

/// The review window, its tiles and its frame timeline.
namespace Review {

/// The verdict sentences joined by one space: the mount sentence, the cloud
/// sentence, and "A clean night." when neither applies and no frame was left
/// out. Can be empty.
std::string verdict(const NightSummary& summary, const TimeZone& zone);
/// Nothing without spans; "cloud {t1}" for one, "clouds {t1}, {t2}" for more
/// (only the first two count); each time is `timeRange` of the span.
std::optional<std::string> skyFooter(std::span<const DateRange> spans, const TimeZone& zone);
/// "1 frame trailed" / "{n} frames trailed" for periodic (n ≥ 1) and trailed mounts;
/// nothing otherwise.
std::optional<std::string> trackingFooter(const NightSummary::Mount& mount);
/// "{p} % clear", p the rounded share of frames without clouds; 100 for no frames.
std::string skyHero(std::int64_t clouds, std::int64_t total);
/// "{p} % stacked"; 0 for no frames.
std::string stackedHero(std::int64_t stacked, std::int64_t total);
/// "{s} of {t} frames stacked" without integration; otherwise "{duration} from {frames}"
/// with the duration in whole hours and minutes ("1 h 30 min from 40 frames").
std::string hero(std::optional<double> integration, std::int64_t stacked, std::int64_t total);
/// "%.2f° %@" with the value rounded to hundredths, its magnitude and the negative
/// letter when it is below zero, else the positive one ("33.87° S").
std::string coordinate(double value, std::string_view positive, std::string_view negative);
/// The name of a timeline mark ("Soft stars", "Stacked", "Left out by you", ...).
std::string markName(const StackReportModel::Mark& mark);
/// The fate of a frame by its status (an unchecked frame names its earlier verdict).
std::string fate(const StackReportModel::Frame& frame);
/// "HH:mm:ss" of `date` in `zone`, 24-hour clock.
std::string clock(Date date, const TimeZone& zone);
/// Nothing without a start; "HH:mm" of the start when there is no end or both read
/// the same; else "HH:mm–HH:mm" (en dash).
std::optional<std::string> timeRange(std::optional<Date> start, std::optional<Date> end, const TimeZone& zone);

}  // namespace Review

/// The outside-tool rows of the process card.
namespace Panel {

/// A text with links on some of its words.
struct LinkedText {
    /// A link on the bytes [offset, offset + length) of `text`.
    struct Link {
        std::size_t offset = 0;
        std::size_t length = 0;
        std::string address;
        bool operator==(const Link&) const = default;
    };

    std::string text;
    std::vector<Link> links;

    bool operator==(const LinkedText&) const = default;

    /// `text` with a link on the first occurrence of each phrase, to its address.
    /// A phrase that does not occur, or whose address is not an absolute http or
    /// https address with a host, gets no link; its words stay as they are.
    static LinkedText make(std::string text, const std::vector<std::pair<std::string, std::string>>& phrases);

    /// Rich text for a `QLabel` (UTF-8): the text escaped, each link an anchor.
    std::string html() const;
};

/// "Install the RC-Astro tools, or the free StarNet2 and DeepSNR." with links on
/// "RC-Astro tools" (the maker's web site) and "StarNet2 and DeepSNR"
/// (`Settings::freeToolsURL`). Built once.
const LinkedText& toolsMissing();
/// What the Stars row does with the chosen engine.
std::string starsHelp(StarRemovalEngine engine);
/// What the Denoise row does with the chosen engine.
std::string denoiseHelp(DenoiseEngine engine);
/// 0 "Separated", 2 "Tighter", 5 "Tight", 10 "Tightest", else the step.
std::string starsChoice(std::int64_t step);
/// Exactly 0 "Correct", exactly 0.5 "Sharpen", else the locale number.
std::string sharpenChoice(double amount);
/// 0.5 "Light", 0.75 "Medium", 0.9 "Strong", 1 "Full", else the locale number.
std::string strengthChoice(double strength);

}  // namespace Panel

/// The Tools pane of the settings window and the tool downloads.
namespace Settings {

/// "License text not found with the program. Install it again from {site}." Built once.
const std::string& termsNotFound();
/// The host name of the free tools' download site. Built once.
const std::string& freeToolsSite();
/// "https://{site}/cli-tools/". Built once.
const std::string& freeToolsURL();
/// "Apply turns on {feature} for the open image."
std::string applyToOpenImage(StarNetTool tool);
/// "New images start with {feature} on."
std::string newImagesUse(StarNetTool tool);
/// "Download failed: {reason}" with the error's description.
std::string downloadFailed(const std::exception& error);
/// "Version {found} is too old. {needed} or newer is needed." / "Too old. ..."
std::string tooOld(const std::optional<std::string>& found, std::string_view needed);
/// Who makes the tool and that its terms must be accepted to use it.
std::string licenseExplanation(std::string_view name);
/// "{name} License": the title of a free tool's licence sheet.
std::string licenseTitle(std::string_view name);
/// "The text is {path}": where the licence text shown was read from.
std::string licenseSource(std::string_view path);
/// "StarXTerminator" or "StarNet2".
std::string_view engineName(StarRemovalEngine engine);
/// "NoiseXTerminator" or "DeepSNR".
std::string_view engineName(DenoiseEngine engine);
/// An engine option: the name alone, or "{name}, {problem}".
std::string engineChoice(std::string_view name, const std::optional<std::string>& problem);
/// "{name} cannot run: {problem}. See Tools."
std::string cannotRun(std::string_view name, std::string_view problem);
/// "Could not record acceptance: {reason}"
std::string acceptanceFailed(std::string_view reason);
/// "Could not remove {name}: {reason}"
std::string removalFailed(std::string_view name, std::string_view reason);
/// "Could not save the setting: {reason}"
std::string settingNotSaved(std::string_view reason);

}  // namespace Settings

/// The stacking workspace, its run job, the exclusion banner and the status bar.
namespace Stack {

/// "Stacked {a} of {t} frames, median FWHM {f} px." when nothing was excluded,
/// skipped or left out and a median is known; else "Stacked {a} of {t} frames."
/// followed by the excluded counts by flag, the skipped count, the lights the
/// user left out ("{n} left out by you."), the unreadable ones ("{n}
/// unreadable.") and those of another size than the night's ("{n} of another size.").
std::string exclusionBanner(std::int64_t aligned, std::int64_t total, const std::map<QualityFlag, std::int64_t>& reasons,
                            std::int64_t skipped, std::optional<double> medianFWHM, std::int64_t leftOutByYou = 0,
                            std::int64_t unreadable = 0, std::int64_t otherSize = 0);
/// Why one frame was flagged, one phrase per flag joined by "; "; "Excluded by
/// quality" without its quality or the set medians.
std::string reasons(std::span<const QualityFlag> flags, const std::optional<FrameQuality>& quality,
                    const std::optional<QualityGate::SetMedians>& medians);
std::string framesMissing(std::int64_t n);
/// "{name} is missing on disk; put it back, or uncheck or remove it, to stack."
std::string frameMissingOnDisk(std::string_view name);
std::string stageDetecting(std::int64_t i, std::int64_t n);
std::string stageAligning(std::int64_t i, std::int64_t n);
/// "Building master {kind}, frame {i} of {n}" (kind unchanged).
std::string stageCalibrationFrame(std::string_view kind, std::int64_t i, std::int64_t n);
std::string framePosition(std::string_view name, std::int64_t i, std::int64_t n);
/// "No preview for {name}. The crop numbers in the panel still work."
std::string noPreviewFor(std::string_view name);
/// "{name} is stacked and ready."
std::string stackedAndReady(std::string_view name);
std::string surveyed(std::int64_t n, std::int64_t excluded);
/// The duration in English short units without zero units, joined by ", "
/// ("16 min, 40 sec", "1 hr, 2 min, 5 sec"; "0 sec" for nothing); whole seconds.
std::string integrationText(double seconds);
/// "{v} s" with the value rounded to hundredths ("300 s", "2.5 s").
std::string seconds(double value);
/// "{r} °C" with the value rounded to a whole degree.
std::string degrees(double value);
std::string warnExposure(double exposure, double lights);
std::string warnTemperature(double temperature, double lights);
/// "ISO {r}" or "Gain {r}", r the value rounded.
std::string gainLabel(double value, bool iso);
/// "{label}, most lights are {label}", both labels with the frame's own `iso`.
std::string warnGain(double gain, double lights, bool iso);
/// "The camera marked this frame as failed".
std::string warnFailedFrame();
/// "Not a single image ({n} axes), likely another tool's stack".
std::string warnNotSingleImage(std::int64_t axes);
/// "Missing": the note of a rebuilt row whose file no longer exists.
std::string noteMissing();
/// "Skipped: no star match".
std::string noteNoStarMatch();
/// The failure of a run in which no light matched the reference's stars, with
/// what the user can change before trying again: "No light could be aligned to
/// the reference ({n} stars found in it), since …; uncheck …, and try again."
std::string noFrameAligned(std::int64_t referenceStars);
/// " (kept, the set is too small to drop frames)", appended to the reasons.
std::string noteKeptSetTooSmall();
/// "Level {m}, set {s}: looks like a different kind of frame", four decimals each (C locale).
std::string noteLevel(double median, double setMedian);
/// The exposure and gain parts present, joined by " · "; nothing when neither is.
std::optional<std::string> frameCaption(std::optional<double> exposure, std::optional<double> gain, bool iso);
/// "No {k} yet. Drop {k} here." with the kind in lower case.
std::string noFramesOfKind(std::string_view kind);
std::string mosaicNote(std::int64_t panels);
std::string deleteVersion(std::int64_t version);
/// "Delete version {v} of {project}? Its master is removed from {project}. The
/// frames and the other versions stay." with the project's name.
std::string deleteVersionConfirm(std::int64_t version, std::string_view project);
/// "Version {v} not deleted: {error}" with the error's `what()`.
std::string versionNotDeleted(std::int64_t version, const std::exception& error);
std::string openVersionConfirm(std::int64_t version, std::optional<std::int64_t> leaving);
/// "{date} · {a} of {t} lights" and, with a size, " · {size}": the date in the
/// current locale's abbreviated style, the size in decimal file-size units.
std::string versionCaption(Date date, std::int64_t aligned, std::int64_t total, std::optional<std::int64_t> size);
/// "Project file not written in {name}: {error}. The master is there, its frame list is not."
std::string projectNotWritten(std::string_view name, const std::exception& error);
/// "The master {path} was written, but its folder could not be flushed to the
/// disk, so a power cut could still lose it."
std::string masterFolderNotFlushed(std::string_view master);
/// "The project folder {path} was moved or replaced during the run, so the
/// master was written into the folder that stood there when the run started."
std::string projectFolderMoved(std::string_view project);
/// How many more stacked masters wait for a place besides the one offered:
/// "One more stacked master waits …" or "{n} more stacked masters wait …".
std::string moreKeptMasters(std::int64_t count);
/// "It is kept in {folder} and offered again at the next launch, so that you can
/// choose another place for it. Discarding it loses the stack."
std::string keptMasterOnQuit(std::string_view folder);

}  // namespace Stack

/// The export-done alert.
namespace Dialog {
std::string exportWroteFiles(std::int64_t count, std::string_view folder);
/// "Could not write {path}: {reason}." or, without a reason, "Could not write {path}."
std::string couldNotWrite(std::string_view path, std::string_view reason);
}  // namespace Dialog

/// Names of open project versions.
namespace Project {
/// "{name} · version {version}"
std::string title(std::string_view name, std::int64_t version);
}  // namespace Project

/// Elapsed times.
namespace Canvas {
/// "m:ss" of the whole seconds; negative values give "0:00".
std::string elapsed(double seconds);
}  // namespace Canvas

/// The adjust inspector.
namespace Inspector {
/// "Clipped: {p}% black": p the clipped fraction × 100 with two decimals in `QLocale()`.
std::string clipCaption(double clippedBlack);
/// "The sky gradient was left in: removing it would have pushed part of the
/// picture {n}σ below the sky.", n the push in sigma rounded to a whole number.
std::string gradientFitRefused(double sigma);
}  // namespace Inspector

}  // namespace velnor::app::Strings
