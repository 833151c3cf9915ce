/*
 * Keeps a stacked picture on disk beside a JSON note and finds such pairs again later. keep()
 * picks a fresh name, writes the note, then lets the caller's function write the picture;
 * waiting() scans the folder and rebuilds a value from each pair whose note parses. writeNote()
 * and readNote() must agree on the JSON keys, since the note is all a later process has to go on.
 */
#include "app/stacking/KeptMaster.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

/// A fresh place for a kept master in `KeptMaster::folder()`, which is made
/// (mode 0700) when missing.
fs::path newPlace() {
    const fs::path place = KeptMaster::folder();
    fs::create_directories(place.parent_path());
    // An existing folder is the normal case after the first master, so EEXIST passes; its mode is
    // then left as it was.
    if (::mkdir(place.c_str(), 0700) != 0 && errno != EEXIST)
        throw fs::filesystem_error("cannot make the folder", place, std::error_code(errno, std::generic_category()));
    // Process id, per-process counter and random number together keep names apart, across threads
    // as well as restarts that reuse a process id: process 4321 might first get
    // velnor-kept-master-4321-0-0a1b2c3d.tiff.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    char name[80];
    std::snprintf(name, sizeof name, "%.*s%d-%u-%08x.tiff", static_cast<int>(prefix.size()), prefix.data(),
                  static_cast<int>(::getpid()), counter.fetch_add(1), random());
    return place / name;
}

std::optional<KeptMaster::Note> readNote(const fs::path& file) {
    try {
        JSONFile::Bounds bounds;
        bounds.maxValues = StackRecord::fileValueLimit;
        const json object =
            JSONFile::parseFile(KeptMaster::notePath(file), "kept master's note", StackRecord::fileByteLimit, bounds);
        KeptMaster::Note note;
        note.file = file;
        note.record = StackRecord::fromJSON(object.at("record"));
        note.place = object.at("place").get<std::string>();
        note.sentence = object.at("sentence").get<std::string>();
        // The duration is optional: a missing or non-numeric value leaves it empty, whereas a
        // missing record, place or sentence throws and rejects the whole note.
        if (const auto seconds = object.find("seconds"); seconds != object.end() && seconds->is_number())
            note.seconds = seconds->get<double>();
        return note;
    } catch (...) {
        // A note that does not read offers nothing; its master stays where it is.
        return std::nullopt;
    }
}

}  // namespace

fs::path KeptMaster::folder() { return Paths::dataFolder() / "kept"; }

fs::path KeptMaster::notePath(const fs::path& file) {
    fs::path note = file;
    // Appends to the full name instead of replacing the extension, so a.tiff gets a.tiff.json.
    note += noteExtension;
    return note;
}

void KeptMaster::writeNote(const Note& note) {
    json object = json::object();
    object["master"] = note.file.filename().string();
    object["record"] = note.record.toJSON();
    object["place"] = note.place.string();
    object["sentence"] = note.sentence;
    if (note.seconds) object["seconds"] = *note.seconds;
    AtomicFile::write(notePath(note.file), object.dump(1));
}

KeptMaster KeptMaster::keep(Note note, const std::function<void(const fs::path&)>& writePicture) {
    note.file = newPlace();
    writeNote(note);
    KeptMaster kept(std::move(note));
    try {
        writePicture(kept.file());
    } catch (...) {
        kept.discard();
        throw;
    }
    return kept;
}

std::vector<KeptMaster> KeptMaster::waiting() {
    struct Found {
        fs::file_time_type time;
        Note note;
    };
    std::vector<Found> found;
    std::error_code error;
    // A folder that cannot be opened gives an empty list, and an error midway ends the scan with
    // what was found so far.
    for (fs::directory_iterator it(folder(), error), end; !error && it != end; it.increment(error)) {
        const fs::path file = it->path();
        const std::string name = file.filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".tiff")) continue;
        std::error_code ignored;
        // symlink_status does not follow links, so a link standing in for either file is passed
        // over.
        if (!fs::is_regular_file(fs::symlink_status(file, ignored)) ||
            !fs::is_regular_file(fs::symlink_status(notePath(file), ignored)))
            continue;
        // The note's time counts, not the picture's, so renote() also moves a master towards the
        // front.
        const auto time = fs::last_write_time(notePath(file), ignored);
        if (ignored) continue;
        if (auto note = readNote(file)) found.push_back({time, std::move(*note)});
    }
    // Newest first; the name settles a tie, so that the order never depends on the folder's.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.time != b.time) return a.time > b.time;
        return a.note.file > b.note.file;
    });
    std::vector<KeptMaster> masters;
    masters.reserve(found.size());
    for (auto& f : found) masters.emplace_back(std::move(f.note));
    return masters;
}

void KeptMaster::renote(const StackRecord& record, std::optional<double> seconds) {
    // Works on a copy and takes it over only after the write, so a throw leaves the value in step
    // with the note still on disk.
    Note note = note_;
    note.record = record;
    note.seconds = seconds;
    writeNote(note);
    note_ = std::move(note);
}

void KeptMaster::discard() const {
    std::error_code ignored;
    // The picture goes first: if only the note is left behind, waiting() passes over it.
    fs::remove(note_.file, ignored);
    fs::remove(notePath(note_.file), ignored);
}

}  // namespace velnor::app
