/*
 * Builds the sentences, captions and number texts that the user reads from plain values handed in
 * by the caller. The helpers at the top give doubles a defined whole number even for NaN and huge
 * input, and turn times, dates and byte counts into text; the functions in the nested namespaces
 * set these into sentences. Numbers written through `QLocale` and dates written through ICU follow
 * the user's locale, while those formatted with fmt do not. The only lasting state is a few
 * constant texts built at their first use, so the functions can be called in any order.
 */
#include "app/ground/Strings.hpp"

#include <QLocale>
#include <QString>
#include <QUrl>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/simpletz.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "core/stars/QualityFlagWords.hpp"
#include "core/util/NumberFormat.hpp"

namespace velnor::app::Strings {

namespace {

// Carries its own spaces, so the parts on either side are joined without adding more.
constexpr std::string_view middleDot = " \u00B7 ";

/// Whole seconds of `value`, the fraction dropped; the same defined ends as `nearest`.
std::int64_t truncated(double value) {
    // NaN has to go first: it fails both comparisons below and would reach the cast, where
    // converting it is undefined.
    if (std::isnan(value)) return 0;
    // 2^63 is exactly representable; every double below it converts without overflow.
    constexpr double limit = 9223372036854775808.0;
    // The test includes `limit` itself, which is one more than the largest 64-bit integer.
    if (value >= limit) return std::numeric_limits<std::int64_t>::max();
    // Here the end is left out: -2^63 fits exactly and may go through the cast.
    if (value < -limit) return std::numeric_limits<std::int64_t>::min();
    // The cast cuts toward zero, so 59.9 gives 59 and -59.9 gives -59.
    return static_cast<std::int64_t>(value);
}

/// "HH:mm" or "HH:mm:ss" of `date` in `zone`.
std::string clockText(Date date, const TimeZone& zone, bool withSeconds) {
    using namespace std::chrono;
    // The offset is asked for this very instant, so a zone whose offset changes over the year can
    // answer for the date shown, not for today.
    const auto local = date + zone.offset(date);
    // `floor` goes down even before 1970, where a cast would go toward zero: one hour before the
    // epoch belongs to the day before and reads 23:00, not a negative time.
    const auto day = floor<days>(local);
    const hh_mm_ss<microseconds> time(local - day);
    if (withSeconds) {
        return fmt::format("{:02}:{:02}:{:02}", time.hours().count(), time.minutes().count(),
                           time.seconds().count());
    }
    // Seconds are cut, not rounded, so 21:59:59 reads 21:59 and never runs ahead into the next
    // hour.
    return fmt::format("{:02}:{:02}", time.hours().count(), time.minutes().count());
}

// The switch has no default label, so that a compiler can warn when a new flag has no text here.
// The empty text after it is reached only by a value outside the listed flags.
std::string_view flagFate(QualityFlag flag) {
    switch (flag) {
        case QualityFlag::soft: return "Soft stars";
        case QualityFlag::trailed: return "Trailed stars";
        case QualityFlag::fewStars: return "Too few stars";
        case QualityFlag::background: return "Bright sky";
        case QualityFlag::dim: return "Sky not visible";
        case QualityFlag::unevenSky: return "Uneven sky";
    }
    return "";
}

std::string_view feature(StarNetTool tool) { return tool == StarNetTool::starNet2 ? "Stars" : "Denoise"; }

/// The value with 0 to 2 fraction digits in the current locale (separator and grouping).
std::string localeNumber(double value) {
    const QLocale locale;
    // Infinity and NaN have no fraction to trim, so they leave as the locale's own text for them.
    if (!std::isfinite(value)) return locale.toString(value, 'f', 0).toStdString();
    QString text = locale.toString(value, 'f', 2);
    const QString point = locale.decimalPoint();
    // The search runs from the end because the decimal point is the last separator; grouping marks
    // stand before it.
    const qsizetype at = text.lastIndexOf(point);
    if (at >= 0) {
        qsizetype end = text.size();
        while (end > at + point.size() && text.at(end - 1) == locale.zeroDigit().at(0)) --end;
        // When every fraction digit was a zero the point goes too: 2.00 becomes 2, while 1.50
        // stops at 1.5.
        if (end == at + point.size()) end = at;
        text.truncate(end);
    }
    // "-0" after rounding a tiny negative value reads as plain zero.
    if (text == QString(locale.negativeSign()) + locale.zeroDigit()) text = locale.zeroDigit();
    return text.toStdString();
}

/// The date in the current locale's abbreviated style (CLDR skeleton "yMMMd"),
/// on the calendar day it has in the current time zone.
std::string abbreviatedDate(Date date) {
    // Qt's current locale is handed to ICU by name, so that the date follows the same language as
    // the numbers written through `QLocale`.
    const QLocale qlocale;
    const icu::Locale locale(qlocale.name().toStdString().c_str());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createInstanceForSkeleton("yMMMd", locale, status));
    const auto offset = TimeZone::current().offset(date);
    // This count stays in UTC. ICU adds the offset itself through the time zone set below, so
    // adding it here as well would shift the date twice.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    // `status` must be checked before `format` is used, since a failed creation leaves no
    // formatter to call.
    if (U_FAILURE(status) || !format) {
        // No pattern data for the locale: the ISO calendar date.
        const auto local = std::chrono::floor<std::chrono::days>(date + offset);
        // The offset was already added before the cut to whole days, so this is the local calendar
        // day: 23:30 UTC at two hours ahead falls on the next date.
        const std::chrono::year_month_day day(local);
        return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                           static_cast<unsigned>(day.day()));
    }
    // The formatter takes ownership of the raw pointer, so it must not be deleted here. ICU wants
    // the offset in milliseconds: two hours ahead is 7200 seconds, passed as 7200000.
    format->adoptTimeZone(new icu::SimpleTimeZone(static_cast<int32_t>(offset.count() * 1000), "velnor"));
    icu::UnicodeString text;
    format->format(static_cast<UDate>(millis), text);
    std::string result;
    text.toUTF8String(result);
    return result;
}

