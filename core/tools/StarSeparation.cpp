// The RC-Astro tool runs: star separation, denoise, sharpen and product status.
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/image/FITSReader.hpp"
#include "core/image/ImageLoadError.hpp"
#include "core/image/LinearFITS.hpp"
#include "core/image/PictureLoader.hpp"
#include "core/image/TIFFWriter.hpp"
#include "core/tools/ExternalTool.hpp"
#include "core/tools/Process.hpp"
#include "core/tools/StarSeparator.hpp"
#include "core/tools/StarTileRepair.hpp"
#include "core/util/JSONCodingError.hpp"
#include "core/util/NumberFormat.hpp"

namespace velnor {

namespace fs = std::filesystem;

// The message can carry text printed by the tool, so control characters are removed before it is
// shown.
StarSeparationError StarSeparationError::toolFailed(const std::string& message) {
    return StarSeparationError(Kind::toolFailed, "rc-astro failed: " + withoutControlCharacters(message));
}

StarSeparationError StarSeparationError::outputMissing(const std::string& path) {
    return StarSeparationError(Kind::outputMissing, "rc-astro produced no output at " + path);
}

StarSeparationError StarSeparationError::toolNotFound() {
    return StarSeparationError(Kind::toolNotFound,
                               "rc-astro CLI not found. Install the standalone RC-Astro tools (rc-astro.com) and activate "
                               "StarXTerminator, NoiseXTerminator or BlurXTerminator, or pass --starless-tool <path>.");
}

namespace {
std::mutex locationsMutex;
// Holds complete program paths, not folders to which a name is added. Absent selects the built-in
// list; an empty list leaves no standard place to search.
std::optional<std::vector<fs::path>> locationsOverride;
}  // namespace

void StarSeparator::setStandardLocations(std::optional<std::vector<fs::path>> locations) {
    std::lock_guard guard(locationsMutex);
    locationsOverride = std::move(locations);
}

std::vector<fs::path> StarSeparator::standardLocations() {
    {
        // The list is copied while the lock is held, so a later replacement does not affect the
        // caller's copy.
        std::lock_guard guard(locationsMutex);
        if (locationsOverride) return *locationsOverride;
    }
    // Without HOME the last entry becomes /.local/bin/rc-astro, because a null pointer must not
    // reach the path constructor.
    return {"/opt/RC-Astro/CLI/rc-astro", "/usr/local/bin/rc-astro", fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/") /
                                                                         ".local/bin/rc-astro"};
}

std::optional<fs::path> StarSeparator::locate(const std::optional<std::string>& explicitPath) {
    return ExternalTool::locate("rc-astro", explicitPath, standardLocations());
}

namespace {

// Reads a tool's result with the image loader in its default configuration;
// a three-plane linear FITS answer is read as the exchange file it is.
ImageBuffer loadResult(const fs::path& path) {
    // The output is requested under a .tiff name, yet the file is tested for FITS first. A FITS
    // file that the linear reader rejects with its own error goes on to the general loader; other
    // exceptions leave this function.
    if (FITSReader::isFITS(path)) {
        try {
            return LinearFITS::read(path);
        } catch (const LinearFITSError&) {
        }
    }
    return PictureLoader().load(path, CancellationToken::none);
}

}  // namespace

// The common path of all three products. The key serves both as the tool's subcommand and as the
// prefix of the work files, so different products can share a folder, but overlapping runs of the
// same product cannot.
ImageBuffer StarSeparator::runProduct(const std::string& key, const std::string& label, const ImageBuffer& image,
                                      const fs::path& tool, const std::vector<std::string>& options, const fs::path& workDir,
                                      const Log& log, const ShouldCancel& shouldCancel) {
    fs::create_directories(workDir);
    const fs::path input = workDir / (key + "-input.tiff");
    const fs::path output = workDir / (key + "-output.tiff");
    // Values are written as they are. A product that needs another scale must be given a scaled
    // image and have its result scaled back by the caller, as Sharpener does.
    TIFFWriter().writeLinear32F(image, input);
    if (log)
        log(label + ": " + tool.string() + " (" + std::to_string(image.width) + "x" + std::to_string(image.height) +
            " linear 32f)");
    const fs::path logFile = workDir / (key + "-tool.log");
    std::vector<std::string> arguments = {"--no-banner", key, input.string(), "-o", output.string(), "--overwrite"};
    // Product options follow the fixed arguments, each as a separate argument, so paths and values
    // need no quoting.
    arguments.insert(arguments.end(), options.begin(), options.end());
    try {
        // The label is put in front of the diagnostic so that the user can tell which product
        // failed. Other exceptions pass through, and the work files then remain.
        ExternalTool::run(tool, arguments, logFile, shouldCancel);
    } catch (const ExternalTool::Failure& failure) {
        throw StarSeparationError::toolFailed(label + ": " + failure.diagnostic());
    }
    std::error_code ec;
    if (!fs::exists(output, ec)) throw StarSeparationError::outputMissing(output.string());
    ImageBuffer result = loadResult(output);
    // Callers pair input and result by position, so a result of another size is treated as a tool
    // failure.
    if (result.width != image.width || result.height != image.height)
        throw StarSeparationError::toolFailed(label + ": output size " + std::to_string(result.width) + "x" +
                                              std::to_string(result.height) + " != input");
    // Reached only after a good result. Deletion errors are ignored, because the image is already
    // in memory.
    fs::remove(input, ec);
    fs::remove(output, ec);
    fs::remove(logFile, ec);
    return result;
}

std::pair<ImageBuffer, ImageBuffer> StarSeparator::separate(const ImageBuffer& image, const fs::path& workDir,
                                                            const Log& log, const ShouldCancel& shouldCancel) const {
    auto tool = locate(toolPath);
    if (!tool) throw StarSeparationError::toolNotFound();
    ImageBuffer raw = runProduct("sxt", "StarXTerminator", image, *tool, {}, workDir, log, shouldCancel);
    // The star layer is computed from the repaired image, not from the raw answer, so the two
    // returned images belong together. The subtraction must also come before starless is moved
    // into the pair.
    ImageBuffer starless = StarTileRepair::repaired(image, raw);
    ImageBuffer stars = subtractStars(image, starless);
    return {std::move(starless), std::move(stars)};
}

ImageBuffer Denoiser::denoise(const ImageBuffer& image, double strength, const fs::path& workDir,
                              const StarSeparator::Log& log, const StarSeparator::ShouldCancel& shouldCancel) const {
    auto tool = StarSeparator::locate(toolPath);
    if (!tool) throw StarSeparationError::toolNotFound();
    // Here the strength goes to the tool itself, with two decimals, so 0.5 is passed as 0.50 and
    // finer differences are lost. It is not clamped, and no blending follows.
    return StarSeparator::runProduct("nxt", "NoiseXTerminator", image, *tool, {"--denoise", NumberFormat::fixed(strength, 2)},
                                     workDir, log, shouldCancel);
}

ImageBuffer Sharpener::sharpen(const ImageBuffer& image, double amount, const fs::path& workDir,
                               const StarSeparator::Log& log, const StarSeparator::ShouldCancel& shouldCancel) const {
    // The tool is located before the image is examined, so a missing tool is reported even for an
    // image that would be returned unchanged.
    auto tool = StarSeparator::locate(toolPath);
    if (!tool) throw StarSeparationError::toolNotFound();
    // The largest finite value; NaN and infinities are no data.
    float peak = 0.0f;
    // Lets the first finite value count even when it is below the initial 0. In an image of only
    // negative values the peak therefore ends up negative and is caught by the test below.
    bool any = false;
    for (float v : image.pixels)
        if (std::isfinite(v) && (!any || v > peak)) {
            peak = v;
            any = true;
        }
    // Without a positive peak there is nothing to divide by, so the image comes back unchanged and
    // the tool is not started.
    if (!any || !(peak > 0.0f)) return image;
    ImageBuffer scaled = image;
    // Brings the largest finite value to 1. With a peak of 4, a value of 2 is sent as 0.5, and a
    // returned 0.5 becomes 2 again. Peaks below 1 are scaled up in the same way, and negative
    // values stay negative.
    for (float& v : scaled.pixels) v /= peak;
    const std::string a = NumberFormat::fixed(amount, 2);
    // The same amount is passed for both options.
    ImageBuffer result =
        StarSeparator::runProduct("bxt", "BlurXTerminator", scaled, *tool, {"--ss", a, "--sn", a}, workDir, log, shouldCancel);
    for (float& v : result.pixels) v *= peak;
    return result;
}

// These are the keys given to runProduct in this file; a product added there or removed belongs
// here too.
const std::vector<std::string> StarSeparator::usedProducts = {"sxt", "nxt", "bxt"};

std::vector<StarSeparator::ProductLicense> StarSeparator::parseLicenses(const std::string& bytes) {
    using Kind = JSONCodingError::Kind;
    // Always throws, so the code after a failed check can rely on the value having the right kind.
    const auto fail = [](Kind kind, const std::string& message) { throw JSONCodingError(kind, message); };
    // With exceptions turned off, bad syntax yields a discarded value. It can then be reported as
    // a JSONCodingError like the other defects, and no library exception has to be handled by the
    // caller.
    const auto answer = nlohmann::json::parse(bytes, nullptr, false);
    if (answer.is_discarded()) fail(Kind::dataCorrupted, "The rc-astro product list is not valid JSON.");
    if (!answer.is_object()) fail(Kind::typeMismatch, "The rc-astro product list is not a JSON object.");
    // Every level is checked for its kind: an object where a list belongs makes the answer unreadable.
    const auto member = [&](const nlohmann::json& object, const char* key, const std::string& owner) -> const nlohmann::json& {
        if (!object.is_object()) fail(Kind::typeMismatch, owner + " is not an object.");
        const auto it = object.find(key);
        if (it == object.end()) fail(Kind::keyNotFound, owner + " has no \"" + key + "\" key.");
        // Returns a reference into the parsed answer, which lives until the end of the function;
        // nested objects are thus not copied.
        return *it;
    };
    const auto text = [&](const nlohmann::json& object, const char* key, const std::string& owner) {
        const auto& value = member(object, key, owner);
        if (!value.is_string()) fail(Kind::typeMismatch, owner + " \"" + key + "\" value is not a text.");
        return value.get<std::string>();
    };
    const auto& products = member(answer, "products", "The rc-astro product list");
    if (!products.is_array()) fail(Kind::typeMismatch, "The rc-astro product list's \"products\" value is not a list.");
    std::vector<ProductLicense> out;
    // Messages count from 1, so a defect at index 0 is reported for product 1. A single bad entry
    // rejects the whole list, while an empty list gives an empty result.
    for (std::size_t i = 0; i < products.size(); ++i) {
        const std::string owner = "The rc-astro product " + std::to_string(i + 1);
        const auto& product = products[i];
        ProductLicense entry;
        entry.key = text(product, "key", owner);
        entry.displayName = text(product, "displayName", owner);
        const std::string licenseOwner = owner + "'s \"license\"";
        // The validity and message sit one level deeper, in the "license" object; member checks
        // that it is an object when "valid" is read from it.
        const auto& license = member(product, "license", owner);
        const auto& valid = member(license, "valid", licenseOwner);
        if (!valid.is_boolean()) fail(Kind::typeMismatch, licenseOwner + " \"valid\" value is not true or false.");
        entry.valid = valid.get<bool>();
        entry.message = text(license, "message", licenseOwner);
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<StarSeparator::ProductLicense> StarSeparator::licenses(const fs::path& tool) {
    auto answer = ExternalTool::answerWithStatus(tool, {"--no-banner", "--json"});
    // The exit status is checked before the output is parsed, so a failed probe is reported as a
    // tool failure and not as bad JSON. Defects in the output itself surface as JSONCodingError,
    // so callers have both kinds to handle.
    if (answer.status != 0)
        throw StarSeparationError::toolFailed("license probe exited " + std::to_string(answer.status));
    return parseLicenses(answer.output);
}

}  // namespace velnor
