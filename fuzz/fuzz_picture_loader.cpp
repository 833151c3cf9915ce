// Feeds arbitrary bytes, as a file, to the picture loader: camera RAW through
// LibRaw, TIFF, PNG and JPEG. Only the loader's own error may come out, and a
// picture it loads must hold exactly as many samples as its size says.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/image/FITSReader.hpp"
#include "core/image/ImageLoader.hpp"

namespace {

// One file per fuzzing process, rewritten for every input and removed at exit.
struct InputFile {
    std::filesystem::path path;
    InputFile() {
        std::string name = (std::filesystem::temp_directory_path() / "velnor-fuzz-picture-XXXXXX").string();
        const int fd = ::mkstemp(name.data());
        if (fd < 0) std::abort();
        ::close(fd);
        path = name;
    }
    ~InputFile() { ::unlink(path.c_str()); }
};

const std::filesystem::path& inputFile() {
    static const InputFile file;
    return file.path;
}

void write(const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(inputFile().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::write(fd, data + done, size - done);
        if (wrote <= 0) std::abort();
        done += static_cast<std::size_t>(wrote);
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write(data, size);
    static const velnor::ImageLoader loader(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    try {
        const velnor::ImageBuffer image = loader.load(inputFile(), velnor::CancellationToken::none);
        if (image.width < 1 || image.height < 1 ||
            image.pixels.size() != static_cast<std::size_t>(image.width * image.height * 3))
            std::abort();
    } catch (const velnor::ImageLoadError&) {
    } catch (const velnor::FITSReadError&) {
    }
    return 0;
}