/// A byte count in decimal file-size units as file browsers show it: whole bytes
/// and KB, one fraction digit for MB, two from GB up (trailing zeros dropped);
/// zero reads "Zero KB".
std::string fileSize(std::int64_t bytes) {
    const QLocale locale;
    // Zero is answered before the byte branch, which would otherwise write it as "0 bytes".
    if (bytes == 0) return "Zero KB";
    // The magnitude is taken as a double because the most negative 64-bit integer has no positive
    // counterpart; the sign is put back in front of the finished number.
    const double magnitude = std::fabs(static_cast<double>(bytes));
    const std::string_view sign = bytes < 0 ? "-" : "";
    if (magnitude < 1000) {
        return fmt::format("{}{} {}", sign, static_cast<std::int64_t>(magnitude), magnitude == 1 ? "byte" : "bytes");
    }
    static constexpr std::string_view units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    // Fraction digits for the unit at the same index in `units`; the two tables must keep the same
    // length and order.
    static constexpr int digits[] = {0, 1, 2, 2, 2, 2};
    std::size_t unit = 0;
    double value = magnitude / 1000;
    // The last unit has no successor, so the loop ends there and the value may stay above 1000.
    while (unit + 1 < std::size(units)) {
        // Step up when the value, as it would be written, reaches 1000.
        const double scale = std::pow(10.0, digits[unit]);
        // The test rounds to the digits of the current unit. For 999600 bytes, 999.6 KB would be
        // written as 1000 KB, so the loop steps on to 0.9996 MB, which rounds to 1.0 and is
        // finally shown as "1 MB".
        if (std::round(value * scale) / scale < 1000) break;
        value /= 1000;
        ++unit;
    }
    QString number = locale.toString(value, 'f', digits[unit]);
    const QString point = locale.decimalPoint();
    const qsizetype at = number.lastIndexOf(point);
    // Only zeros of the fraction may go: 1.50 GB becomes 1.5 GB, while 500 KB has no fraction and
    // must keep its zeros.
    if (digits[unit] > 0 && at >= 0) {
        qsizetype end = number.size();
        while (end > at + point.size() && number.at(end - 1) == locale.zeroDigit().at(0)) --end;
        if (end == at + point.size()) end = at;
        number.truncate(end);
    }
    return fmt::format("{}{} {}", sign, number.toStdString(), units[unit]);
}

}  // namespace

// Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3. Values beyond the 64-bit range end
// at its limits and NaN gives 0, so callers can pass the result of a division without checking it
// first.
std::int64_t nearest(double value) {
    if (std::isnan(value)) return 0;
    return truncated(std::round(value));
}

// ---------------------------------------------------------------- Review

