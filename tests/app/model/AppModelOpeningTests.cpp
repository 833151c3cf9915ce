// Opening documents that are odd, hostile or huge: the window model stays
// responsive, says plainly what went wrong, and keeps nothing editable or
// recent of what did not open.

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTest>
#include <QUndoStack>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/model/AppModel.hpp"
#include "app/model/RecentDocuments.hpp"
#include "app/stacking/StackModel.hpp"
#include "core/image/ImageLoadError.hpp"
#include "core/image/PictureBudget.hpp"
#include "core/image/TIFFWriter.hpp"
#include "core/project/ProjectPackage.hpp"
#include "core/stacking/ImageLoader.hpp"
#include "tests/app/support/FakePipelineController.hpp"
#include "tests/app/support/ProjectFileGate.hpp"
#include "tests/app/support/ScriptedWindowModel.hpp"
#include "tests/app/support/WindowModelDocuments.hpp"
#include "tests/support/FitsCards.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using velnor::ImageLoader;
using velnor::ProjectPackage;
using velnor::Recipe;
using velnor::Settings;
using velnor::app::AppModel;
using velnor::app::RecentDocuments;
using velnor::app::testing::Documents;
using velnor::app::testing::waitUntil;

namespace {

using Fixture = velnor::app::testing::ScriptedWindowModel;

constexpr const char* projectSentence = "The project file cannot be read. It may need a newer version of Velnor.";

/// The peak resident size of this process so far, in bytes.
std::int64_t peakResident() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

/// Writes `bytes` bytes made by `piece(i)` for i = 0, 1, … (the last piece cut
/// short), then `tail`, a megabyte at a time, so the file never sits in memory whole.
template <class Piece>
void writeLarge(const fs::path& file, std::uintmax_t bytes, Piece piece, const std::string& tail) {
    fs::create_directories(file.parent_path());
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::string chunk;
    std::uintmax_t written = 0;
    const std::uintmax_t body = bytes - tail.size();
    for (std::uint64_t i = 0; written < body; ++i) {
        chunk += piece(i);
        if (chunk.size() >= (1u << 20) || written + chunk.size() >= body) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uintmax_t>(chunk.size(), body - written));
            ASSERT_EQ(std::fwrite(chunk.data(), 1, take, out), take);
            written += take;
            chunk.clear();
        }
    }
    ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), out), tail.size());
    std::fclose(out);
}

std::exception_ptr loaderError(const fs::path& file) {
    try {
        ImageLoader(std::nullopt, std::nullopt, std::nullopt, std::nullopt).load(file, velnor::CancellationToken::none);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

}  // namespace

TEST(AppModelOpening, HugeOrDeeplyNestedProjectFilesAreRefusedWhileTheWindowGoesOn) {
    Fixture f;
    f.model = f.makeModel();
    AppModel& model = *f.model;
    constexpr std::uintmax_t hundredMB = 100'000'000;
    constexpr const char* tooLarge = "The project file is too large to be read.";
    constexpr const char* tooDeep = "The project file is nested too deeply to be read.";
    constexpr const char* tooMany = "The project file holds too many values to be read.";
    constexpr const char* textTooLong = "The project file holds a text too long to be read.";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> write;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        // Millions of versions.
        {"versions.velnor",
         [&](const fs::path& file) {
             writeLarge(
                 file, hundredMB,
                 [](std::uint64_t i) {
                     return (i == 0 ? std::string(R"({"versions": [)") : std::string(", ")) + R"({"number": )" +
                            std::to_string(i + 1) + "}";
                 },
                 "]}");
         },
         tooLarge},
        // One version of millions of zeros, well within the size bound.
        {"zeros.velnor",
         [&](const fs::path& file) {
             writeLarge(
                 file, 50'000'000,
                 [](std::uint64_t i) { return std::string(i == 0 ? R"({"versions": [{"number": 1, "other": [0)" : ",0"); },
                 "]}]}");
         },
         tooMany},
        // One vast text.
        {"text.velnor",
         [&](const fs::path& file) {
             writeLarge(
                 file, hundredMB,
                 [](std::uint64_t i) { return i == 0 ? std::string(R"({"versions": [], "note": ")") : std::string(4096, 'a'); },
                 "\"}");
         },
         textTooLong},
        // Brackets opened and never closed.
        {"brackets.velnor",
         [&](const fs::path& file) {
             writeLarge(file, hundredMB, [](std::uint64_t) { return std::string(4096, '['); }, "");
         },
         tooDeep},
        // Just past the size bound, as a file of holes.
        {"bound.velnor",
         [&](const fs::path& file) {
             fs::create_directories(file.parent_path());
             velnor::test::writeFile(file, "{}");
             fs::resize_file(file, ProjectPackage::projectFileByteLimit + 1);
         },
         tooLarge},
        // Small, but nested far deeper than any project.
        {"deep.velnor",
         [&](const fs::path& file) {
             writeLarge(file, 1u << 20, [](std::uint64_t) { return std::string(R"({"a": [)"); }, "");
         },
         tooDeep},
        // Shallow, but cut off: no more can be said than that it cannot be read.
        {"cut.velnor",
         [&](const fs::path& file) {
             fs::create_directories(file.parent_path());
             velnor::test::writeFile(file, R"({"versions": [{"number": 1)");
         },
         projectSentence},
    };
    for (const Case& c : cases) {
        const ProjectPackage package(f.dir / c.name);
        c.write(package.projectFileURL());
    }
    const std::int64_t before = peakResident();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProjectPackage package(f.dir / c.name);
        f.fake->opens.fail(std::runtime_error("a package is no image"));
        QElapsedTimer timer;
        timer.start();
        model.open(package.url());
        // The open only starts the read: the window is never held for it.
        EXPECT_LT(timer.elapsed(), 1000);
        ASSERT_TRUE(waitUntil(
            [&] {
                return model.document() && model.document()->master == package.url() &&
                       model.phase().kind == AppModel::Phase::Kind::failed;
            },
            20000));
        EXPECT_LT(timer.elapsed(), 2000 * 5);  // refused within 2 s on an idle machine; generous here
        EXPECT_EQ(model.phase().text, "Could not open " + c.name + ". " + c.sentence);
        ASSERT_TRUE(model.document());
        EXPECT_EQ(model.document()->master, package.url());
        EXPECT_FALSE(model.isDocumentOpen());
    }
    // Nothing of those files was held in memory.
    EXPECT_LT(peakResident() - before, std::int64_t{200} << 20);
    EXPECT_TRUE(RecentDocuments(f.settings).documents().empty());
    EXPECT_FALSE(f.settings.string("lastMaster"));
}

