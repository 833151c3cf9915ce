// Feeds arbitrary bytes, as a file, to the picture loader: camera RAW through
// LibRaw, TIFF, PNG and JPEG. Only the loader's own error may come out, and a
// picture it loads must hold exactly as many samples as its size says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/image/FITSReader.hpp"
#include "core/stacking/ImageLoader.hpp"
#include "fuzz/FuzzInputFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velnor::fuzzing::writeInput(data, size);
    static const velnor::ImageLoader loader(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    try {
        const velnor::ImageBuffer image = loader.load(velnor::fuzzing::inputFile(), velnor::CancellationToken::none);
        if (image.width < 1 || image.height < 1 ||
            image.pixels.size() != static_cast<std::size_t>(image.width * image.height * 3))
            std::abort();
    } catch (const velnor::ImageLoadError&) {
    } catch (const velnor::FITSReadError&) {
    }
    return 0;
}