namespace Review {

// Collects whole sentences, the mount first and the clouds after it, and joins them with spaces.
// The result can be empty: when frames were left out but neither mount nor clouds gave a sentence,
// the night is not called clean and nothing else is said.
std::string verdict(const NightSummary& summary, const TimeZone& zone) {
    std::vector<std::string> sentences;
    // The branches are chosen at compile time for each kind the variant can hold. A kind without a
    // branch adds no sentence.
    std::visit(
        [&](const auto& mount) {
            using Kind = std::decay_t<decltype(mount)>;
            if constexpr (std::is_same_v<Kind, NightSummary::Mount::Periodic>) {
                // The period comes in seconds and is told in whole minutes: 480 seconds is 8
                // minutes.
                sentences.push_back("The mount wobbles every " + NumberFormat::fixed(mount.periodSeconds / 60, 0) +
                                    " minutes.");
            } else if constexpr (std::is_same_v<Kind, NightSummary::Mount::Trailed>) {
                // One or two trailed frames are not worth a sentence here, and so do not by
                // themselves keep the night from being called clean; `trackingFooter` does report
                // them.
                if (mount.frames >= 3) sentences.push_back(fmt::format("{} frames trailed.", mount.frames));
            } else if constexpr (std::is_same_v<Kind, NightSummary::Mount::Jumps>) {
                sentences.push_back(fmt::format("The field jumped {} times.", mount.count));
            }
        },
        summary.mount.value);
    std::vector<std::string> times;
    // At most the first two cloud spans are named, each by its start alone; later ones are not
    // mentioned.
    for (std::size_t i = 0; i < summary.cloudSpans.size() && i < 2; ++i) {
        // `timeRange` gives no text only when the start is missing, and the start is present here,
        // so the result can be dereferenced.
        times.push_back(*timeRange(summary.cloudSpans[i].lowerBound, std::nullopt, zone));
    }
    if (times.size() == 1) sentences.push_back("Clouds passed at " + times[0] + ".");
    if (times.size() == 2) sentences.push_back("Clouds passed at " + times[0] + " and " + times[1] + ".");
    // All three conditions are needed: no clouds, nothing said of the mount and no frame left out.
    if (times.empty() && sentences.empty() && summary.leftOutCount() == 0) sentences.push_back("A clean night.");
    std::string result;
    for (const std::string& sentence : sentences) {
        if (!result.empty()) result += ' ';
        result += sentence;
    }
    return result;
}

// Tells one or two spans with start and end; from the third on they are not shown. The
// dereferences hold because every span passes its start to `timeRange`.
std::optional<std::string> skyFooter(std::span<const DateRange> spans, const TimeZone& zone) {
    if (spans.empty()) return std::nullopt;
    const std::string first = *timeRange(spans[0].lowerBound, spans[0].upperBound, zone);
    if (spans.size() == 1) return "cloud " + first;
    return "clouds " + first + ", " + *timeRange(spans[1].lowerBound, spans[1].upperBound, zone);
}

// Only periodic and trailed mounts have a footer. A periodic one needs at least one lost frame,
// while for a trailed one the count is shown as it is, without the minimum of three that `verdict`
// asks for.
std::optional<std::string> trackingFooter(const NightSummary::Mount& mount) {
    std::int64_t frames = 0;
    if (const auto* periodic = std::get_if<NightSummary::Mount::Periodic>(&mount.value)) {
        if (periodic->lostFrames < 1) return std::nullopt;
        frames = periodic->lostFrames;
    } else if (const auto* trailed = std::get_if<NightSummary::Mount::Trailed>(&mount.value)) {
        frames = trailed->frames;
    } else {
        return std::nullopt;
    }
    if (frames == 1) return std::string("1 frame trailed");
    return fmt::format("{} frames trailed", frames);
}

// The share of frames without cloud: 50 cloudy frames of 200 give "75 % clear". The conversion to
// double comes before the division, which would otherwise cut to 0. With no frames at all the sky
// counts as fully clear, so nothing is divided by zero.
std::string skyHero(std::int64_t clouds, std::int64_t total) {
    const std::int64_t p =
        total >= 1 ? nearest((static_cast<double>(total) - static_cast<double>(clouds)) / static_cast<double>(total) * 100)
                   : 100;
    return fmt::format("{} % clear", p);
}

// Unlike the sky's share, this one is 0 when there are no frames: nothing was stacked. 45 of 60
// frames give 75.
std::string stackedHero(std::int64_t stacked, std::int64_t total) {
    const std::int64_t p = total >= 1 ? nearest(static_cast<double>(stacked) / static_cast<double>(total) * 100) : 0;
    return fmt::format("{} % stacked", p);
}

// Without an integration time only the frame counts are told. With one, it is rounded to whole
// minutes first and split after, so the minutes can never read 60.
std::string hero(std::optional<double> integration, std::int64_t stacked, std::int64_t total) {
    if (!integration) return fmt::format("{} of {} frames stacked", stacked, total);
    const std::int64_t minutes = nearest(*integration / 60);
    std::string duration;
    if (minutes >= 60) duration = fmt::format("{} h", minutes / 60);
    // Minutes are left out only for full hours: 5400 seconds give "1 h 30 min", 7200 give "2 h",
    // and 20 seconds, which round to no minute at all, still give "0 min" so that the text never
    // starts empty.
    if (minutes == 0 || minutes % 60 >= 1) {
        if (!duration.empty()) duration += ' ';
        duration += fmt::format("{} min", minutes % 60);
    }
    const std::string frames = stacked == 1 ? std::string("1 frame") : fmt::format("{} frames", stacked);
    return duration + " from " + frames;
}

std::string coordinate(double value, std::string_view positive, std::string_view negative) {
    // Rounding comes before the choice of letter: -0.004 rounds to zero, which is not below zero,
    // and so takes the positive letter instead of showing 0.00 with the negative one. The sign
    // itself is never written, as the letter stands for it.
    const double rounded = std::round(value * 100) / 100;
    const std::string_view letter = rounded < 0 ? negative : positive;
    return NumberFormat::fixed(std::fabs(rounded), 2) + "\u00B0 " + std::string(letter);
}

std::string markName(const StackReportModel::Mark& mark) {
    using Kind = StackReportModel::Mark::Kind;
    switch (mark.kind()) {
        // A problem mark that carries no flag is named as soft stars.
        case Kind::problem: return std::string(flagFate(mark.flag().value_or(QualityFlag::soft)));
        case Kind::stacked: return "Stacked";
        case Kind::leftOutByYou: return "Left out by you";
        case Kind::noStars: return "No stars found";
        case Kind::none: return "";
    }
    return "";
}

// The words for a frame's outcome, matching those of `markName` where both know the case. A test
// shot has none and gives an empty text.
std::string fate(const StackReportModel::Frame& frame) {
    using Kind = StackReportModel::Status::Kind;
    switch (frame.status.kind()) {
        case Kind::leftOut: return std::string(flagFate(frame.status.flag().value_or(QualityFlag::soft)));
        case Kind::stacked: return "Stacked";
        case Kind::skipped: return "No stars found";
        case Kind::testShot: return "";
        case Kind::unchecked:
            // An unchecked frame with an earlier finding shows that reason; only without one is
            // the choice put down to the user.
            if (frame.earlier) return std::string(flagFate(frame.earlier->flag));
            return "Left out by you";
    }
    return "";
}

std::string clock(Date date, const TimeZone& zone) { return clockText(date, zone, true); }

// No start means no text, even when an end is given. A missing end, or one that reads the same,
// leaves the start alone: 21:04:10 to 21:04:50 is just "21:04", since the comparison is made on
// the written minutes.
std::optional<std::string> timeRange(std::optional<Date> start, std::optional<Date> end, const TimeZone& zone) {
    if (!start) return std::nullopt;
    const std::string from = clockText(*start, zone, false);
    if (!end) return from;
    const std::string to = clockText(*end, zone, false);
    if (to == from) return from;
    return from + "\u2013" + to;
}

}  // namespace Review

