#pragma once
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/Error.hpp"
#include "core/image/ImageBuffer.hpp"

namespace velnor {

/// Why a linear FITS exchange file could not be read. `what()` is the sentence
/// shown to the user.
class LinearFITSError : public Error {
public:
    enum class Kind { truncated, unsupported };

    LinearFITSError(Kind kind, std::filesystem::path url, std::string reason = {});

    static LinearFITSError truncated(const std::filesystem::path& url) { return {Kind::truncated, url}; }
    static LinearFITSError unsupported(const std::filesystem::path& url, std::string reason) {
        return {Kind::unsupported, url, std::move(reason)};
    }

    Kind kind() const { return kind_; }
    const std::filesystem::path& url() const { return url_; }
    /// The reason of `unsupported`; empty for `truncated`.
    const std::string& reason() const { return reason_; }

private:
    Kind kind_;
    std::filesystem::path url_;
    std::string reason_;
};

/// The linear FITS file exchanged with outside tools: one 2880-byte header
/// (SIMPLE, BITPIX -32, NAXIS 3, NAXIS1, NAXIS2, NAXIS3 3, END), then the red,
/// green and blue planes as big-endian 32-bit floats, top row first, zero
/// padded to a multiple of 2880 bytes. Values pass through unchanged, NaN and
/// infinities included.
namespace LinearFITS {

/// The whole file as bytes.
std::vector<std::byte> encode(const ImageBuffer& image);

/// Writes the file in one write through a temporary name renamed into place,
/// so a failed write leaves any previous file as it was. Throws the system's
/// `std::filesystem::filesystem_error` on failure.
void write(const ImageBuffer& image, const std::filesystem::path& url);

/// Reads a file written by `write` (or any file of that form). Throws the
/// system's `std::filesystem::filesystem_error` when the file cannot be read,
/// `LinearFITSError` when it is not of that form.
ImageBuffer read(const std::filesystem::path& url);

/// `read` of file bytes already in memory; `url` names the file in errors.
ImageBuffer read(std::span<const std::byte> bytes, const std::filesystem::path& url);

}  // namespace LinearFITS
}  // namespace velnor
