#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Error.hpp"

namespace velnor {

/// Failure of the layered PSD writer.
class PSDWriteError : public Error {
public:
    enum class Kind { fileCreationFailed, canvasTooLarge, bufferSizeMismatch, iccProfileUnavailable };
    /// "Failed to create PSD file at " + the path, then ": " + the cause when
    /// one is given, and a full stop.
    static PSDWriteError fileCreationFailed(const std::string& path, const std::string& reason = {});
    static PSDWriteError canvasTooLarge(std::int64_t width, std::int64_t height);
    static PSDWriteError bufferSizeMismatch(std::int64_t expected, std::int64_t combined, std::int64_t starless,
                                            std::int64_t stars);
    static PSDWriteError iccProfileUnavailable();
    Kind kind() const { return kind_; }

private:
    PSDWriteError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
    Kind kind_;
};

/// Writes a developed picture as an uncompressed 16-bit RGB document with three
/// layers (Background, Starless, Stars in Linear Dodge), the sRGB profile, the
/// layers in the 16-bit "Lr16" block and the full picture as the merged image.
class PSDWriter {
public:
    /// The largest width or height the format allows.
    static constexpr std::int64_t maximumSide = 30000;

    /// Writes the document (through a temporary file renamed into place). Every
    /// check is made before any file is touched. Throws `PSDWriteError`
    /// (`fileCreationFailed` naming the file and the cause when writing fails).
    void writeLayered(const std::vector<float>& combined, const std::vector<float>& starless, const std::vector<float>& stars,
                      std::int64_t width, std::int64_t height, const std::filesystem::path& url) const;
};

}  // namespace velnor