// ---------------------------------------------------------------- Panel

namespace Panel {

namespace {
/// An absolute http(s) address with a host.
bool isLinkAddress(const std::string& address) {
    // Strict parsing turns down malformed addresses instead of repairing them, and the host test
    // turns down relative ones. The scheme test then keeps other kinds, such as local files, from
    // becoming links.
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || scheme == QLatin1String("http");
}

/// The RC-Astro maker's web site.
constexpr std::string_view rcAstroSite = "https://www.rc-astro.com/";
}  // namespace

// Links the first place where each phrase occurs in the text. A phrase that is empty, not found or
// paired with an unfit address is passed over without notice, and its words stay as plain text.
// Offsets and lengths count bytes of the stored UTF-8 text, not characters.
LinkedText LinkedText::make(std::string text, const std::vector<std::pair<std::string, std::string>>& phrases) {
    LinkedText result;
    result.text = std::move(text);
    for (const auto& [phrase, address] : phrases) {
        if (phrase.empty() || !isLinkAddress(address)) continue;
        const std::size_t at = result.text.find(phrase);
        if (at == std::string::npos) continue;
        result.links.push_back(Link{at, phrase.size(), address});
    }
    // `html` walks the links from front to back and relies on this order.
    std::sort(result.links.begin(), result.links.end(),
              [](const Link& a, const Link& b) { return a.offset < b.offset; });
    // Overlapping phrases keep the earlier link.
    std::vector<Link> kept;
    for (const Link& link : result.links) {
        // A link may begin right where the last kept one ends but not before: after one at offset
        // 0 with length 5, offset 5 is kept and offset 3 is dropped. An overlap would make the
        // length between links in `html` wrap around.
        if (!kept.empty() && link.offset < kept.back().offset + kept.back().length) continue;
        kept.push_back(link);
    }
    result.links = std::move(kept);
    return result;
}

// Copies the text piece by piece, with `at` standing after the last byte already written. Plain
// parts and link words are escaped one by one, because escaping the finished string would also
// escape the link tags.
std::string LinkedText::html() const {
    auto escaped = [](std::string_view part) {
        return QString::fromUtf8(part.data(), static_cast<qsizetype>(part.size())).toHtmlEscaped().toStdString();
    };
    std::string result;
    std::size_t at = 0;
    for (const Link& link : links) {
        result += escaped(std::string_view(text).substr(at, link.offset - at));
        // The address is percent-encoded as a URL first and escaped for the attribute after it;
        // the two steps guard different characters, and an ampersand between query parts survives
        // the first.
        const QString address = QUrl(QString::fromStdString(link.address)).toString(QUrl::FullyEncoded);
        result += "<a href=\"" + address.toHtmlEscaped().toStdString() + "\">";
        result += escaped(std::string_view(text).substr(link.offset, link.length));
        result += "</a>";
        at = link.offset + link.length;
    }
    result += escaped(std::string_view(text).substr(at));
    return result;
}

const LinkedText& toolsMissing() {
    // Each phrase must occur word for word in the sentence. If the wording changes in only one of
    // the two places, `make` drops that link and the sentence is shown without it.
    static const LinkedText text = LinkedText::make("Install the RC-Astro tools, or the free StarNet2 and DeepSNR.",
                                                    {{"RC-Astro tools", std::string(rcAstroSite)},
                                                     {"StarNet2 and DeepSNR", Settings::freeToolsURL()}});
    return text;
}

std::string starsHelp(StarRemovalEngine engine) {
    const std::string_view name = engine == StarRemovalEngine::starNet2 ? "StarNet2" : "StarXTerminator";
    std::string text = "Lifts the stars out with " + std::string(name) +
                       ", stretches the star and starless layers each on their own curve, and recombines them.";
    if (engine == StarRemovalEngine::starNet2) {
        text += " StarNet2 leaves more of the faint star light in the sky than StarXTerminator, so the sky is a "
                "little brighter.";
    }
    return text;
}

std::string denoiseHelp(DenoiseEngine engine) {
    const std::string_view name = engine == DenoiseEngine::deepSNR ? "DeepSNR" : "NoiseXTerminator";
    return "Runs " + std::string(name) +
           " on the linear image before the stretch. With Stars on, only the starless layer is denoised; the stars "
           "keep their detail.";
}

// Only these four steps have names; any other shows its number, so 3 reads "3".
std::string starsChoice(std::int64_t step) {
    switch (step) {
        case 0: return "Separated";
        case 2: return "Tighter";
        case 5: return "Tight";
        case 10: return "Tightest";
        default: return fmt::format("{}", step);
    }
}

std::string sharpenChoice(double amount) {
    // Comparing exactly works here because 0 and 0.5 have exact binary forms. Other amounts are
    // shown as numbers, such as 0.25.
    if (amount == 0) return "Correct";
    if (amount == 0.5) return "Sharpen";
    return localeNumber(amount);
}

std::string strengthChoice(double strength) {
    if (strength == 0.5) return "Light";
    if (strength == 0.75) return "Medium";
    // 0.9 has no exact binary form, so the name appears only for the very value this literal
    // gives. One that was computed, such as 0.3 times 3, can miss it by a hair and is then shown
    // as the number 0.9.
    if (strength == 0.9) return "Strong";
    if (strength == 1) return "Full";
    return localeNumber(strength);
}

}  // namespace Panel