/// Counts the times a file is opened from now on. Its closes are watched too:
/// the kernel merges an event with the same one still unread before it.
class OpenCounter {
public:
    explicit OpenCounter(const fs::path& file) : fd_(inotify_init1(IN_NONBLOCK)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_CLOSE_NOWRITE | IN_CLOSE_WRITE), 0);
    }
    ~OpenCounter() { ::close(fd_); }
    int count() {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_OPEN) ++opens_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        return opens_;
    }

private:
    int fd_;
    int opens_ = 0;
};

// Opening a package reads its project file once, whether it holds a project
// or is refused; only a master taken back into it has it read again.
TEST(AppModelOpening, APackageBeingOpenedHasItsProjectFileReadOnce) {
    Fixture f;
    f.model = f.makeModel();
    AppModel& model = *f.model;
    Documents docs(f.dir.path());
    const ProjectPackage hostile(f.dir / "hostile.velnor");
    writeLarge(
        hostile.projectFileURL(), 4'000'000,
        [](std::uint64_t i) { return std::string(i == 0 ? R"({"versions": [{"number": 1, "other": [0)" : ",0"); },
        "]}]}");
    fs::create_directories(hostile.mastersURL());
    for (const ProjectPackage& package : {hostile, docs.m31}) {
        SCOPED_TRACE(package.url());
        OpenCounter opens(package.projectFileURL());
        f.fake->opens.fail(std::runtime_error("a package is no image"));
        model.open(package.url());
        ASSERT_TRUE(waitUntil([&] { return model.document() && !model.isReadingProjectFile(); }));
        Fixture::settle();
        EXPECT_EQ(opens.count(), 1);
    }
}

TEST(AppModelOpening, AProjectFileIsReadOffTheWindowsThread) {
    Fixture f;
    f.model = f.makeModel();
    AppModel& model = *f.model;
    Documents docs(f.dir.path());
    f.fake->opens.hold();
    model.open(docs.m31.url());
    // Nothing has changed yet: the project file is being read elsewhere.
    EXPECT_TRUE(model.isReadingProjectFile());
    EXPECT_FALSE(model.document());
    EXPECT_TRUE(f.fake->openedPaths.empty());
    ASSERT_TRUE(waitUntil([&] { return model.document().has_value(); }));
    EXPECT_FALSE(model.isReadingProjectFile());
    EXPECT_EQ(model.document()->master, docs.m31.masterURL(2));
    // The stacking workspace lists the versions of that same read.
    ASSERT_EQ(model.stack().versions().size(), 2u);
    EXPECT_EQ(model.stack().versions()[1].number, 2);
    f.fake->opens.release();
    Fixture::settle();
    EXPECT_EQ(model.recipe(), docs.v2Recipe);
    EXPECT_EQ(model.openedRecipe(), docs.v2Recipe);
}

