/*
 * Runs the external StarNet2 and DeepSNR programs on a linear image and returns their answer on
 * the input's own scale. A run finds the program, checks that its licence terms are accepted,
 * probes it for linear support, writes a scaled FITS file, starts the program and reads its output
 * back. The licence check has to come before the probe, because the probe already starts the
 * program. The two pipeline steps at the end share this path and differ in what they do with the
 * result: one subtracts it from the input to get a star layer, the other blends it by strength.
 */
#include "core/util/Utf8.hpp"
#include "core/tools/StarNetTools.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <span>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/image/LinearFITS.hpp"
#include "core/image/Parallel.hpp"
#include "core/tools/ExternalTool.hpp"
#include "core/tools/Process.hpp"
#include "core/tools/StarNetInstaller.hpp"
#include "core/tools/StarNetLicense.hpp"
#include "core/tools/StarSeparator.hpp"
#include "core/util/Paths.hpp"

namespace velnor {

namespace fs = std::filesystem;

namespace {
std::string nameOf(StarNetTool tool) { return std::string(displayName(tool)); }
std::string site() { return std::string(StarNetTools::downloadSite); }
}  // namespace

// MARK: - Errors

StarNetToolError StarNetToolError::notFound(StarNetTool tool) {
    return {Kind::notFound, tool,
            nameOf(tool) + " not found. Download it in Settings, Tools, " + "or install it from " + site() + "."};
}

// The version is text printed by the program, so the message gets it without control characters
// while the detail keeps it as passed in. Without a version, the middle sentence is left out.
StarNetToolError StarNetToolError::tooOld(StarNetTool tool, const std::optional<std::string>& found) {
    std::string message = nameOf(tool) + " is too old. ";
    if (found) message += "Version " + withoutControlCharacters(*found) + " is installed. ";
    message += "Version " + std::string(minimumVersion(tool)) + " or newer is needed. " + "Download it in Settings, Tools.";
    return {Kind::tooOld, tool, message, found};
}

// The one kind that fills width and height. They come after the detail in the constructor, so an
// explicit nullopt has to hold the detail's place.
StarNetToolError StarNetToolError::imageTooSmall(StarNetTool tool, std::int64_t width, std::int64_t height) {
    return {Kind::imageTooSmall,
            tool,
            nameOf(tool) + " needs an image of at least " + std::to_string(StarNetTools::minimumImageSide) +
                " px on each side; this one is " + std::to_string(width) + "x" + std::to_string(height) + ".",
            std::nullopt,
            width,
            height};
}

// The detail keeps the unfiltered text; only the message is stripped of control characters.
// Equality compares the detail, not the message.
StarNetToolError StarNetToolError::failed(StarNetTool tool, const std::string& text) {
    return {Kind::failed, tool, nameOf(tool) + " failed: " + withoutControlCharacters(text), text};
}

StarNetToolError StarNetToolError::outputMissing(StarNetTool tool, const std::string& path) {
    return {Kind::outputMissing, tool, nameOf(tool) + " produced no output at " + path, path};
}

StarNetToolError StarNetToolError::licenseNotFound(StarNetTool tool) {
    return {Kind::licenseNotFound, tool,
            nameOf(tool) + "'s license text (" + std::string(StarNetLicense::fileName) + ") was not " +
                "found with the program, so its terms cannot be shown. Install it again " + "from " + site() + "."};
}

StarNetToolError StarNetToolError::termsNotAccepted(StarNetTool tool, const fs::path& license) {
    return {Kind::termsNotAccepted, tool,
            nameOf(tool) + "'s license terms are not accepted yet (" + license.string() + ").", license.string()};
}

// MARK: - Scaling

UnitRange UnitRange::of(const ImageBuffer& image) {
    const std::int64_t rows = image.height;
    const std::int64_t rowValues = image.width * 3;
    // The limits start inverted, so the first finite value replaces both. If there is none,
    // smallest stays above largest, which the test after the scan detects.
    float smallest = std::numeric_limits<float>::infinity();
    float largest = -std::numeric_limits<float>::infinity();
    std::mutex merge;
    if (rows > 0 && rowValues > 0) {
        // Each call scans its own half-open row range into local limits, so the lock is taken once
        // per range and not once per value.
        ParallelRows::forRows(rows, 64, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
            float lo = std::numeric_limits<float>::infinity();
            float hi = -std::numeric_limits<float>::infinity();
            const float* p = image.pixels.data() + begin * rowValues;
            const float* stop = image.pixels.data() + end * rowValues;
            for (; p < stop; ++p) {
                const float v = *p;
                // A positive infinity let through would make the span infinite, and dividing by it
                // would turn the finite values into 0.
                if (!std::isfinite(v)) continue;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            std::lock_guard guard(merge);
            smallest = std::min(smallest, lo);
            largest = std::max(largest, hi);
        });
    }
    UnitRange range;
    if (!(smallest <= largest)) return range;  // no finite values
    // Values from -0.25 to 1.75 give lower -0.25 and span 2, so 1.75 maps to 1 and 0 to 0.125.
    // Values from 0.1 to 0.6 give lower 0 and a width of 0.6, which is raised to span 1, so a
    // range already inside 0…1 is not stretched. The floor of 1 also keeps the division in
    // applied() away from zero.
    range.lower = std::min(smallest, 0.0f);
    const float width = largest - range.lower;
    range.span = width >= 1.0f ? width : 1.0f;
    return range;
}

namespace {
// Works in place on its by-value parameter, so an image that is moved in is not copied. The
// transform is called for several row ranges, possibly at once, and so must not change shared
// state. Non-finite values go through it as well.
template <class Transform>
ImageBuffer transformed(ImageBuffer image, Transform transform) {
    const std::int64_t rowValues = image.width * 3;
    if (image.height <= 0 || rowValues <= 0) return image;
    float* data = image.pixels.data();
    ParallelRows::forRows(image.height, 64, CancellationToken::none, Parallelism::full,
                          [&](std::int64_t begin, std::int64_t end) {
                              for (float* p = data + begin * rowValues; p < data + end * rowValues; ++p) *p = transform(*p);
                          });
    return image;
}
}  // namespace

ImageBuffer UnitRange::applied(ImageBuffer image) const {
    // Exact comparison is enough here: UnitRange::of takes 0 and 1 from literals, not from
    // arithmetic, whenever no scaling is needed.
    if (lower == 0.0f && span == 1.0f) return image;
    const float l = lower, s = span;
    return transformed(std::move(image), [l, s](float v) { return (v - l) / s; });
}

// Needs the same range that scaled the input. With lower -0.25 and span 2, a result of 0.5 returns
// to 0.75.
ImageBuffer UnitRange::undone(ImageBuffer image) const {
    if (lower == 0.0f && span == 1.0f) return image;
    const float l = lower, s = span;
    return transformed(std::move(image), [l, s](float v) { return v * s + l; });
}

// MARK: - Locating and probing

namespace StarNetTools {

namespace {

std::mutex foldersMutex;
// Absent means the built-in folders; a list that is present but empty means that no standard
// folder is searched at all.
std::optional<std::vector<fs::path>> foldersOverride;

// Removes ASCII white space at both ends, whatever the locale; text made only of white space
// becomes empty.
std::string trimmed(const std::string& text) {
    const auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && isSpace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && isSpace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// Asks a located program what it can do. Only called once its terms are accepted.
Status probe(const fs::path& program) {
    // Only a readable answer that confirms linear support leads to ready. No answer, an unreadable
    // one or one without that support all fall through to the version question.
    if (auto answer = ExternalTool::answer(program, {"--machine-info"})) {
        try {
            const Info info = parseInfo(*answer);
            if (info.supportsLinear) return Status::ready(program.string(), info.version);
        } catch (const nlohmann::json::exception&) {
            // Not understood: ask for the version below.
        }
    }
    std::optional<std::string> version;
    // From here the outcome is tooOld in any case; this second question only finds a version to
    // name in the message.
    if (auto answer = ExternalTool::answer(program, {"--version"})) {
        const std::string text = Utf8::repaired(*answer);
        const auto marker = text.find("version:");
        if (marker != std::string::npos) {
            // Skips the 8 characters of the marker and takes the rest of the answer, later lines
            // included. "version: beta\n" gives "beta".
            std::string found = trimmed(text.substr(marker + 8));
            if (!found.empty()) version = std::move(found);
        }
    }
    return Status::tooOld(program.string(), std::move(version));
}

// The licence check made before a free program is started at all.
enum class Terms { accepted, licenseMissing, notAccepted };
// The licence file is empty only when the terms are licenseMissing.
struct TermsCheck {
    Terms terms;
    fs::path licenseFile;
};
// The licence text is looked up for the located program, and it is this text that the record must
// have accepted. Status reports both negative outcomes as termsNotAccepted, while run throws a
// different error for each.
TermsCheck checkTerms(StarNetTool tool, const fs::path& program, const LicenseAcceptances& record) {
    const auto license = StarNetLicense::find(tool, program);
    if (!license) return {Terms::licenseMissing, {}};
    if (!record.isAccepted(*license)) return {Terms::notAccepted, license->file};
    return {Terms::accepted, license->file};
}

// Creates the missing folders of `folder`, each private to the user.
void createFolders(const fs::path& folder) {
    std::error_code ec;
    // An existing folder ends the recursion and keeps its permissions. For /a/b/c with only /a
    // present, /a/b is made first, then /a/b/c.
    if (fs::is_directory(folder, ec)) return;
    const fs::path parent = folder.parent_path();
    // The root is its own parent and a one-part relative path has an empty one; both tests are
    // needed to stop the recursion there.
    if (!parent.empty() && parent != folder) createFolders(parent);
    // EEXIST is accepted because another process may create the folder after the check above. The
    // same code is reported for a plain file of that name, hence the directory test that follows.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw fs::filesystem_error("cannot create the work folder", folder, std::error_code(errno, std::generic_category()));
    if (!fs::is_directory(folder, ec))
        throw fs::filesystem_error("cannot create the work folder", folder, std::make_error_code(std::errc::not_a_directory));
}

}  // namespace

std::vector<fs::path> standardLocations(StarNetTool tool) {
    std::vector<fs::path> folders;
    {
        std::lock_guard guard(foldersMutex);
        if (foldersOverride) folders = *foldersOverride;
    }
    if (folders.empty() && !foldersOverride) folders = {"/usr/local/bin", Paths::homeFolder() / ".local" / "bin"};
    std::vector<fs::path> locations;
    // These are candidates only; whether a program exists there is not checked here.
    for (const auto& folder : folders) locations.push_back(folder / std::string(toString(tool)));
    return locations;
}

void setStandardFolders(std::optional<std::vector<fs::path>> folders) {
    std::lock_guard guard(foldersMutex);
    foldersOverride = std::move(folders);
}

std::optional<fs::path> locate(StarNetTool tool, const std::optional<std::string>& explicitPath,
                               const StarNetInstaller& downloads) {
    try {
        const fs::path downloaded = downloads.program(tool);
        // An explicit path rules out the downloaded copy, so a program chosen by the user is not
        // silently replaced by it.
        if (!explicitPath && ExternalTool::isExecutableFile(downloaded)) return downloaded;
        return ExternalTool::locate(std::string(toString(tool)), explicitPath, standardLocations(tool));
    } catch (...) {
        // Any failure during the search counts as not found, which keeps the promise that this
        // function does not throw.
        return std::nullopt;
    }
}

Status status(StarNetTool tool, const std::optional<std::string>& explicitPath) {
    try {
        const auto program = locate(tool, explicitPath, StarNetInstaller(StarNetInstaller::standardRoot(), nullptr));
        if (!program) return Status::notInstalled();
        if (checkTerms(tool, *program, LicenseAcceptances::standard()).terms != Terms::accepted)
            return Status::termsNotAccepted(program->string());
        return probe(*program);
    } catch (...) {
        // An exception from the licence check or the probe also ends up here, so notInstalled can
        // mean that the state could not be determined.
        return Status::notInstalled();
    }
}

Info parseInfo(std::string_view bytes) {
    using nlohmann::json;
    const json document = json::parse(bytes.begin(), bytes.end());
    // 302 is the library's own id for a type mismatch. Using its exception type lets probe catch
    // syntax errors, missing keys and wrong types with one handler.
    if (!document.is_object()) throw json::type_error::create(302, "the machine information must be an object", &document);
    const json& version = document.at("version");
    if (!version.is_string()) throw json::type_error::create(302, "\"version\" must be a string", &version);
    Info info{version.get<std::string>(), false};
    // Missing or null features mean no linear support and are no error. Once "linear_mtf" is an
    // object, though, "supported" must be there: {"version":"x"} is accepted with false, while
    // {"version":"x","features":{"linear_mtf":{}}} throws.
    const auto features = document.find("features");
    if (features == document.end() || features->is_null()) return info;
    if (!features->is_object()) throw json::type_error::create(302, "\"features\" must be an object", &*features);
    const auto linear = features->find("linear_mtf");
    if (linear == features->end() || linear->is_null()) return info;
    if (!linear->is_object()) throw json::type_error::create(302, "\"linear_mtf\" must be an object", &*linear);
    const json& supported = linear->at("supported");
    if (!supported.is_boolean()) throw json::type_error::create(302, "\"supported\" must be a boolean", &supported);
    info.supportsLinear = supported.get<bool>();
    return info;
}

ImageBuffer run(StarNetTool tool, const ImageBuffer& image, const std::optional<std::string>& toolPath,
                const fs::path& workDir, const std::optional<LicenseAcceptances>& licenseAcceptances, const Log& log,
                const ShouldCancel& shouldCancel) {
    const auto program = locate(tool, toolPath, StarNetInstaller(StarNetInstaller::standardRoot(), nullptr));
    if (!program) throw StarNetToolError::notFound(tool);

    // Nothing of a free program runs, not even a probe, before its current terms are accepted.
    const auto check = checkTerms(tool, *program, licenseAcceptances ? *licenseAcceptances : LicenseAcceptances::standard());
    if (check.terms == Terms::licenseMissing) throw StarNetToolError::licenseNotFound(tool);
    if (check.terms == Terms::notAccepted) throw StarNetToolError::termsNotAccepted(tool, check.licenseFile);

    // The probe is repeated on each run, so a program replaced since the last status query is
    // judged as it is now.
    const Status status = probe(*program);
    if (status.kind != Status::Kind::ready) throw StarNetToolError::tooOld(tool, status.version);

    // The shorter side decides: 2000x511 is refused. The test comes before any folder or file is
    // created.
    if (std::min(image.width, image.height) < minimumImageSide)
        throw StarNetToolError::imageTooSmall(tool, image.width, image.height);

    createFolders(workDir);
    const std::string identifier(toString(tool));
    // The names depend on the tool alone, so runs of the same tool that overlap in time need
    // separate work folders.
    const fs::path input = workDir / (identifier + "-input.fits");
    const fs::path output = workDir / (identifier + "-output.fits");
    const fs::path logFile = workDir / (identifier + "-tool.log");

    // The range is kept until the end, because the output can be brought back only with the values
    // that scaled the input.
    const UnitRange range = UnitRange::of(image);
    LinearFITS::write(range.applied(image), input);

    // The log is optional, and calling an empty std::function would throw.
    if (log)
        log(nameOf(tool) + ": " + program->string() + " (" + std::to_string(image.width) + "x" +
            std::to_string(image.height) + " linear 32f)");

    // Only the tool's own failure is translated; cancellation and launch errors pass through
    // unchanged. Either way the work files and the log stay in the folder.
    try {
        ExternalTool::run(*program, {"--input", input.string(), "--output", output.string(), "--linear"}, logFile,
                          shouldCancel);
    } catch (const ExternalTool::Failure& failure) {
        throw StarNetToolError::failed(tool, failure.diagnostic());
    }

    std::error_code ec;
    if (!fs::exists(output, ec)) throw StarNetToolError::outputMissing(tool, output.string());
    ImageBuffer result = LinearFITS::read(output);
    // Later steps combine input and result value by value, which needs equal dimensions.
    if (result.width != image.width || result.height != image.height)
        throw StarNetToolError::failed(tool, "output size " + std::to_string(result.width) + "x" +
                                                 std::to_string(result.height) + " != input");
    // The error code is ignored on purpose: a work file that cannot be deleted must not turn a
    // good result into a failure.
    fs::remove(input, ec);
    fs::remove(output, ec);
    fs::remove(logFile, ec);
    return range.undone(std::move(result));
}

}  // namespace StarNetTools

// MARK: - Pipeline steps

std::pair<ImageBuffer, ImageBuffer> StarNetSeparator::separate(const ImageBuffer& image, const fs::path& workDir,
                                                               const StarNetTools::Log& log,
                                                               const StarNetTools::ShouldCancel& shouldCancel) const {
    ImageBuffer starless =
        StarNetTools::run(StarNetTool::starNet2, image, toolPath, workDir, licenseAcceptances, log, shouldCancel);
    // Works because run has already put the starless image back on the input's scale; on the 0…1
    // scale the difference would be meaningless for a rescaled image.
    ImageBuffer stars = StarSeparator::subtractStars(image, starless);
    return {std::move(starless), std::move(stars)};
}

ImageBuffer DeepSNRDenoiser::denoise(const ImageBuffer& image, double strength, const fs::path& workDir,
                                     const StarNetTools::Log& log, const StarNetTools::ShouldCancel& shouldCancel) const {
    // The program is given no strength; it is applied afterwards by blend. The program therefore
    // runs in full even at strength 0.
    ImageBuffer result =
        StarNetTools::run(StarNetTool::deepSNR, image, toolPath, workDir, licenseAcceptances, log, shouldCancel);
    return blend(image, result, strength);
}

ImageBuffer DeepSNRDenoiser::blend(const ImageBuffer& input, const ImageBuffer& output, double strength) {
    // NaN needs its own test, since every ordered comparison with it is false.
    const double clamped = std::isnan(strength) || strength < 0 ? 0.0 : strength;
    const float s = static_cast<float>(clamped);
    // The float is tested too, because a double just below 1, such as 0.99999999, rounds to 1.0f.
    // This return comes before the size check, so at full strength the two sizes are not compared.
    if (clamped >= 1.0 || s >= 1.0f) return output;
    if (input.pixels.empty() && output.pixels.empty()) return input;
    // Compares the number of values, not width and height; the result takes its shape from the
    // input.
    if (input.pixels.size() != output.pixels.size())
        throw PreconditionError("blend needs two images with the same number of values");
    ImageBuffer result(input.width, input.height);
    const std::int64_t rowValues = input.width * 3;
    const float* a = input.pixels.data();
    const float* b = output.pixels.data();
    float* r = result.pixels.data();
    ParallelRows::forRows(input.height, 64, CancellationToken::none, Parallelism::full,
                          [&](std::int64_t begin, std::int64_t end) {
                              // With input 0.2, output 0.6 and s 0.25 the result is 0.3. Each
                              // index is written by one range only, so no lock is needed.
                              for (std::int64_t i = begin * rowValues; i < end * rowValues; ++i)
                                  r[i] = a[i] + s * (b[i] - a[i]);
                          });
    return result;
}

}  // namespace velnor
