/*
 * Offers the kept-master folder as free functions without an owning value: newPlace() names a
 * picture, write() puts the note beside it, newest() returns the latest readable pair and remove()
 * deletes both. Folder, name prefix and JSON keys match those of KeptMaster, so each can read the
 * other's notes, and a change to the format has to be made in both.
 */
#include "app/stacking/KeptMasterStore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/project/JSONFile.hpp"
#include "core/util/AtomicFile.hpp"
#include "core/util/Paths.hpp"

namespace velnor::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view prefix = "velnor-kept-master-";
constexpr std::string_view noteExtension = ".json";

}  // namespace

fs::path KeptMasterStore::folder() { return Paths::dataFolder() / "kept"; }

fs::path KeptMasterStore::newPlace() {
    const fs::path place = folder();
    fs::create_directories(place.parent_path());
    // Only the last folder is made with mode 0700; its parents come from create_directories above.
    // A folder that is already there is accepted.
    if (::mkdir(place.c_str(), 0700) != 0 && errno != EEXIST)
        throw fs::filesystem_error("cannot make the folder", place, std::error_code(errno, std::generic_category()));
    // The atomic counter separates calls from several threads of one process, while the process id
    // and random number separate processes. The name is only chosen here; no file is created.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    char name[80];
    std::snprintf(name, sizeof name, "%.*s%d-%u-%08x.tiff", static_cast<int>(prefix.size()), prefix.data(),
                  static_cast<int>(::getpid()), counter.fetch_add(1), random());
    return place / name;
}

fs::path KeptMasterStore::notePath(const fs::path& file) {
    fs::path note = file;
    note += noteExtension;
    return note;
}

void KeptMasterStore::write(const Note& note) {
    json object = json::object();
    object["master"] = note.file.filename().string();
    object["record"] = note.record.toJSON();
    object["place"] = note.place.string();
    object["sentence"] = note.sentence;
    // Left out when unknown, which newest() reads back as an empty value.
    if (note.seconds) object["seconds"] = *note.seconds;
    AtomicFile::write(notePath(note.file), object.dump(1));
}

std::optional<KeptMasterStore::Note> KeptMasterStore::newest() {
    std::error_code error;
    std::optional<Note> found;
    fs::file_time_type foundTime;
    for (fs::directory_iterator it(folder(), error), end; !error && it != end; it.increment(error)) {
        const fs::path file = it->path();
        const std::string name = file.filename().string();
        // Both ends of the name are checked, so the notes themselves, ending in .tiff.json, are
        // skipped as candidates.
        if (!name.starts_with(prefix) || !name.ends_with(".tiff")) continue;
        std::error_code ignored;
        if (!fs::is_regular_file(fs::symlink_status(file, ignored)) ||
            !fs::is_regular_file(fs::symlink_status(notePath(file), ignored)))
            continue;
        const auto time = fs::last_write_time(notePath(file), ignored);
        // Skips notes no newer than the best so far before parsing them. On equal times the first
        // one met stays, so the folder's order decides.
        if (ignored || (found && time <= foundTime)) continue;
        try {
            JSONFile::Bounds bounds;
            bounds.maxValues = StackRecord::fileValueLimit;
            const json object =
                JSONFile::parseFile(notePath(file), "kept master's note", StackRecord::fileByteLimit, bounds);
            Note note;
            note.file = file;
            note.record = StackRecord::fromJSON(object.at("record"));
            note.place = object.at("place").get<std::string>();
            note.sentence = object.at("sentence").get<std::string>();
            if (const auto seconds = object.find("seconds"); seconds != object.end() && seconds->is_number())
                note.seconds = seconds->get<double>();
            // The best and its time change only after the whole note has parsed. With a good note
            // from 10:00 and a broken one from 10:05, the 10:00 one is still returned.
            found = std::move(note);
            foundTime = time;
        } catch (...) {
            // A note that does not read offers nothing; its master stays where it is.
        }
    }
    return found;
}

void KeptMasterStore::remove(const fs::path& file) {
    std::error_code ignored;
    // Each removal has its error ignored, so a failure on the picture does not keep the note from
    // being removed.
    fs::remove(file, ignored);
    fs::remove(notePath(file), ignored);
}

}  // namespace velnor::app