TEST(AppModelOpening, ANewStackOrAnotherOpenWhileAProjectIsReadWins) {
    Fixture f;
    f.model = f.makeModel();
    AppModel& model = *f.model;
    Documents docs(f.dir.path());

    model.open(docs.m31.url());
    model.startNewStack();
    EXPECT_FALSE(model.isReadingProjectFile());
    Fixture::settle();
    QTest::qWait(50);
    Fixture::settle();
    EXPECT_FALSE(model.document());
    EXPECT_EQ(model.appMode(), AppModel::AppMode::stack);
    EXPECT_TRUE(f.fake->openedPaths.empty());

    model.open(docs.m31.url());
    model.open(docs.m42);
    ASSERT_TRUE(waitUntil([&] { return model.phase() == AppModel::Phase::ready() || !model.documentLoading(); }));
    Fixture::settle();
    QTest::qWait(50);
    Fixture::settle();
    EXPECT_EQ(model.document()->master, docs.m42);
    EXPECT_EQ(f.fake->openedPaths, std::vector<fs::path>{docs.m42});
}

TEST(AppModelOpening, ARecipeReadForTheLoadedMasterLeavesANewerOpenAlone) {
    Fixture f;
    f.model = f.makeModel();
    AppModel& model = *f.model;
    Documents docs(f.dir.path());
    const ProjectPackage other(f.dir / "NGC7000.velnor");
    fs::create_directories(other.mastersURL());
    other.write(velnor::VelnorProject({velnor::ProjectVersion(1, velnor::StackRecord(), std::nullopt)}));
    velnor::test::writeFile(other.masterURL(1), "II*\0 master");
    velnor::app::testing::ProjectFileGate gate;

    f.fake->opens.hold();
    velnor::app::testing::openRead(model, docs.m31.url());
    // Another program stores a recipe while the master loads: the file is read again once it has.
    Recipe agents = docs.v2Recipe;
    agents.contrast = 1.4;
    docs.m31.saveRecipe(agents, 2);
    // Meanwhile the user opens another project, whose read waits at the gate.
    gate.hold();
    model.open(other.url());
    ASSERT_TRUE(waitUntil([&] { return gate.waiting() == 1; }));
    f.fake->opens.release();
    ASSERT_TRUE(waitUntil([&] { return model.isWorkingOnProjectFile(); }));  // M31's recipe is read again
    EXPECT_TRUE(model.isReadingProjectFile());  // and the newer open goes on
    gate.release();
    ASSERT_TRUE(waitUntil([&] {
        return model.document() && model.document()->master == other.masterURL(1) && !model.documentLoading();
    }));
    Fixture::settle();
    EXPECT_EQ(model.document()->master, other.masterURL(1));
    EXPECT_EQ(f.fake->openedPaths.back(), other.masterURL(1));
}

// A window model over the real pipeline and loader, its settings in a folder of its own.
struct RealPipelineModel {
    velnor::test::TempDir dir;
    velnor::test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    AppModel model{services()};

    AppModel::Services services() {
        AppModel::Services made;
        made.settings = Settings::atPath(dir / "app.json");
        return made;
    }
};

TEST(AppModelOpening, AFailedOpenNamesTheFileOnceWithItsReason) {
    RealPipelineModel real;
    velnor::test::TempDir& dir = real.dir;
    AppModel& model = real.model;

    const fs::path folder = dir / "pictures.tiff";
    fs::create_directories(folder);
    std::string fits = velnor::test::card("SIMPLE", "T") + velnor::test::card("BITPIX", "12") +
                       velnor::test::card("NAXIS", "2") + velnor::test::card("NAXIS1", "4") +
                       velnor::test::card("NAXIS2", "4") + velnor::test::rawCard("END");
    velnor::test::writeFile(dir / "odd.fits", velnor::test::padTo2880(fits, ' ') + std::string(2880, '\0'));
    // A TIFF header whose first directory lies far past the file's end: a file cut short.
    velnor::test::writeFile(dir / "bad.tiff", std::string("II*\0\xff\xff\xff\x7f", 8) + std::string(200, 'x'));
    velnor::test::writeFile(dir / "notes.tiff", "Nothing but words.");

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bad.tiff", "Could not open bad.tiff. The file ends before its picture data does."},
        {"notes.tiff", "Could not open notes.tiff. It is not an image that Velnor can read."},
        {"gone.tiff", "Could not open gone.tiff. The file does not exist."},
        {"pictures.tiff", "Could not open pictures.tiff. It is a folder, not an image."},
        {"odd.fits", "Could not open odd.fits. It is a FITS file of a kind Velnor does not read (BITPIX=12)."},
    };
    for (const auto& [name, text] : cases) {
        model.open(dir / name);
        ASSERT_TRUE(waitUntil([&] { return model.phase().kind == AppModel::Phase::Kind::failed; }, 20000)) << name;
        EXPECT_EQ(model.phase().text, text);
    }
}

