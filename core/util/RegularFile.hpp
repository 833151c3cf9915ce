#pragma once
#include <filesystem>

namespace velnor {

/// Opens `path` for reading only when it is a regular file. The open never
/// waits (a FIFO or device cannot block it) and the type is checked on the
/// opened descriptor, so a swap between check and open cannot slip through.
/// Returns the descriptor (close-on-exec, blocking reads) or -1 with errno set.
int openRegularFileForReading(const std::filesystem::path& path);

}  // namespace velnor
