#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/Error.hpp"
#include "core/image/Parallel.hpp"
#include "core/tools/Engines.hpp"
#include "core/tools/StarNetFeed.hpp"
#include "core/tools/ToolDownloadTransport.hpp"

namespace velnor {

/// Why a free tool could not be installed. `what()` is the message shown to the user.
class StarNetInstallError : public Error {
public:
    enum class Kind {
        /// The feed has no release of the tool for this platform.
        noRelease,
        /// The download's size or SHA-256 differs from the feed's.
        damaged,
        /// The unpacked archive holds no executable named like the tool.
        programMissing,
    };

    static StarNetInstallError noRelease(StarNetTool tool, const std::string& platform);
    static StarNetInstallError damaged(StarNetTool tool);
    static StarNetInstallError programMissing(StarNetTool tool);

    Kind kind() const { return kind_; }
    StarNetTool tool() const { return tool_; }
    /// The platform key of `noRelease`, else empty.
    const std::string& platform() const { return platform_; }

    bool operator==(const StarNetInstallError& other) const {
        return kind_ == other.kind_ && tool_ == other.tool_ && platform_ == other.platform_;
    }

private:
    StarNetInstallError(Kind kind, StarNetTool tool, std::string platform, const std::string& message)
        : Error(message), kind_(kind), tool_(tool), platform_(std::move(platform)) {}
    Kind kind_;
    StarNetTool tool_;
    std::string platform_;
};

/// Downloads, verifies, unpacks and places the free tools in a per-user
/// install root: root/<identifier>/ holds a tool's whole folder and
/// root/<identifier>/<identifier> its program.
class StarNetInstaller {
public:
    using Progress = ToolDownloadTransport::Progress;

    /// `transport` may be empty for an installer that only locates programs;
    /// `install` and `latestVersions` then throw `PreconditionError`.
    StarNetInstaller(std::filesystem::path root, std::shared_ptr<ToolDownloadTransport> transport,
                     std::string platform = std::string(StarNetFeed::platform));

    std::filesystem::path root;
    std::shared_ptr<ToolDownloadTransport> transport;
    std::string platform;

    /// The data folder (`Paths::dataFolder()`), then "Tools".
    static std::filesystem::path standardRoot();

    /// root/<identifier>/
    std::filesystem::path folder(StarNetTool tool) const;
    /// root/<identifier>/<identifier>
    std::filesystem::path program(StarNetTool tool) const;

    /// Installs or updates `tool`: fetches the feed, downloads the release for
    /// `platform` into a private temporary folder on the root's volume, checks
    /// its size and SHA-256, unpacks it and swaps the folder holding the program
    /// into root/<identifier> in one step. Reports only the download's fractions.
    /// Whatever happens, the temporary folder is removed; on failure the earlier
    /// install is untouched. `cancellation` is polled during the transfers.
    void install(StarNetTool tool, const Progress& progress,
                 const CancellationToken& cancellation = CancellationToken::none) const;

    /// The version the feed offers for each tool on `platform`; tools without a release are absent.
    std::map<StarNetTool, std::string> latestVersions(const CancellationToken& cancellation = CancellationToken::none) const;

    /// Deletes root/<identifier> with all its contents; nothing there is fine.
    void remove(StarNetTool tool) const;

    /// Fails with `damaged` when the archive's size or SHA-256 (compared in
    /// lower case) differs from the package's; the digest is only computed when
    /// the size matches. File errors pass on.
    static void check(const std::filesystem::path& archive, const StarNetFeed::Package& package, StarNetTool tool);

    /// The file's SHA-256 as 64 lower-case hexadecimal digits, read in 8 MiB chunks.
    static std::string sha256(const std::filesystem::path& file);

    /// The unpack folder itself, or else the first real folder directly inside
    /// it, that directly holds an executable named like the tool. Fails with `programMissing`.
    static std::filesystem::path folderHoldingProgram(StarNetTool tool, const std::filesystem::path& unpacked);

    /// How much an archive may unpack to. A tool with its models takes a few
    /// hundred megabytes in a few hundred entries; the limits stop a crafted
    /// archive from filling the disk.
    struct UnpackLimits {
        std::int64_t bytes = std::int64_t{8} << 30;
        std::int64_t entries = 20000;
    };

    /// Unpacks a zip archive into `folder` (created here, mode 0700), keeping
    /// execute bits and symbolic links. Refuses, with `ExternalTool::Failure`,
    /// absolute names, ".." components, links whose target leaves `folder`,
    /// hard links, special files, anything written through a link, and an
    /// archive that unpacks to more bytes or entries than `limits` allow.
    static void unpack(const std::filesystem::path& archive, const std::filesystem::path& folder, UnpackLimits limits);
    /// `unpack` with the installer's own limits.
    static void unpack(const std::filesystem::path& archive, const std::filesystem::path& folder);

private:
    StarNetFeed fetchFeed(const CancellationToken& cancellation) const;
};

}  // namespace velnor
