#pragma once
#include <cstdint>
#include <filesystem>
#include <vector>

namespace velnor {

/// Writes display pictures as PNG files: 16 bits per channel, RGB without
/// alpha, tagged with the sRGB profile (untagged device RGB when the profile is
/// unavailable). The file goes to a temporary name in the target folder and is
/// renamed into place, so a failed write leaves the previous file as it was.
class PNGWriter {
public:
    /// The zlib level of every PNG written: a middle ground between size and speed.
    static constexpr int compressionLevel = 6;

    /// Writes stretched display values (interleaved RGB, nominally 0…1; each
    /// sample becomes min(v, 1) × 65535 + 0.5 truncated, negatives and NaN 0).
    /// Throws `TIFFWriteError` (`cgImageFailed`) for a size that does not match
    /// the values or that PNG cannot hold, and (`destinationFailed`) when the
    /// file cannot be written.
    void writeStretched(const std::vector<float>& pixels, std::int64_t width, std::int64_t height,
                        const std::filesystem::path& url) const;
};

}  // namespace velnor