// ---------------------------------------------------------------- Settings

namespace Settings {

const std::string& termsNotFound() {
    static const std::string text =
        "License text not found with the program. Install it again from " + freeToolsSite() + ".";
    return text;
}

// Made inside the function, so that `termsNotFound` and `freeToolsURL` can build their own texts
// from it whichever is called first. The reference stays valid until the program ends.
const std::string& freeToolsSite() {
    static const std::string text(StarNetTools::downloadSite);
    return text;
}

// The site is stored without a scheme, so it can be shown in a sentence as it is; the scheme and
// the path are added only for the link.
const std::string& freeToolsURL() {
    static const std::string text = "https://" + freeToolsSite() + "/cli-tools/";
    return text;
}

std::string applyToOpenImage(StarNetTool tool) {
    return "Apply turns on " + std::string(feature(tool)) + " for the open image.";
}

std::string newImagesUse(StarNetTool tool) { return "New images start with " + std::string(feature(tool)) + " on."; }

std::string downloadFailed(const std::exception& error) { return "Download failed: " + std::string(error.what()); }

// With no version found, the text still names the one needed. For 1.9 found and 2.0 needed it
// reads "Version 1.9 is too old. 2.0 or newer is needed."
std::string tooOld(const std::optional<std::string>& found, std::string_view needed) {
    const std::string tail = std::string(needed) + " or newer is needed.";
    if (found) return "Version " + *found + " is too old. " + tail;
    return "Too old. " + tail;
}

std::string licenseExplanation(std::string_view name) {
    const std::string n(name);
    return n + " is a separate program by Orsk Valmen, installed on this computer. Velnor runs it for you, under "
               "the terms below. Read them and accept them to use " +
           n + " in Velnor.";
}

std::string licenseTitle(std::string_view name) { return std::string(name) + " License"; }

std::string licenseSource(std::string_view path) { return "The text is " + std::string(path); }

std::string_view engineName(StarRemovalEngine engine) {
    return engine == StarRemovalEngine::starNet2 ? "StarNet2" : "StarXTerminator";
}

std::string_view engineName(DenoiseEngine engine) {
    return engine == DenoiseEngine::deepSNR ? "DeepSNR" : "NoiseXTerminator";
}

// A problem is written behind the name, after a comma, so the engine stays recognizable in the
// choice.
std::string engineChoice(std::string_view name, const std::optional<std::string>& problem) {
    if (!problem) return std::string(name);
    return std::string(name) + ", " + *problem;
}

std::string cannotRun(std::string_view name, std::string_view problem) {
    return std::string(name) + " cannot run: " + std::string(problem) + ". See Tools.";
}

std::string acceptanceFailed(std::string_view reason) { return "Could not record acceptance: " + std::string(reason); }

std::string removalFailed(std::string_view name, std::string_view reason) {
    return "Could not remove " + std::string(name) + ": " + std::string(reason);
}

std::string settingNotSaved(std::string_view reason) { return "Could not save the setting: " + std::string(reason); }

}  // namespace Settings

