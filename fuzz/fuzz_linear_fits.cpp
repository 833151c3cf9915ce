// Feeds arbitrary bytes to the linear FITS reader. Only its own error may
// come out; whatever it reads must write and read back bit for bit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/image/LinearFITS.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    try {
        const velnor::ImageBuffer image = velnor::LinearFITS::read(bytes, "fuzz.fits");
        if (image.width < 1 || image.height < 1 ||
            image.pixels.size() != static_cast<std::size_t>(image.width * image.height * 3))
            std::abort();
        const std::vector<std::byte> encoded = velnor::LinearFITS::encode(image);
        const velnor::ImageBuffer back = velnor::LinearFITS::read(encoded, "again.fits");
        if (back.width != image.width || back.height != image.height ||
            std::memcmp(back.pixels.data(), image.pixels.data(), image.pixels.size() * sizeof(float)) != 0)
            std::abort();
    } catch (const velnor::LinearFITSError&) {
    }
    return 0;
}