// A picture the memory at hand cannot take is said to be so, not to be
// unreadable: PNG and TIFF pictures opened under a budget far below them.
TEST(AppModelOpening, APictureTooLargeForTheMemorySaysSo) {
    RealPipelineModel real;
    velnor::test::TempDir& dir = real.dir;
    AppModel& model = real.model;
    QImage picture(640, 480, QImage::Format_RGB888);
    picture.fill(Qt::darkGray);
    ASSERT_TRUE(picture.save(QString::fromStdString((dir / "big.png").string())));
    velnor::TIFFWriter().writeLinear32F(velnor::ImageBuffer(640, 480), dir / "big.tiff");

    const velnor::PictureBudget::Scoped budget(std::int64_t{1} << 20);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"big.png", "Could not open big.png. Its 640 \u00D7 480 pixels need more memory than is available."},
        {"big.tiff", "Could not open big.tiff. Its 640 \u00D7 480 pixels need more memory than is available."},
    };
    for (const auto& [name, text] : cases) {
        model.open(dir / name);
        ASSERT_TRUE(waitUntil([&] { return model.phase().kind == AppModel::Phase::Kind::failed; }, 20000)) << name;
        EXPECT_EQ(model.phase().text, text);
    }
}

TEST(AppModelOpening, AFailedOpenLeavesNothingEditableAndIsNotRecent) {
    Fixture f;
    f.model = f.makeModel();
    AppModel& model = *f.model;
    QUndoStack undo;
    model.undoStack = &undo;
    Documents docs(f.dir.path());
    f.fake->masterSizes.setFallback(velnor::app::PipelineService::Size{64, 48});
    f.scriptPicture(64, 48, velnor::app::testing::solid(16, 12, Qt::darkBlue));
    f.openAndLand(docs.m42);
    ASSERT_TRUE(model.isDocumentOpen());

    const fs::path bad = f.dir / "bad.tiff";
    velnor::test::writeFile(bad, "II*\0 not really");
    f.fake->opens.fail(loaderError(bad));
    model.open(bad);
    ASSERT_TRUE(waitUntil([&] { return model.phase().kind == AppModel::Phase::Kind::failed; }));
    EXPECT_EQ(model.phase().text, "Could not open bad.tiff. It is not an image that Velnor can read.");
    EXPECT_EQ(model.document()->master, bad);
    EXPECT_FALSE(model.isDocumentOpen());
    EXPECT_EQ(model.recipe(), Recipe());
    EXPECT_TRUE(model.histogram().channels.empty());

    // Edits, saving and processing reach nothing: no undo step, no sidecar, no run.
    const std::size_t builds = f.fake->buildRecipes.size();
    Recipe edited = model.recipe();
    edited.contrast = 1.8;
    model.setRecipe(edited);
    model.saveRecipe();
    model.loadRecipe(Recipe::sidecarURL(docs.m42));
    model.applyProcessing();
    f.clock.advance(AppModel::autosaveDelay * 2);
    Fixture::settle();
    EXPECT_EQ(undo.count(), 0);
    EXPECT_FALSE(fs::exists(Recipe::sidecarURL(bad)));
    EXPECT_EQ(f.fake->buildRecipes.size(), builds);

    // Only what opened is recent and reopened at launch.
    EXPECT_EQ(RecentDocuments(f.settings).documents(), std::vector<fs::path>{docs.m42});
    EXPECT_EQ(f.settings.string("lastMaster"), docs.m42.string());

    // Trying again opens the file again.
    model.retryChain();
    EXPECT_EQ(f.fake->openedPaths.back(), bad);
    EXPECT_EQ(std::count(f.fake->openedPaths.begin(), f.fake->openedPaths.end(), bad), 2);
}

TEST(AppModelOpening, AMasterNoVersionListsIsTakenBackAndNamed) {
    Fixture f;
    f.model = f.makeModel();
    AppModel& model = *f.model;
    Documents docs(f.dir.path());
    // A run was killed after its master was in place but before the project listed it.
    fs::copy_file(docs.m31.masterURL(2), docs.m31.masterURL(3));
    model.open(docs.m31.url());
    ASSERT_TRUE(waitUntil([&] { return model.document().has_value(); }));
    const auto& lines = model.statusLog();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Version 3 was taken back into the project from its master v3.tiff, which no version listed."),
              lines.end());
    // It is the newest version now, and the next stack follows it.
    EXPECT_EQ(model.document()->master, docs.m31.masterURL(3));
    ASSERT_EQ(model.stack().versions().size(), 3u);
    EXPECT_EQ(docs.m31.nextVersionNumber(docs.m31.read()), 4);
}