// ---------------------------------------------------------------- Stack

namespace Stack {

// Starts with the count of stacked frames and adds one short sentence for each kind of loss that
// occurred. The median FWHM appears only when every loss is zero, since the short form returns
// before the others are built.
std::string exclusionBanner(std::int64_t aligned, std::int64_t total, const std::map<QualityFlag, std::int64_t>& reasons,
                            std::int64_t skipped, std::optional<double> medianFWHM, std::int64_t leftOutByYou,
                            std::int64_t unreadable, std::int64_t otherSize) {
    std::int64_t excluded = 0;
    for (const auto& [flag, count] : reasons) excluded += count;
    // Without a measured median even a run with no losses takes the longer path, which then ends
    // after its first sentence.
    if (excluded == 0 && skipped == 0 && leftOutByYou == 0 && unreadable == 0 && otherSize == 0 && medianFWHM) {
        return fmt::format("Stacked {} of {} frames, median FWHM {} px.", aligned, total,
                           NumberFormat::fixed(*medianFWHM, 1));
    }
    std::string text = fmt::format("Stacked {} of {} frames.", aligned, total);
    if (excluded > 0) {
        std::string list;
        // Walks the fixed list of flags, so the order of the reasons comes from there and not from
        // the map. The total above sums the whole map, so a flag absent from the list would be
        // counted but not named.
        for (QualityFlag flag : QualityFlags::all) {
            const auto entry = reasons.find(flag);
            if (entry == reasons.end()) continue;
            if (!list.empty()) list += ", ";
            list += fmt::format("{} {}", entry->second, QualityFlags::word(flag));
        }
        text += fmt::format(" {} excluded: {}.", excluded, list);
    }
    if (skipped >= 1) text += fmt::format(" {} skipped: no star match.", skipped);
    if (leftOutByYou >= 1) text += fmt::format(" {} left out by you.", leftOutByYou);
    if (unreadable >= 1) text += fmt::format(" {} unreadable.", unreadable);
    if (otherSize >= 1) text += fmt::format(" {} of another size.", otherSize);
    return text;
}

// Writes one phrase for each flag, in the order given, and compares the frame with the medians of
// its set where it can. No flags give an empty text.
std::string reasons(std::span<const QualityFlag> flags, const std::optional<FrameQuality>& quality,
                    const std::optional<QualityGate::SetMedians>& medians) {
    // The percentages need both the frame's own measures and the medians, so without either one
    // general sentence has to do.
    if (!quality || !medians) return "Excluded by quality";
    const FrameQuality& q = *quality;
    const QualityGate::SetMedians& m = *medians;
    std::string text;
    for (QualityFlag flag : flags) {
        std::string phrase;
        switch (flag) {
            case QualityFlag::soft:
                // A width of 3.9 against a median of 3.0 is told as 30 % above. A median of zero
                // cannot be divided by, so the word then stands without a number; the star count
                // and background do the same.
                phrase = m.fwhm > 0 ? "Soft, " + NumberFormat::fixed((q.fwhm / m.fwhm - 1) * 100, 0) + " % above median"
                                    : "Soft";
                break;
            case QualityFlag::trailed: phrase = "Trailed"; break;
            case QualityFlag::fewStars:
                // This is the share that is there, not the share that is lost: 120 stars against a
                // median of 400 read "30 % of median".
                phrase = m.starCount > 0 ? "Few stars, " +
                                               NumberFormat::fixed(static_cast<double>(q.starCount) * 100 / m.starCount, 0) +
                                               " % of median"
                                         : "Few stars";
                break;
            case QualityFlag::background:
                // One flag covers a sky that differs in either direction, so the wording is chosen
                // here. Against a median of 0.04, a level of 0.05 is 25 % above and 0.03 is 25 %
                // below.
                if (q.background >= m.background) {
                    phrase = m.background > 0 ? "Brighter sky, " +
                                                    NumberFormat::fixed((q.background / m.background - 1) * 100, 0) +
                                                    " % above median"
                                              : "Brighter sky";
                } else {
                    phrase = m.background > 0 ? "Darker sky, " +
                                                    NumberFormat::fixed((1 - q.background / m.background) * 100, 0) +
                                                    " % below median"
                                              : "Darker sky";
                }
                break;
            case QualityFlag::dim:
                // The light is a fraction, so 0.4 reads 40 %; it is optional even when the other
                // measures are there.
                phrase = q.light ? "Dim, " + NumberFormat::fixed(*q.light * 100, 0) + " % of the clearest" : "Dim";
                break;
            case QualityFlag::unevenSky: phrase = "Uneven sky, part of the frame is much brighter"; break;
        }
        // The phrases contain commas themselves, so a semicolon has to part them.
        if (!text.empty()) text += "; ";
        text += phrase;
    }
    return text;
}

std::string framesMissing(std::int64_t n) {
    if (n == 1) return "1 frame is missing on disk. Uncheck or remove it to stack.";
    return fmt::format("{} frames are missing on disk. Uncheck or remove them to stack.", n);
}

std::string frameMissingOnDisk(std::string_view name) {
    return fmt::format("{} is missing on disk; put it back, or uncheck or remove it, to stack.", name);
}

// Both numbers are written as passed, so a caller whose index starts at zero must add one.
std::string stageDetecting(std::int64_t i, std::int64_t n) { return fmt::format("Finding stars, frame {} of {}", i, n); }

std::string stageAligning(std::int64_t i, std::int64_t n) { return fmt::format("Aligning frame {} of {}", i, n); }

std::string stageCalibrationFrame(std::string_view kind, std::int64_t i, std::int64_t n) {
    return "Building master " + std::string(kind) + fmt::format(", frame {} of {}", i, n);
}

std::string framePosition(std::string_view name, std::int64_t i, std::int64_t n) {
    return std::string(name) + fmt::format(" {} of {}", i, n);
}

std::string noPreviewFor(std::string_view name) {
    return "No preview for " + std::string(name) + ". The crop numbers in the panel still work.";
}

std::string stackedAndReady(std::string_view name) { return std::string(name) + " is stacked and ready."; }

std::string surveyed(std::int64_t n, std::int64_t excluded) {
    if (excluded < 1) return fmt::format("Measured {} frames, all kept", n);
    return fmt::format("Measured {} frames, {} left out by quality", n, excluded);
}

// Rounds to whole seconds first and then splits: 5025.4 becomes 5025 and reads "1 hr, 23 min, 45
// sec". A duration below half a second, or NaN, reads "0 sec".
std::string integrationText(double seconds) {
    const std::int64_t total = nearest(seconds);
    // The magnitude of the most negative value does not fit: it is one second short, which no text shows.
    const std::uint64_t whole = total < 0 ? static_cast<std::uint64_t>(-(total + 1)) + 1 : static_cast<std::uint64_t>(total);
    // From here on the value is an unsigned magnitude, with the sign added at the very end. For
    // -90 the step above gives -(-89) + 1 = 90, which reads "-1 min, 30 sec".
    const std::uint64_t hours = whole / 3600;
    const std::uint64_t minutes = whole % 3600 / 60;
    const std::uint64_t secs = whole % 60;
    std::string text;
    auto add = [&](std::uint64_t value, std::string_view unit) {
        // Zero parts are skipped wherever they stand, so 3605 seconds read "1 hr, 5 sec".
        if (value == 0) return;
        if (!text.empty()) text += ", ";
        text += fmt::format("{} {}", value, unit);
    };
    add(hours, "hr");
    add(minutes, "min");
    add(secs, "sec");
    if (text.empty()) text = "0 sec";
    return total < 0 ? "-" + text : text;
}

std::string seconds(double value) {
    // Working in whole hundredths lets the next line test for a full second exactly: 29.999
    // becomes 3000 and reads "30 s", while 0.004 becomes 0 and reads "0 s".
    const std::int64_t hundredths = nearest(value * 100);
    if (hundredths % 100 == 0) return fmt::format("{} s", hundredths / 100);
    return NumberFormat::shortest(static_cast<double>(hundredths) / 100) + " s";
}

// Passing through a whole number also removes a negative zero: -0.4 reads as plain 0.
std::string degrees(double value) { return fmt::format("{} \u00B0C", nearest(value)); }

std::string warnExposure(double exposure, double lights) {
    return "Exposure " + seconds(exposure) + ", most lights are " + seconds(lights);
}

std::string warnTemperature(double temperature, double lights) {
    return "Sensor " + degrees(temperature) + ", most lights are " + degrees(lights);
}

std::string gainLabel(double value, bool iso) { return fmt::format("{} {}", iso ? "ISO" : "Gain", nearest(value)); }

std::string warnGain(double gain, double lights, bool iso) {
    return gainLabel(gain, iso) + ", most lights are " + gainLabel(lights, iso);
}

std::string warnFailedFrame() { return "The camera marked this frame as failed"; }

std::string warnNotSingleImage(std::int64_t axes) {
    return fmt::format("Not a single image ({} axes), likely another tool's stack", axes);
}

std::string noteMissing() { return "Missing"; }

std::string noteNoStarMatch() { return "Skipped: no star match"; }

std::string noFrameAligned(std::int64_t referenceStars) {
    return "No light could be aligned to the reference (" + std::to_string(referenceStars) +
           " stars found in it), since the stars of the others could not be matched with its own; uncheck the "
           "lights that show another field, or add more lights of this field, and try again.";
}

// Begins with a space because it is meant to follow directly on another note.
std::string noteKeptSetTooSmall() { return " (kept, the set is too small to drop frames)"; }

std::string noteLevel(double median, double setMedian) {
    // fmt formats floating point independently of the C++ and C locales.
    return fmt::format("Level {:.4f}, set {:.4f}: looks like a different kind of frame", median, setMedian);
}

// Either part may be missing, and the dot is written only between two. Exposure 120 with gain 100
// gives both, parted by the dot; with neither there is no caption at all rather than an empty one.
std::optional<std::string> frameCaption(std::optional<double> exposure, std::optional<double> gain, bool iso) {
    std::string text;
    if (exposure) text = seconds(*exposure);
    if (gain) {
        if (!text.empty()) text += middleDot;
        text += gainLabel(*gain, iso);
    }
    if (text.empty()) return std::nullopt;
    return text;
}

std::string noFramesOfKind(std::string_view kind) {
    // Lowered through `QString` so that letters outside ASCII change too, which a byte-by-byte
    // conversion would leave or damage.
    const std::string k = QString::fromUtf8(kind.data(), static_cast<qsizetype>(kind.size())).toLower().toStdString();
    return "No " + k + " yet. Drop " + k + " here.";
}

std::string mosaicNote(std::int64_t panels) {
    return fmt::format("Mosaic of {} panels. Each panel is stacked, then the panels are joined into one master.", panels);
}

std::string deleteVersion(std::int64_t version) { return fmt::format("Delete Version {}\u2026", version); }

std::string deleteVersionConfirm(std::int64_t version, std::string_view project) {
    return fmt::format("Delete version {} of {}? Its master is removed from {}. The frames and the other versions stay.",
                       version, project, project);
}

std::string versionNotDeleted(std::int64_t version, const std::exception& error) {
    return fmt::format("Version {} not deleted: ", version) + error.what();
}

std::string openVersionConfirm(std::int64_t version, std::optional<std::int64_t> leaving) {
    std::string text =
        fmt::format("Open version {}? The frame list and crop change to the ones that made it.", version);
    // The sentence about saved adjustments appears only when there is a version being left.
    if (leaving) text += fmt::format(" Your adjustments on version {} stay saved.", *leaving);
    return text;
}

std::string versionCaption(Date date, std::int64_t aligned, std::int64_t total, std::optional<std::int64_t> size) {
    std::string text = abbreviatedDate(date) + std::string(middleDot) + fmt::format("{} of {} lights", aligned, total);
    // The size is left out when unknown. A known size of 0 still counts as present and reads "Zero
    // KB".
    if (size) text += std::string(middleDot) + fileSize(*size);
    return text;
}

std::string projectNotWritten(std::string_view name, const std::exception& error) {
    return "Project file not written in " + std::string(name) + ": " + error.what() +
           ". The master is there, its frame list is not.";
}

std::string masterFolderNotFlushed(std::string_view master) {
    return "The master " + std::string(master) +
           " was written, but its folder could not be flushed to the disk, so a power cut could still lose it.";
}

std::string projectFolderMoved(std::string_view project) {
    return "The project folder " + std::string(project) +
           " was moved or replaced during the run, so the master was written into the folder that stood there when "
           "the run started.";
}

std::string keptMasterOnQuit(std::string_view folder) {
    return "It is kept in " + std::string(folder) +
           " and offered again at the next launch, so that you can choose another place for it. Discarding it loses "
           "the stack.";
}

std::string moreKeptMasters(std::int64_t count) {
    if (count == 1) return "One more stacked master waits for a place; it is offered at a later launch.";
    return fmt::format("{} more stacked masters wait for a place; they are offered at later launches, newest first.",
                       count);
}

}  // namespace Stack

