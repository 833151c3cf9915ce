// Feeds arbitrary bytes to the FITS header and data reader. Only the reader's
// own error may come out; a decoded plane must be exactly as large as it says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/image/FITSReader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    try {
        velnor::FITSReader::parseHeader(bytes, "fuzz.fits");
    } catch (const velnor::FITSReadError&) {
    }
    try {
        const velnor::RawMosaic mosaic = velnor::FITSReader::decode(bytes, "fuzz.fits");
        if (mosaic.width < 1 || mosaic.height < 1 ||
            mosaic.pixels.size() != static_cast<std::size_t>(mosaic.width * mosaic.height))
            std::abort();
        if (mosaic.pixels.size() <= 4096) {
            const velnor::ImageBuffer rgb = mosaic.replicatedRGB();
            if (rgb.pixels.size() != mosaic.pixels.size() * 3) std::abort();
        }
    } catch (const velnor::FITSReadError&) {
    }
    return 0;
}
