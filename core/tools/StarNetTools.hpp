#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Error.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/tools/Engines.hpp"
#include "core/tools/LicenseAcceptances.hpp"

namespace velnor {

class StarNetInstaller;

/// The errors of a StarNet2 or DeepSNR run; `what()` is the message shown to the user.
class StarNetToolError : public Error {
public:
    enum class Kind { notFound, tooOld, imageTooSmall, failed, outputMissing, licenseNotFound, termsNotAccepted };

    static StarNetToolError notFound(StarNetTool tool);
    /// `found`: the version the program names, when it names one.
    static StarNetToolError tooOld(StarNetTool tool, const std::optional<std::string>& found);
    static StarNetToolError imageTooSmall(StarNetTool tool, std::int64_t width, std::int64_t height);
    static StarNetToolError failed(StarNetTool tool, const std::string& text);
    static StarNetToolError outputMissing(StarNetTool tool, const std::string& path);
    static StarNetToolError licenseNotFound(StarNetTool tool);
    /// `license`: the licence file's path, so the caller can show the text.
    static StarNetToolError termsNotAccepted(StarNetTool tool, const std::filesystem::path& license);

    Kind kind() const { return kind_; }
    StarNetTool tool() const { return tool_; }
    /// The payload: the found version (`tooOld`), the text (`failed`), the path
    /// (`outputMissing`, `termsNotAccepted`); empty otherwise.
    const std::optional<std::string>& detail() const { return detail_; }
    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    /// The message shown to the user (the same as `what()`).
    std::string description() const { return what(); }

    bool operator==(const StarNetToolError& other) const {
        return kind_ == other.kind_ && tool_ == other.tool_ && detail_ == other.detail_ && width_ == other.width_ &&
               height_ == other.height_;
    }

private:
    StarNetToolError(Kind kind, StarNetTool tool, const std::string& message, std::optional<std::string> detail = {},
                     std::int64_t width = 0, std::int64_t height = 0)
        : Error(message), kind_(kind), tool_(tool), detail_(std::move(detail)), width_(width), height_(height) {}
    Kind kind_;
    StarNetTool tool_;
    std::optional<std::string> detail_;
    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
};

/// The linear scaling of one image's values into 0…1 for the free programs, and back.
struct UnitRange {
    /// The value that maps to 0; never above 0.
    float lower = 0;
    /// The width of the range that maps to 0…1; never below 1.
    float span = 1;

    /// lower = min(smallest value, 0); span = max(largest − lower, 1). Non-finite
    /// values are left out; an image without finite values gives 0 and 1.
    static UnitRange of(const ImageBuffer& image);
    /// Every value v becomes (v − lower) / span; untouched when lower is 0 and span 1.
    ImageBuffer applied(ImageBuffer image) const;
    /// Every value v becomes v × span + lower; untouched when lower is 0 and span 1.
    ImageBuffer undone(ImageBuffer image) const;

    bool operator==(const UnitRange&) const = default;
};

namespace StarNetTools {

using Log = std::function<void(std::string_view)>;
using ShouldCancel = std::function<bool()>;

/// The smallest width and height the programs accept.
inline constexpr std::int64_t minimumImageSide = 512;

/// What a program reports of itself.
struct Info {
    std::string version;
    bool supportsLinear = false;
    bool operator==(const Info&) const = default;
};

/// The outcome of a status probe.
struct Status {
    enum class Kind {
        /// Found, but it did not confirm linear processing; `version` is what "--version" names, if anything.
        tooOld,
        /// Found and confirmed linear processing; `version` is from its machine information.
        ready,
        /// No program was found.
        notInstalled,
        /// Found, but its licence text is missing or its terms are not accepted,
        /// so it was not started; `version` is empty.
        termsNotAccepted,
    };
    Kind kind = Kind::notInstalled;
    std::string path;
    std::optional<std::string> version;

    static Status tooOld(std::string path, std::optional<std::string> version) {
        return {Kind::tooOld, std::move(path), std::move(version)};
    }
    static Status ready(std::string path, std::string version) { return {Kind::ready, std::move(path), std::move(version)}; }
    static Status notInstalled() { return {}; }
    static Status termsNotAccepted(std::string path) { return {Kind::termsNotAccepted, std::move(path), std::nullopt}; }

    bool operator==(const Status&) const = default;
};

/// The standard places searched after PATH: "/usr/local/bin/" and
/// "~/.local/bin/", each followed by the tool identifier.
std::vector<std::filesystem::path> standardLocations(StarNetTool tool);
/// Replaces the standard folders (tests); each is followed by the identifier.
/// Absent restores the built-in list.
void setStandardFolders(std::optional<std::vector<std::filesystem::path>> folders);

/// Without an explicit path, the downloaded program (`downloads.program(tool)`)
/// when it is executable; otherwise `ExternalTool::locate` with the identifier,
/// the explicit path and the standard locations. Never fails.
std::optional<std::filesystem::path> locate(StarNetTool tool, const std::optional<std::string>& explicitPath,
                                            const StarNetInstaller& downloads);

/// Locates the program (with the standard install root) and, only when its
/// licence text is accepted in the standard record, asks it "--machine-info"
/// and, when that does not confirm linear processing, "--version". Never fails.
Status status(StarNetTool tool, const std::optional<std::string>& explicitPath);

/// Decodes a machine-information document: "version" (string, required),
/// optional "features"."linear_mtf" with "supported" (boolean, required there).
/// Throws `nlohmann::json::exception` when the document is rejected.
Info parseInfo(std::string_view bytes);

/// Runs the program on one linear image through FITS work files in `workDir`
/// and returns its result on the input's scale. Checks, in order: the program
/// is found; its licence text is found and accepted in `licenseAcceptances`
/// (the standard record when none is given), before the program is started at
/// all; it confirms linear processing; the image is at least 512 px on each
/// side. Throws `StarNetToolError`, or passes on file, FITS, launch and
/// cancellation errors. Work files are removed after success only.
ImageBuffer run(StarNetTool tool, const ImageBuffer& image, const std::optional<std::string>& toolPath,
                const std::filesystem::path& workDir, const std::optional<LicenseAcceptances>& licenseAcceptances,
                const Log& log, const ShouldCancel& shouldCancel);

}  // namespace StarNetTools

/// The pipeline's StarNet2 star separation step.
struct StarNetSeparator {
    std::optional<std::string> toolPath;
    std::optional<LicenseAcceptances> licenseAcceptances;

    /// (starless, stars): StarNet2's result and the star layer derived from it.
    std::pair<ImageBuffer, ImageBuffer> separate(const ImageBuffer& image, const std::filesystem::path& workDir,
                                                 const StarNetTools::Log& log,
                                                 const StarNetTools::ShouldCancel& shouldCancel) const;
};

/// The pipeline's DeepSNR denoise step.
struct DeepSNRDenoiser {
    std::optional<std::string> toolPath;
    std::optional<LicenseAcceptances> licenseAcceptances;

    /// DeepSNR's result mixed with the input by `strength`.
    ImageBuffer denoise(const ImageBuffer& image, double strength, const std::filesystem::path& workDir,
                        const StarNetTools::Log& log, const StarNetTools::ShouldCancel& shouldCancel) const;

    /// input + s × (output − input) in 32-bit floats. A strength that is NaN or
    /// below 0 counts as 0; one that is (or rounds in float to) 1 or more returns
    /// `output`. Two empty images give `input`. Throws `PreconditionError` when
    /// the images hold different numbers of values.
    static ImageBuffer blend(const ImageBuffer& input, const ImageBuffer& output, double strength);
};

}  // namespace velnor
