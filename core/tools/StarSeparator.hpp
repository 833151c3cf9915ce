#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Error.hpp"
#include "core/image/ImageBuffer.hpp"

namespace velnor {

/// Failure of the RC-Astro tool runs.
class StarSeparationError : public Error {
public:
    enum class Kind { toolFailed, outputMissing, toolNotFound };
    static StarSeparationError toolFailed(const std::string& message);
    static StarSeparationError outputMissing(const std::string& path);
    static StarSeparationError toolNotFound();
    Kind kind() const { return kind_; }

private:
    StarSeparationError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}
    Kind kind_;
};

/// Star separation through the RC-Astro tool, and the pixel arithmetic between
/// an unseparated image, its starless image and the star layer. The arithmetic
/// works value by value on interleaved RGB floats; the two inputs of a binary
/// operation must hold the same number of values (a mismatch is a programming
/// error and throws `PreconditionError`).
struct StarSeparator {
    using Log = std::function<void(std::string_view)>;
    using ShouldCancel = std::function<bool()>;

    /// The user's path to the RC-Astro program; absent: search PATH and the usual places.
    std::optional<std::string> toolPath;

    /// The largest amount of star light `sceneWithStars` adds back.
    static constexpr double starAmountMaximum = 2.0;

    /// Where the RC-Astro program is: the explicit path when it is an executable
    /// file, else "rc-astro" on PATH, then the standard locations.
    static std::optional<std::filesystem::path> locate(const std::optional<std::string>& explicitPath);
    /// The standard locations searched after PATH.
    static std::vector<std::filesystem::path> standardLocations();
    /// Replaces the standard locations (tests); absent restores the built-in list.
    static void setStandardLocations(std::optional<std::vector<std::filesystem::path>> locations);

    /// Splits a linear image into (starless, stars) with StarXTerminator; the
    /// starless image is tile-repaired and the star layer derived from it.
    std::pair<ImageBuffer, ImageBuffer> separate(const ImageBuffer& image, const std::filesystem::path& workDir,
                                                 const Log& log, const ShouldCancel& shouldCancel) const;

    /// Runs product `key` on the image in `workDir` and returns its result, which
    /// must have the input's size. Work files are removed only after success.
    static ImageBuffer runProduct(const std::string& key, const std::string& label, const ImageBuffer& image,
                                  const std::filesystem::path& tool, const std::vector<std::string>& options,
                                  const std::filesystem::path& workDir, const Log& log, const ShouldCancel& shouldCancel);

    /// One product's activation state as the tool reports it.
    struct ProductLicense {
        std::string key;
        std::string displayName;
        bool valid = false;
        std::string message;
        bool operator==(const ProductLicense&) const = default;
    };
    /// The products this system uses, in display order.
    static const std::vector<std::string> usedProducts;
    /// Asks the tool for its products' states ("--no-banner", "--json").
    static std::vector<ProductLicense> licenses(const std::filesystem::path& tool);
    /// Reads the tool's JSON answer; throws `JSONCodingError` naming the key at
    /// fault when a member is missing or of the wrong kind ("products" must be a list).
    static std::vector<ProductLicense> parseLicenses(const std::string& bytes);

/// The star layer: the non-negative part of original − starless (NaN gives 0).
static ImageBuffer subtractStars(const ImageBuffer& original, const ImageBuffer& starless);

/// base + a × non-negative part of stars, with a = amount clamped to 0…2 (NaN or below 0 gives 0).
static ImageBuffer sceneWithStars(const ImageBuffer& base, const ImageBuffer& stars, double amount);

/// stretchedScene − stretchedBase, value by value, unclamped.
static std::vector<float> starLight(const std::vector<float>& stretchedScene, const std::vector<float>& stretchedBase);

/// Non-negative part of starless + star light, then highlights bounded below white.
static std::vector<float> recombine(const std::vector<float>& starless, const std::vector<float>& starLight);

/// Non-negative part of each input summed, then highlights bounded below white.
static std::vector<float> addCombine(const std::vector<float>& a, const std::vector<float>& b);

/// Each value's non-negative part, then highlights bounded below white.
static std::vector<float> starLayerForFile(std::vector<float> values);

};

/// Denoising through the RC-Astro tool (NoiseXTerminator).
struct Denoiser {
    std::optional<std::string> toolPath;
    ImageBuffer denoise(const ImageBuffer& image, double strength, const std::filesystem::path& workDir,
                        const StarSeparator::Log& log, const StarSeparator::ShouldCancel& shouldCancel) const;
};

/// Sharpening through the RC-Astro tool (BlurXTerminator), on a copy scaled to a peak of 1.
struct Sharpener {
    std::optional<std::string> toolPath;
    static constexpr double amountMinimum = 0.0;
    static constexpr double amountMaximum = 0.7;
    static constexpr double defaultAmount = 0.5;
    ImageBuffer sharpen(const ImageBuffer& image, double amount, const std::filesystem::path& workDir,
                        const StarSeparator::Log& log, const StarSeparator::ShouldCancel& shouldCancel) const;
};

}  // namespace velnor
