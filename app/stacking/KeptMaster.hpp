#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/project/StackRecord.hpp"

namespace velnor::app {

/// A stacked master that its project could not take, waiting for another
/// place: a float TIFF in the user's data folder ("kept" in
/// `$XDG_DATA_HOME/velnor`), which a reboot leaves alone, with a note beside it
/// (the TIFF's name + ".json") holding what writing it as a version needs.
///
/// A value names one kept master on disk. Letting go of the value leaves the
/// master where it is, so that a later launch offers it again; only
/// `discard()` removes it, which is done when the user gives it up or once it
/// is written into a project.
class KeptMaster {
public:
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

    /// Keeps a new master: takes a fresh place in `folder()` (made, mode 0700,
    /// when missing), writes the note there first and then the picture through
    /// `writePicture`, so that no kept picture is ever without the note that
    /// offers it again. `note.file` is set to the new place. When either
    /// cannot be written, whatever was written goes again and the error is
    /// passed on.
    static KeptMaster keep(Note note, const std::function<void(const std::filesystem::path&)>& writePicture);
    /// Every kept master in `folder()` whose note reads and whose TIFF is
    /// there, newest note first. Others are left as they are.
    static std::vector<KeptMaster> waiting();

    /// Takes charge of the kept master `note.file`, whose note is on disk already.
    explicit KeptMaster(Note note) : note_(std::move(note)) {}

    /// The folder of kept masters.
    static std::filesystem::path folder();
    /// The note's file of the kept master `file`.
    static std::filesystem::path notePath(const std::filesystem::path& file);

    const Note& note() const { return note_; }
    const std::filesystem::path& file() const { return note_.file; }

    /// Writes the note again with `record` and `seconds` (atomically; the
    /// earlier note stays when this fails). Throws on failure.
    void renote(const StackRecord& record, std::optional<double> seconds);
    /// Removes the master and its note for good; what is already gone is no error.
    void discard() const;

private:
    static void writeNote(const Note& note);
    Note note_;
};

}  // namespace velnor::app
