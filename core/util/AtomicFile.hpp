#pragma once
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace velnor {

/// Writes files through a temporary name in the same folder and renames them
/// into place, so a failed write leaves the previous file as it was. The new
/// content reaches the disk before the rename and the rename before the call
/// returns; a replaced file keeps its permissions (a new file gets 0644 less
/// the umask).
namespace AtomicFile {

/// Writes `bytes` to `path` atomically. Throws `std::filesystem::filesystem_error` on failure.
void write(const std::filesystem::path& path, std::span<const std::byte> bytes);
void write(const std::filesystem::path& path, std::string_view text);

/// Lets `writer` fill a temporary file (given its path) and renames it onto
/// `path` when the writer returns; removes the temporary file when it throws.
void writeWith(const std::filesystem::path& path, const std::function<void(const std::filesystem::path&)>& writer);

/// A fresh temporary name beside `path` (not created).
std::filesystem::path temporaryBeside(const std::filesystem::path& path);

}  // namespace AtomicFile
}  // namespace velnor
