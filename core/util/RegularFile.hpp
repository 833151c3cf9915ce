#pragma once
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

namespace velnor {

/// Opens `path` for reading only when it is a regular file. The open never
/// waits (a FIFO or device cannot block it) and the type is checked on the
/// opened descriptor, so a swap between check and open cannot slip through.
/// Returns the descriptor (close-on-exec, blocking reads) or -1 with errno set.
int openRegularFileForReading(const std::filesystem::path& path);
/// As above, the file `name` in the folder open at `folder`, never through a
/// link standing at that name (`ELOOP`).
int openRegularFileForReading(int folder, const std::string& name);

/// The whole content of a regular file. Throws `std::filesystem::filesystem_error`
/// ("cannot read " + `what`) when it cannot be opened or read, or is no regular
/// file, and (with the code `EFBIG`) when it holds more than `byteLimit` bytes;
/// such a file is refused by its size before anything is read.
std::string readWholeRegularFile(const std::filesystem::path& path, const std::string& what,
                                 std::uintmax_t byteLimit = std::numeric_limits<std::uintmax_t>::max());

}  // namespace velnor