namespace Dialog {
std::string exportWroteFiles(std::int64_t count, std::string_view folder) {
    return fmt::format("Wrote {} files to ", count) + std::string(folder) + ".";
}
// The reason often comes with its own full stop. Trailing stops are all taken off before exactly
// one is put back, so "Permission denied." does not end in two. With no reason, the same is done
// to the end of the path.
std::string couldNotWrite(std::string_view path, std::string_view reason) {
    std::string text = "Could not write " + std::string(path);
    if (!reason.empty()) text += ": " + std::string(reason);
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text + ".";
}
}  // namespace Dialog

namespace Project {
std::string title(std::string_view name, std::int64_t version) {
    return std::string(name) + fmt::format(" \u00B7 version {}", version);
}
}  // namespace Project

namespace Canvas {
std::string elapsed(double seconds) {
    // Cuts the fraction so that a second shows only once it has passed: 59.9 reads 0:59. Negative
    // values and NaN read 0:00. Minutes are not carried into hours, so 3725 seconds read 62:05.
    const std::int64_t s = std::max<std::int64_t>(0, truncated(seconds));
    return fmt::format("{}:{:02}", s / 60, s % 60);
}
}  // namespace Canvas

namespace Inspector {
std::string clipCaption(double clippedBlack) {
    const QLocale locale;
    // Takes a fraction and writes a percentage with two digits: 0.0123 reads 1.23.
    return "Clipped: " + locale.toString(clippedBlack * 100, 'f', 2).toStdString() + "% black";
}
std::string gradientFitRefused(double sigma) {
    const QLocale locale;
    return "The sky gradient was left in: removing it would have pushed part of the picture " +
           locale.toString(sigma, 'f', 0).toStdString() + "\u03C3 below the sky.";
}
}  // namespace Inspector

}  // namespace velnor::app::Strings
