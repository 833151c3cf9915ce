#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/JSONCodingError.hpp"

#include "core/tools/Engines.hpp"

namespace velnor {

/// The free tools' download feed: the newest release of each tool for each
/// platform, with the address, SHA-256 digest and size of its zip archive.
struct StarNetFeed {
    /// One downloadable zip archive.
    struct Package {
        /// Absolute address of the archive.
        std::string url;
        /// SHA-256 of the archive in hexadecimal, any letter case.
        std::string sha256;
        /// Exact size of the archive in bytes.
        std::int64_t sizeBytes = 0;
        bool operator==(const Package&) const = default;
    };

    /// The newest release of one tool for one platform.
    struct Release {
        /// Free-form version text.
        std::string version;
        /// The archive ("packages"."archive" in the document).
        Package archive;
        bool operator==(const Release&) const = default;
    };

    /// One tool's entry: the newest release per platform key.
    struct Tool {
        std::map<std::string, Release> latest;
    };

    /// One entry per tool identifier, others included.
    std::map<std::string, Tool> tools;

    /// The feed's address on the free tools' web site.
    static constexpr std::string_view url = "https://www.starnetastro.com/cli-tools/latest.json";
    /// The platform key of this build ("linux-x86_64" or "linux-arm64").
    static constexpr std::string_view platform = VELNOR_PLATFORM_KEY;

    /// Decodes a feed document. Every member at every level is decoded, so a
    /// malformed entry anywhere fails the whole feed. Throws `JSONCodingError`,
    /// one sentence naming the feed and the key: not JSON, a missing member, a
    /// wrong type, an address that does not parse, or a size that is not a
    /// 64-bit integer.
    static StarNetFeed parse(std::string_view bytes);

    /// The release of `tool` for exactly `platform`, or none.
    std::optional<Release> release(StarNetTool tool, std::string_view platform) const;
};

}  // namespace velnor
