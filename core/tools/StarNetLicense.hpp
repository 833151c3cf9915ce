#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/tools/Engines.hpp"

namespace velnor {

/// One licence text found for one free tool.
struct StarNetLicense {
    /// The free tool the text belongs to.
    StarNetTool tool;
    /// The licence file that was read.
    std::filesystem::path file;
    /// The whole file as read (valid UTF-8, no trimming, line endings unchanged).
    std::string text;

    /// The name of the licence file: "LICENSE.txt".
    static constexpr std::string_view fileName = "LICENSE.txt";

    /// SHA-256 of the text's UTF-8 bytes as 64 lower-case hexadecimal digits.
    std::string checksum() const;

    /// The licence shipped with the program at `executable`: after every
    /// symbolic link is resolved, "LICENSE.txt" beside the program, else
    /// "../share/doc/<identifier>/LICENSE.txt" from the program's folder. A
    /// missing, unreadable, empty or non-UTF-8 candidate is skipped. Never fails.
    static std::optional<StarNetLicense> find(StarNetTool tool, const std::filesystem::path& executable);

    bool operator==(const StarNetLicense&) const = default;
};

/// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace velnor
