// The file a fuzz target hands its input to a reader through.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace velnor::fuzzing {

/// One file per fuzzing process, rewritten for every input and removed at exit.
inline const std::filesystem::path& inputFile() {
    struct File {
        std::filesystem::path path;
        File() {
            std::string name = (std::filesystem::temp_directory_path() / "velnor-fuzz-input-XXXXXX").string();
            const int fd = ::mkstemp(name.data());
            if (fd < 0) std::abort();
            ::close(fd);
            path = name;
        }
        ~File() { ::unlink(path.c_str()); }
    };
    static const File file;
    return file.path;
}

/// Makes the bytes the input file's whole content, then extends the file by
/// `hole` bytes; false when the file system cannot hold that length.
inline bool writeInput(const std::uint8_t* data, std::size_t size, std::uint64_t hole = 0) {
    const int fd = ::open(inputFile().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::write(fd, data + done, size - done);
        if (wrote <= 0) std::abort();
        done += static_cast<std::size_t>(wrote);
    }
    const bool extended = hole == 0 || ::ftruncate(fd, static_cast<off_t>(size + hole)) == 0;
    ::close(fd);
    return extended;
}

}  // namespace velnor::fuzzing
