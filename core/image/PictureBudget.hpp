#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace velnor {

/// How much memory one picture may take while it is decoded, so that a file
/// whose header claims a huge picture (whatever the file's own length:
/// padding and compression let a small file claim gigabytes) is refused
/// before its pixels are allocated.
namespace PictureBudget {

/// The most memory one picture may take: half of the most this process may
/// hold (`ResourceLimits::detectMemoryLimit`, the same however much it holds
/// now), or the value a `Scoped` sets.
std::int64_t bytes();

/// Whether a picture of `width` × `height` pixels, taking `bytesPerPixel`
/// while it is decoded (by default three floats a pixel and room for the
/// decoder's own rows), stays within `bytes()`.
bool fits(std::uint64_t width, std::uint64_t height, std::uint64_t bytesPerPixel = 16);

/// Why such a picture is refused: "its W × H pixels need more memory than is available".
std::string tooLarge(std::uint64_t width, std::uint64_t height);

/// Why a picture whose decoding ran out of memory was refused.
inline constexpr const char* notEnoughMemory = "there is not enough memory to decode it";

/// Sets the budget for the whole process while the value lives (for tests).
class Scoped {
public:
    explicit Scoped(std::int64_t bytes);
    ~Scoped();
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

private:
    std::int64_t previous_;
};

}  // namespace PictureBudget
}  // namespace velnor
