#pragma once
#include <filesystem>

namespace velnor {

/// Keeps two runs from writing the same output at once: a lock held on a
/// hidden file beside the output ("." + the output's name + ".lock") for as
/// long as the value lives. The file is removed when the lock is let go.
class OutputLock {
public:
    /// Takes the lock for `output`. Throws `CommandLineError` when another run
    /// holds it, and when the lock file cannot be made (naming the cause).
    explicit OutputLock(const std::filesystem::path& output);
    ~OutputLock();
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;

    /// The lock file beside `output`.
    static std::filesystem::path lockFile(const std::filesystem::path& output);

private:
    std::filesystem::path path_;
    int descriptor_ = -1;
};

}  // namespace velnor
