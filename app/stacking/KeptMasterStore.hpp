#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/project/StackRecord.hpp"

namespace velnor::app {

/// Where a stacked master that its project could not take waits for another
/// place: a float TIFF in the user's data folder ("kept" in
/// `$XDG_DATA_HOME/velnor`), which a reboot leaves alone, with a note beside it
/// (the TIFF's name + ".json") holding what writing it as a version needs. The
/// next launch offers the newest one again.
namespace KeptMasterStore {

/// What the note of a kept master holds.
struct Note {
    /// The kept float TIFF.
    std::filesystem::path file;
    /// The run's record, as a version would keep it.
    StackRecord record;
    /// The master's place that failed (the version master inside its project).
    std::filesystem::path place;
    /// The sentence the user was shown.
    std::string sentence;
    /// How long the run took.
    std::optional<double> seconds;
};

/// The folder of kept masters.
std::filesystem::path folder();
/// A fresh place for a kept master in `folder()`, which is made (mode 0700)
/// when missing. Throws `std::filesystem::filesystem_error` when it cannot be.
std::filesystem::path newPlace();
/// The note's file of the kept master `file`.
std::filesystem::path notePath(const std::filesystem::path& file);
/// Writes the note beside its master (atomically). Throws on failure.
void write(const Note& note);
/// The newest kept master in `folder()` whose note reads and whose TIFF is
/// there; none otherwise. Others are left as they are.
std::optional<Note> newest();
/// Removes a kept master and its note; what is already gone is no error.
void remove(const std::filesystem::path& file);

}  // namespace KeptMasterStore
}  // namespace velnor::app
