#pragma once
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/Error.hpp"
#include "core/util/OpenFolder.hpp"

namespace velnor {

/// Why an output could not be locked.
class OutputLockError : public Error {
public:
    enum class Kind {
        /// Another run holds the lock of the output.
        held,
        /// The lock file cannot be made or locked.
        cannotLock,
    };

    OutputLockError(Kind kind, std::filesystem::path output, const std::string& message)
        : Error(message), kind_(kind), output_(std::move(output)) {}

    /// "Another run is writing <output>."
    static OutputLockError busy(const std::filesystem::path& output) {
        return OutputLockError(Kind::held, output, "Another run is writing " + output.string() + ".");
    }

    Kind kind() const { return kind_; }
    /// The output whose lock could not be taken.
    const std::filesystem::path& output() const { return output_; }

private:
    Kind kind_;
    std::filesystem::path output_;
};

/// Keeps two runs (of the command line or the window, in one process or
/// several) from writing the same file at once: a lock held on a hidden file
/// beside each output ("." + the output's name + ".lock") for as long as the
/// value lives. A run locks every file it writes, so two runs whose outputs
/// share only a companion file (a preview) are kept apart too. The lock files
/// are removed when the locks are let go, relative to the folder each was
/// taken in, so a folder swapped meanwhile loses nothing of its own.
class OutputLock {
public:
    /// Takes the locks of `outputs`, all or none. Throws `OutputLockError`
    /// (`held`) when another run holds one of them, and (`cannotLock`) when a
    /// lock file cannot be made, naming the cause.
    explicit OutputLock(std::span<const std::filesystem::path> outputs);
    explicit OutputLock(const std::filesystem::path& output);
    /// The locks of `outputs`, or none when another run holds one of them.
    /// Throws `OutputLockError` (`cannotLock`) as the constructor does.
    static std::optional<OutputLock> tryTake(std::span<const std::filesystem::path> outputs);
    static std::optional<OutputLock> tryTake(const std::filesystem::path& output);
    /// The locks of the outputs named `names` in `folder`, which is not
    /// looked up again; as the constructor and `tryTake` above.
    OutputLock(const std::shared_ptr<const OpenFolder>& folder, std::span<const std::string> names);
    static std::optional<OutputLock> tryTake(const std::shared_ptr<const OpenFolder>& folder, const std::string& name);

    /// Called between opening a lock file and locking it; tests put something
    /// in its place that acts there. The previous one is returned.
    using BeforeLocking = void (*)(const std::filesystem::path& lockFile);
    static BeforeLocking replaceBeforeLocking(BeforeLocking hook);

    OutputLock(OutputLock&& other) noexcept;
    OutputLock& operator=(OutputLock&&) = delete;
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;
    ~OutputLock();

    /// The lock file beside `output`.
    static std::filesystem::path lockFile(const std::filesystem::path& output);

private:
    OutputLock() = default;
    /// An output's folder, held open, and its name there.
    struct Place {
        std::shared_ptr<const OpenFolder> folder;
        std::string name;
        /// The output's path, for messages.
        std::filesystem::path output;
    };
    /// Locks `outputs` in turn; on the first held one lets all go and returns it.
    std::optional<std::filesystem::path> take(std::span<const Place> outputs);
    static std::vector<Place> places(std::span<const std::filesystem::path> outputs);
    void release() noexcept;

    struct Held {
        /// The lock file's path, for comparisons.
        std::filesystem::path path;
        std::shared_ptr<const OpenFolder> folder;
        std::string lockName;
        int descriptor;
    };
    std::vector<Held> held_;
};

}  // namespace velnor
