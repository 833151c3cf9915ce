/*
 * Checks the store that keeps a finished master together with a note when it cannot go to its
 * intended place. Each test points the data folder at a temporary directory, keeps masters through
 * a writer callback, and reads them back through waiting(), which looks at the files on disk. The
 * cases cover the order of writing, the order of offering, discarding, and a note that cannot be
 * replaced.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/stacking/KeptMaster.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;

// Must exist before the first call to KeptMaster, even where a test never uses it again, so that
// the masters land in the temporary directory. `data` takes its value from `dir` and therefore has
// to be declared after it; destruction then runs the other way round.
struct KeptFolder {
    test::TempDir dir;
    test::ScopedEnv data{"XDG_DATA_HOME", dir.path().string()};

    /// Keeps a master whose picture is `bytes`, its place naming `project`.
    KeptMaster keep(const std::string& project, const std::string& bytes = "picture") {
        KeptMaster::Note note;
        note.record.lights = {"/night/" + project + "/l1.fits"};
        note.place = "/media/" + project + ".velnor/masters/v1.tiff";
        note.sentence = "The master could not be written in " + project + "; it is kept until you choose another place.";
        // The stream is a temporary that closes at the end of the statement, so the picture is
        // complete when the callback returns.
        return KeptMaster::keep(note, [&](const fs::path& place) { std::ofstream(place) << bytes; });
    }
};

// The error code makes a folder that does not exist yield an empty list instead of an exception.
// The order of the names is unspecified, so callers should only count them.
std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    return names;
}

TEST(KeptMaster, TheNoteIsWrittenBeforeThePictureAndNothingStaysWhenThePictureFails) {
    KeptFolder f;
    bool noteWasThere = false;
    KeptMaster::Note note;
    note.sentence = "kept";
    const KeptMaster kept = KeptMaster::keep(note, [&](const fs::path& place) {
        // The order of writing can be observed only from inside the callback, while the picture
        // does not exist yet.
        noteWasThere = fs::is_regular_file(KeptMaster::notePath(place));
        std::ofstream(place) << "picture";
    });
    EXPECT_TRUE(noteWasThere) << "a picture without its note is never offered";
    EXPECT_EQ(kept.file().parent_path(), KeptMaster::folder());
    EXPECT_EQ(kept.note().sentence, "kept");
    ASSERT_EQ(KeptMaster::waiting().size(), 1u);

    // A picture that cannot be written takes its note along.
    EXPECT_THROW(KeptMaster::keep(note,
                                  [](const fs::path& place) {
                                      std::ofstream(place) << "half";
                                      throw std::runtime_error("No space left on device");
                                  }),
                 std::runtime_error);
    // The half-written picture and its note are both gone, while the exception still reached the
    // caller.
    EXPECT_EQ(filesIn(KeptMaster::folder()).size(), 2u) << "only the first master and its note";
    EXPECT_EQ(KeptMaster::waiting().size(), 1u);
}

TEST(KeptMaster, AllWaitNewestFirstAndOnlyADiscardRemovesOne) {
    KeptFolder f;
    const std::vector<std::string> projects = {"M31", "M42", "NGC7000"};
    std::vector<KeptMaster> kept;
    for (const auto& project : projects) kept.push_back(f.keep(project));
    // Their notes written an hour apart, the middle one the newest: neither
    // the folder's order nor the order of keeping decides.
    const auto now = fs::file_time_type::clock::now();
    // Ages by index: the second master is newest, the third is one hour old and the first two
    // hours old, which gives the order 1, 2, 0 expected below. The times are set on the notes, not
    // on the pictures.
    const std::vector<int> hoursAgo = {2, 0, 1};
    for (std::size_t i = 0; i < kept.size(); ++i)
        fs::last_write_time(KeptMaster::notePath(kept[i].file()), now - std::chrono::hours(hoursAgo[i]));

    std::vector<fs::path> order;
    for (const KeptMaster& master : KeptMaster::waiting()) order.push_back(master.file());
    EXPECT_EQ(order, (std::vector<fs::path>{kept[1].file(), kept[2].file(), kept[0].file()}));
    EXPECT_EQ(KeptMaster::waiting().front().note().place, "/media/M42.velnor/masters/v1.tiff");

    // A note that does not read, or a picture that is gone, offers nothing and is left alone.
    std::ofstream(KeptMaster::notePath(kept[2].file())) << "{";
    fs::remove(kept[0].file());
    // By now the third master has a picture with a broken note and the first a note without a
    // picture, so only the second is complete.
    order.clear();
    for (const KeptMaster& master : KeptMaster::waiting()) order.push_back(master.file());
    EXPECT_EQ(order, std::vector<fs::path>{kept[1].file()});
    EXPECT_TRUE(fs::exists(kept[2].file()));
    EXPECT_TRUE(fs::exists(KeptMaster::notePath(kept[0].file())));

    kept[1].discard();
    EXPECT_FALSE(fs::exists(kept[1].file()));
    EXPECT_FALSE(fs::exists(KeptMaster::notePath(kept[1].file())));
    EXPECT_TRUE(KeptMaster::waiting().empty());
    kept[1].discard();  // what is gone already is no error
}

TEST(KeptMaster, ANewNoteCompletesTheRecordAndAFailedOneLeavesTheEarlier) {
    KeptFolder f;
    KeptMaster kept = f.keep("M31");
    StackRecord record = kept.note().record;
    record.integration = 240;
    kept.renote(record, 61.0);
    ASSERT_EQ(KeptMaster::waiting().size(), 1u);
    // waiting() reads the note back from disk, so this proves that renote() saved it and did not
    // just change the object in memory.
    EXPECT_EQ(KeptMaster::waiting()[0].note().record.integration, std::optional<double>(240));
    EXPECT_EQ(KeptMaster::waiting()[0].note().seconds, std::optional<double>(61.0));

    // A folder standing where the note goes: the note cannot be replaced.
    const fs::path note = KeptMaster::notePath(kept.file());
    fs::rename(note, f.dir.path() / "aside.json");
    // The entry inside keeps the directory from being empty, so it can neither be overwritten by a
    // file nor removed with a plain remove.
    fs::create_directories(note / "inside");
    record.integration = 480;
    EXPECT_ANY_THROW(kept.renote(record, 99.0));
    // The original note has to be back in its place before waiting() can offer the master again.
    fs::remove_all(note);
    fs::rename(f.dir.path() / "aside.json", note);
    EXPECT_EQ(KeptMaster::waiting()[0].note().record.integration, std::optional<double>(240));
    // The object in memory must keep 240 as well, so that it does not run ahead of the note on
    // disk after a failure.
    EXPECT_EQ(kept.note().record.integration, std::optional<double>(240));
}

}  // namespace
}  // namespace velnor::app
