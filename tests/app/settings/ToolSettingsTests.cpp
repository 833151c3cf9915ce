/*
 * Runs ToolSettings against a fake host, fake programs and temporary folders, and checks how
 * probing, licence review, downloads and the choice of engine act on each other. A test builds its
 * object with make(), which wraps the probe in counters; what the probe reports decides whether
 * choose() writes a setting at once or opens a review for finishReview() to close. Effects are
 * read from outside the object: the settings store, the acceptance record, the fake program's call
 * log and the counters in FakeHost. Waits run Qt's event loop, so that queued results can be
 * delivered meanwhile.
 */
#include <thread>
#include <chrono>
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/settings/ToolSettings.hpp"
#include "tests/app/settings/StarNetTerms.hpp"
#include "core/tools/StarNetFeed.hpp"
#include "core/tools/StarNetLicense.hpp"
#include "core/tools/StarNetTools.hpp"
#include "core/tools/StarSeparator.hpp"
#include "core/util/Paths.hpp"
#include "tests/support/BuiltPaths.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

using namespace velnor;
using namespace velnor::app;
namespace fs = std::filesystem;
using Kind = StarNetTools::Status::Kind;

namespace {

/// A zip of plain files: (name, content, mode).
std::string zip(const std::vector<std::tuple<std::string, std::string, int>>& files) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    // The archive is written into this fixed block of 65536 bytes, which does not grow, so the
    // packed files and the zip's own headers must fit in it together.
    std::vector<char> buffer(1 << 16);
    size_t used = 0;
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    for (const auto& [name, content, mode] : files) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(mode));
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size has to be known before the header is written, because libarchive takes the
        // entry's data length from it.
        archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
        archive_write_header(a, entry);
        archive_write_data(a, content.data(), content.size());
        archive_entry_free(entry);
    }
    // Closing writes the zip's central directory, so `used` holds the full length only after this
    // call.
    archive_write_close(a);
    archive_write_free(a);
    // Copies only the bytes written; the rest of the buffer is zeros and would change both the
    // size and the checksum the feed announces.
    return std::string(buffer.data(), used);
}

/// Serves the feed and one DeepSNR archive: a program that hands every start
/// to the stand-in for the free programs, and its licence text.
class FeedTransport : public ToolDownloadTransport {
public:
    // The archive is built first because the feed carries its SHA-256 and its size. Both are taken
    // from the same bytes that download() writes, so a change to the script or the licence text
    // needs no other edit.
    FeedTransport() {
        // The single quotes keep a path with spaces in one piece, and "$@" hands the arguments on
        // unchanged. Mode 0755 makes the script executable, while the licence text gets a plain
        // 0644.
        body = zip({{"deepsnr", std::string("#!/bin/sh\nexec '") + velnor::test::fakeStarNet() + "' \"$@\"\n", 0755},
                       {"LICENSE.txt", "DeepSNR terms.\nUse it kindly.\n", 0644}});
        nlohmann::json feed;
        feed["tools"]["deepsnr"]["latest"][std::string(StarNetFeed::platform)] = {
            {"version", "1.4"},
            {"packages",
             {{"archive",
               {{"url", archiveURL}, {"sha256", sha256Hex(body)}, {"size_bytes", body.size()}}}}}};
        feedText = feed.dump();
    }
    // Only the feed's own address is answered. Another address fails like a missing page, so a
    // wrong request shows up as a download error instead of as odd data.
    std::string data(const std::string& url, const CancellationToken&) override {
        if (url != StarNetFeed::url) throw ToolDownloadError::badServerResponse(404);
        return feedText;
    }
    void download(const std::string& url, const fs::path& destination, std::optional<std::int64_t>,
                  const Progress& progress, const CancellationToken&) override {
        if (url != archiveURL) throw ToolDownloadError::badServerResponse(404);
        // O_EXCL makes the open fail when the destination already exists, so the caller must pass
        // a path that is still free.
        const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) throw fs::filesystem_error("exists", destination, std::error_code(errno, std::generic_category()));
        [[maybe_unused]] auto written = ::write(fd, body.data(), body.size());
        ::close(fd);
        // The callback may be empty, and calling an empty std::function throws. The body is
        // written in one go, so the only report is the final 1.0.
        if (progress) progress(1.0);
    }

private:
    static constexpr const char* archiveURL = "https://downloads.example.org/deepsnr.zip";
    std::string body;
    std::string feedText;
};

// Stands in for the window around the settings. Tests set `image` and `draft` to choose what
// ToolSettings sees, and read the two counters to learn what it did.
struct FakeHost {
    int changed = 0;
    bool image = false;
    ProcessSettings draft;
    int draftWrites = 0;

    // The callbacks capture `this`, so the FakeHost must stay in place for as long as the
    // ToolSettings that holds them.
    ToolSettingsHost host() {
        return {[this] { return image; }, [this] { return draft; },
                [this](const ProcessSettings& d) {
                    // The draft is counted as well as stored, so a test can tell a write of an
                    // equal value from no write at all.
                    draft = d;
                    ++draftWrites;
                },
                [this] { ++changed; }};
    }
};

// With the defaults the tool has no licence text and its terms count as not accepted. The status
// is independent of both, which lets a case combine "ready" with unaccepted terms.
InstalledTools::FreeTool freeTool(StarNetTools::Status status, std::optional<StarNetLicense> license = {},
                                  bool accepted = false) {
    return {std::move(status), std::move(license), accepted};
}


// Gives a test its own folders, environment and counters. The helpers work on these members, so a
// test mostly picks a probe, calls make() and then looks at the results.
class ToolSettingsTest : public ::testing::Test {
protected:
    // The standard places are replaced by empty lists so that star tools installed on the machine
    // cannot change a result. The bin folder has to exist before installFakeStarNet() copies into
    // it.
    void SetUp() override {
        fs::create_directories(bin);
        StarSeparator::setStandardLocations(std::vector<fs::path>{});
        StarNetTools::setStandardFolders(std::vector<fs::path>{});
    }
    // Both overrides are static and would reach later tests in the same process, so they are
    // cleared here, once the ToolSettings that used them is gone.
    void TearDown() override {
        settle();
        tools.reset();
        StarSeparator::setStandardLocations(std::nullopt);
        StarNetTools::setStandardFolders(std::nullopt);
    }

    /// Every probe counted; `inner` is the real probe unless given.
    ToolSettings::Probe counted(ToolSettings::Probe inner = ToolSettings::standardProbe()) {
        // The counters are captured as shared pointers by value instead of through `this`, so the
        // returned probe owns what it counts with and does not depend on the fixture still being
        // there.
        return [running = running, started = started, inner](const PipelineConfiguration& configuration) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            ++*running;
            // Unlike `running`, this count never goes down, so the difference between two readings
            // is the number of probes started in between.
            ++*started;
            auto result = inner(configuration);
            --*running;
            return result;
        };
    }
    // Ignores the configuration and gives the same answer to every probe. The answer is captured
    // by value, so a caller may pass a temporary.
    static ToolSettings::Probe scripted(InstalledTools installed) {
        return [installed](const PipelineConfiguration&) { return installed; };
    }
    // Replaces the object from an earlier call, which leaves references to that one dangling;
    // tests that loop take a new reference in each round. An empty `remove` leaves the real
    // removal in place, and the transport matters only to tests that download.
    ToolSettings& make(ToolSettings::Probe probe, ToolSettings::Remove remove = {},
                       std::shared_ptr<ToolDownloadTransport> transport = nullptr) {
        tools = std::make_unique<ToolSettings>(
            fakeHost.host(),
            ToolSettings::Parts{Settings(), LicenseAcceptances::standard(),
                                StarNetInstaller(StarNetInstaller::standardRoot(), std::move(transport)),
                                counted(std::move(probe)), std::move(remove)});
        return *tools;
    }

    // Gives up after 4000 rounds of 5 ms, about 20 seconds. The condition is asked once more at
    // the end, so it must be harmless to repeat.
    bool waitFor(const std::function<bool()>& condition) {
        for (int i = 0; i < 4000 && !condition(); ++i) QTest::qWait(5);
        return condition();
    }
    /// Waits for every probe to end and its result to be delivered.
    void settle() {
        waitFor([&] { return *running == 0; });
        // The running count drops before the probe function returns its result, so a little more
        // time in the event loop is needed for the result to arrive.
        QTest::qWait(20);
    }
    // The spy is connected before the probe starts so that the signal cannot be missed. A failed
    // ASSERT leaves only this helper, not the calling test, so tests that go on to use installed()
    // may need a check of their own.
    void probeAndWait(ToolSettings& settings) {
        QSignalSpy finished(&settings, &ToolSettings::probeFinished);
        settings.probe();
        ASSERT_TRUE(waitFor([&] { return finished.count() > 0; }));
    }
    // Puts the fake program into the only folder on PATH, with its licence beside it, which is
    // what lets the real probe find both. The licence has one fixed name, so a second program in
    // this folder would share it.
    fs::path installFakeStarNet(const std::string& name) {
        const auto program = bin / name;
        fs::copy_file(velnor::test::fakeStarNet(), program, fs::copy_options::overwrite_existing);
        fs::permissions(program, fs::perms::owner_all);
        fs::copy_file(velnor::test::fakeStarNetLicence(), bin / "LICENSE.txt", fs::copy_options::overwrite_existing);
        return program;
    }
    // Counts one start per line of the call log. A missing log means the program has never run,
    // which is what the tests about unaccepted terms rely on.
    int starts() const {
        if (!fs::exists(calls)) return 0;
        const auto text = test::readFile(calls);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    // Opens the store anew, so the value is what was written there and not what the ToolSettings
    // under test remembers.
    static std::optional<std::string> stored(const std::string& key) { return Settings().string(key); }
    nlohmann::json record() const { return nlohmann::json::parse(test::readFile(recordFile)); }

    // Declared first because the paths and environment values below are built from it. Members are
    // destroyed in reverse order, so the folder goes last.
    test::TempDir dir{"velnor-tool-settings"};
    fs::path bin = dir / "bin";
    fs::path calls = dir / "calls.txt";
    fs::path recordFile = dir / "accepted.json";
    // PATH holds nothing but this folder. The script in FeedTransport still runs because it names
    // /bin/sh by its full path.
    test::ScopedEnv path{"PATH", bin.string()};
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    test::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    test::ScopedEnv recordEnv{"VELNOR_ACCEPTED_LICENSES", recordFile.string()};
    test::ScopedEnv callLog{"FAKE_STARNET_CALLS", calls.string()};
    std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
    FakeHost fakeHost;
    // Declared after fakeHost, whose address its callbacks hold, so it is also destroyed before
    // it.
    std::unique_ptr<ToolSettings> tools;
};

}  // namespace

// Follows the stored engine through three choices. StarXTerminator is written at once and brings
// `changed` to 1; StarNet2 is then declined, which leaves both alone; the second try is accepted,
// which stores "starnet2" and brings `changed` to 2.
TEST_F(ToolSettingsTest, AFreeEngineWithUnacceptedTermsIsChosenOnlyAfterAcceptance) {
    installFakeStarNet("starnet2");
    auto& settings = make(ToolSettings::standardProbe());
    probeAndWait(settings);
    ASSERT_TRUE(settings.installed());
    EXPECT_EQ(settings.installed()->starNet2.status.kind, Kind::termsNotAccepted);
    ASSERT_TRUE(settings.installed()->starNet2.license);
    const StarNetLicense license = *settings.installed()->starNet2.license;

    // StarXTerminator never waits for a review.
    settings.choose(StarRemovalEngine::starXTerminator);
    EXPECT_FALSE(settings.review());
    EXPECT_EQ(stored("starRemovalEngine"), "sxt");
    EXPECT_EQ(fakeHost.changed, 1);

    settings.choose(StarRemovalEngine::starNet2);
    ASSERT_TRUE(settings.review());
    EXPECT_EQ(settings.review()->license, license);
    EXPECT_EQ(settings.review()->id(), "starnet2");
    // Empty because this review came from a choice. After a download the field names the tool, and
    // declining then removes it.
    EXPECT_FALSE(settings.review()->downloaded);
    EXPECT_EQ(stored("starRemovalEngine"), "sxt");

    // Connected before the review ends, since it is the ending that starts the probe.
    QSignalSpy declinedProbe(&settings, &ToolSettings::probeFinished);
    settings.finishReview(false);
    EXPECT_FALSE(settings.review());
    EXPECT_EQ(stored("starRemovalEngine"), "sxt");
    EXPECT_EQ(settings.starRemoval(), StarRemovalEngine::starXTerminator);
    EXPECT_EQ(fakeHost.changed, 1);
    EXPECT_FALSE(fs::exists(recordFile));
    // The probe a review's end starts can begin running well after a short wait
    // under load; it must have ended before the probes are counted below.
    ASSERT_TRUE(waitFor([&] { return declinedProbe.count() > 0; }));
    settle();

    settings.choose(StarRemovalEngine::starNet2);
    ASSERT_TRUE(settings.review());
    // Read only after the declined review's probe has finished; otherwise that probe could be
    // counted as one started by the acceptance.
    const int probesBefore = *started;
    QSignalSpy finished(&settings, &ToolSettings::probeFinished);
    settings.finishReview(true);
    EXPECT_FALSE(settings.review());
    // The record maps the tool's name to the checksum of the licence that was shown, and holds
    // nothing for other tools.
    EXPECT_EQ(record(), nlohmann::json({{"starnet2", license.checksum()}}));
    // 64 lower-case hex digits are the length of a SHA-256 written as text.
    EXPECT_EQ(license.checksum().size(), 64u);
    EXPECT_EQ(license.checksum().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(stored("starRemovalEngine"), "starnet2");
    EXPECT_EQ(settings.starRemoval(), StarRemovalEngine::starNet2);
    EXPECT_EQ(fakeHost.changed, 2);
    EXPECT_FALSE(settings.failure());
    // Nothing started the program before the user accepted its terms.
    EXPECT_EQ(starts(), 0);

    // Waits for the accepted terms as well as the signal, because installed() still holds the
    // earlier result until the new probe is delivered.
    ASSERT_TRUE(waitFor([&] {
        return finished.count() > 0 && settings.installed() && settings.installed()->starNet2.termsAccepted;
    }));
    settle();
    // Exactly one more probe: accepting must refresh the result, but not twice.
    EXPECT_EQ(*started, probesBefore + 1);
    EXPECT_EQ(settings.installed()->starNet2.status.kind, Kind::ready);
    EXPECT_TRUE(settings.installed()->starNet2.termsAccepted);
    // With the terms accepted the probe may run the program. How many runs it takes is left open.
    EXPECT_GE(starts(), 1);
    EXPECT_FALSE(settings.starRemovalWarning());
}

// Until a probe has reported, ToolSettings cannot know that terms are waiting. The scripted result
// would say so, but it is never asked for before the choice, so the choice is stored without a
// review.
TEST_F(ToolSettingsTest, BeforeAnyProbeAChoiceIsWrittenAtOnceAndNoReviewEndsNothing) {
    // The values are, in order, the RC-Astro path, its product licences, StarNet2 and DeepSNR.
    auto& settings = make(scripted({std::nullopt, {}, freeTool(StarNetTools::Status::termsNotAccepted("/x/starnet2"),
                                                                 test::starNetTerms(StarNetTool::starNet2)),
                                    {}}));
    // No review is open, so accepting must not write a record, notify the host or start a probe.
    settings.finishReview(true);
    QTest::qWait(20);
    EXPECT_EQ(*started, 0);
    EXPECT_FALSE(fs::exists(recordFile));
    EXPECT_EQ(fakeHost.changed, 0);

    // The plain name without a suffix: a problem such as "not installed" is added only when a
    // probe has found one.
    EXPECT_EQ(settings.choice(StarRemovalEngine::starNet2), "StarNet2");
    EXPECT_FALSE(settings.canSwitchStarRemoval());
    EXPECT_FALSE(settings.starRemovalWarning());
    settings.choose(StarRemovalEngine::starNet2);
    EXPECT_FALSE(settings.review());
    EXPECT_EQ(stored("starRemovalEngine"), "starnet2");
    EXPECT_EQ(settings.starRemoval(), StarRemovalEngine::starNet2);
    EXPECT_EQ(fakeHost.changed, 1);
}

// The download goes through feed, archive, installation and probe before the review opens. By then
// the path is already stored, so declining has to take back both the setting and the files.
TEST_F(ToolSettingsTest, ADownloadedToolWaitsForItsTermsAndDecliningRemovesIt) {
    struct Case {
        const char* name;
        bool removalFails;
    };
    for (const Case& c : {Case{"removed", false}, Case{"removalFails", true}}) {
        SCOPED_TRACE(c.name);
        // Left empty in the first case, so the real removal runs and the folder must be gone
        // afterwards.
        ToolSettings::Remove remove;
        if (c.removalFails)
            remove = [](StarNetTool) {
                // The expected message is built from the error code's text and the path; the words
                // "cannot remove" do not appear in it.
                throw fs::filesystem_error("cannot remove", "/busy/deepsnr", std::make_error_code(std::errc::device_or_resource_busy));
            };
        auto& settings = make(ToolSettings::standardProbe(), remove, std::make_shared<FeedTransport>());
        const fs::path program = StarNetInstaller::standardRoot() / "deepsnr" / "deepsnr";
        settings.download(StarNetTool::deepSNR);
        ASSERT_TRUE(waitFor([&] { return settings.review().has_value(); }));
        EXPECT_EQ(stored("deepSNRToolPath"), program.string());
        EXPECT_EQ(settings.review()->downloaded, StarNetTool::deepSNR);
        EXPECT_EQ(settings.review()->license.text, "DeepSNR terms.\nUse it kindly.\n");
        EXPECT_EQ(settings.installed()->deepSNR.status.kind, Kind::termsNotAccepted);
        EXPECT_EQ(starts(), 0);
        EXPECT_EQ(fakeHost.changed, 0);

        settings.finishReview(false);
        // The stored path is cleared even when the files cannot be removed, so the declined tool
        // is no longer pointed to.
        EXPECT_FALSE(stored("deepSNRToolPath"));
        EXPECT_FALSE(fs::exists(recordFile));
        EXPECT_EQ(fakeHost.changed, 0);
        if (c.removalFails) {
            ASSERT_TRUE(settings.failure());
            EXPECT_EQ(*settings.failure(), "Could not remove DeepSNR: " +
                                               std::make_error_code(std::errc::device_or_resource_busy).message() +
                                               " (/busy/deepsnr)");
            // The failing removal left the installed folder behind, so the test clears it itself.
            fs::remove_all(program.parent_path());
        } else {
            EXPECT_FALSE(settings.failure());
            EXPECT_FALSE(fs::exists(program.parent_path()));
        }
        settle();
        EXPECT_EQ(starts(), 0);
    }
}

// Follows an accepted download up to the offer and its use. The alert is prepared by
// finishReview() but appears only through showInstalledAlert(), and hiding it discards it.
TEST_F(ToolSettingsTest, AcceptingADownloadOffersToTurnItOnForTheOpenImage) {
    fakeHost.image = true;
    auto& settings = make(ToolSettings::standardProbe(), {}, std::make_shared<FeedTransport>());
    settings.download(StarNetTool::deepSNR);
    ASSERT_TRUE(waitFor([&] { return settings.review().has_value(); }));
    const StarNetLicense license = settings.review()->license;
    EXPECT_EQ(starts(), 0);

    QSignalSpy probed(&settings, &ToolSettings::probeFinished);
    settings.finishReview(true);
    EXPECT_EQ(record(), nlohmann::json({{"deepsnr", license.checksum()}}));
    EXPECT_EQ(fakeHost.changed, 1);
    // The alert waits until the sheet has gone.
    EXPECT_FALSE(settings.installedAlert());
    settings.showInstalledAlert();
    // The second value says whether the alert offers to turn the step on; here an image is open
    // and denoising is off.
    EXPECT_EQ(settings.installedAlert(), (InstalledToolAlert{StarNetTool::deepSNR, true}));
    EXPECT_TRUE(settings.showsInstalledAlert());

    settings.turnOn(StarNetTool::deepSNR);
    EXPECT_EQ(fakeHost.draft.denoiseStrength, 0.9);
    EXPECT_EQ(fakeHost.draftWrites, 1);
    // Showing what is already shown keeps the alert; only `false` clears it.
    settings.setShowsInstalledAlert(true);
    EXPECT_TRUE(settings.showsInstalledAlert());
    settings.setShowsInstalledAlert(false);
    EXPECT_FALSE(settings.installedAlert());
    // A second sheet's dismissal shows nothing more.
    settings.showInstalledAlert();
    EXPECT_FALSE(settings.installedAlert());

    ASSERT_TRUE(waitFor([&] { return probed.count() > 0; }));
    EXPECT_EQ(settings.installed()->deepSNR.status.kind, Kind::ready);
    EXPECT_GE(starts(), 1);
}

// The alert appears only if the stored engine belongs to the downloaded tool, and it offers
// turning on only if an image is open and that tool's own step is off. In "denoiseOff" the stars
// are already removed, yet DeepSNR is still offered, because the other step does not count.
TEST_F(ToolSettingsTest, TheInstalledAlertOffersTurningOnOnlyForAnOpenImageWithTheStepOff) {
    struct Case {
        const char* name;
        StarNetTool tool;
        const char* engineKey;
        const char* engine;
        bool image;
        ProcessSettings draft;
        // Empty means no alert at all, which differs from an alert whose second value is false.
        std::optional<InstalledToolAlert> alert;
    };
    ProcessSettings starsOn;
    starsOn.starless = true;
    ProcessSettings denoiseOn;
    denoiseOn.denoiseStrength = 0.5;
    const std::vector<Case> cases = {
        {"noImage", StarNetTool::deepSNR, "denoiseEngine", "deepsnr", false, {}, InstalledToolAlert{StarNetTool::deepSNR, false}},
        {"denoiseAlreadyOn", StarNetTool::deepSNR, "denoiseEngine", "deepsnr", true, denoiseOn,
         InstalledToolAlert{StarNetTool::deepSNR, false}},
        {"denoiseOff", StarNetTool::deepSNR, "denoiseEngine", "deepsnr", true, starsOn,
         InstalledToolAlert{StarNetTool::deepSNR, true}},
        {"otherEngineInUse", StarNetTool::deepSNR, "denoiseEngine", "nxt", true, {}, std::nullopt},
        {"starsOff", StarNetTool::starNet2, "starRemovalEngine", "starnet2", true, denoiseOn,
         InstalledToolAlert{StarNetTool::starNet2, true}},
        {"starsAlreadyOn", StarNetTool::starNet2, "starRemovalEngine", "starnet2", true, starsOn,
         InstalledToolAlert{StarNetTool::starNet2, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings().set(c.engineKey, c.engine);
        fakeHost.image = c.image;
        fakeHost.draft = c.draft;
        auto& settings = make(scripted({}));
        // Opens the review directly, with the tool marked as downloaded in the last field, so no
        // transport is needed to reach this state.
        settings.setReview(ToolSettings::LicenseReview{test::starNetTerms(c.tool), {}, {}, c.tool});
        settings.finishReview(true);
        settings.showInstalledAlert();
        EXPECT_EQ(settings.installedAlert(), c.alert);
        settle();
    }
}

// If the acceptance cannot be written, nothing that depends on it may happen: the engine is not
// stored, the host is not told, and a downloaded tool brings no alert.
TEST_F(ToolSettingsTest, AFailedAcceptanceIsReportedAndTheChoiceWaits) {
    // The record cannot be written: its folder would have to be a file's child.
    test::writeFile(dir / "blocker", "a file");
    // Shadows the fixture's variable for this test and must be set before make() creates the
    // LicenseAcceptances.
    test::ScopedEnv unwritable{"VELNOR_ACCEPTED_LICENSES", (dir / "blocker" / "accepted.json").string()};
    auto& settings = make(scripted({std::nullopt, {}, freeTool(StarNetTools::Status::termsNotAccepted("/x/starnet2"),
                                                                 test::starNetTerms(StarNetTool::starNet2)),
                                    {}}));
    probeAndWait(settings);
    settings.choose(StarRemovalEngine::starNet2);
    ASSERT_TRUE(settings.review());
    settings.finishReview(true);
    EXPECT_FALSE(stored("starRemovalEngine"));
    EXPECT_EQ(fakeHost.changed, 0);
    ASSERT_TRUE(settings.failure());
    // rfind with position 0 matches only at the very start, so this checks the prefix and leaves
    // the system's wording after it open.
    EXPECT_EQ(settings.failure()->rfind("Could not record acceptance: ", 0), 0u) << *settings.failure();
    EXPECT_NE(settings.failure()->find((dir / "blocker").string()), std::string::npos) << *settings.failure();

    // A downloaded tool whose acceptance was not recorded brings no alert.
    Settings().set("starRemovalEngine", "starnet2");
    settings.setReview(ToolSettings::LicenseReview{test::starNetTerms(StarNetTool::starNet2), {}, {}, StarNetTool::starNet2});
    settings.finishReview(true);
    settings.showInstalledAlert();
    EXPECT_FALSE(settings.installedAlert());
    EXPECT_TRUE(settings.failure());
}

// Two probes overlap and finish in reverse order. Call 1 is released first and its result is kept;
// call 0 ends later, and its older result must neither replace the newer one nor send a second
// signal.
TEST_F(ToolSettingsTest, OnlyTheNewestProbeResultIsKept) {
    // Holds probe calls back until the test lets them go. `calls` and `open` are shared between
    // threads and are touched only under the mutex.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int calls = 0;
        std::set<int> open;
    };
    auto gate = std::make_shared<Gate>();
    InstalledTools older;
    older.starNet2 = freeTool(StarNetTools::Status::termsNotAccepted("/x/starnet2"), test::starNetTerms(StarNetTool::starNet2));
    InstalledTools newer;
    newer.starNet2 = freeTool(StarNetTools::Status::ready("/x/starnet2", "2.7"), test::starNetTerms(StarNetTool::starNet2), true);
    // Indexed by call number, so this test may start no more than two probes.
    const std::vector<InstalledTools> results = {older, newer};
    auto& settings = make([gate, results](const PipelineConfiguration&) {
        std::unique_lock lock(gate->mutex);
        const int call = gate->calls++;
        gate->changed.notify_all();
        // Waiting gives up the mutex, which lets the second call enter while the first is held.
        // Because `open` remembers released calls, a release that comes before the wait is not
        // lost.
        gate->changed.wait(lock, [&] { return gate->open.count(call) > 0; });
        return results[static_cast<std::size_t>(call)];
    });
    auto release = [&](int call) {
        std::lock_guard lock(gate->mutex);
        gate->open.insert(call);
        gate->changed.notify_all();
    };
    QSignalSpy finished(&settings, &ToolSettings::probeFinished);
    bool olderWaiterRan = false;
    auto calls = [&] {
        std::lock_guard lock(gate->mutex);
        return gate->calls;
    };
    // One at a time, so the n-th call is the n-th probe.
    settings.probe([&] { olderWaiterRan = true; });
    ASSERT_TRUE(waitFor([&] { return calls() == 1; }));
    // Starts while call 0 is still held, which makes that one the outdated probe.
    settings.probe();
    ASSERT_TRUE(waitFor([&] { return calls() == 2; }));

    release(1);
    ASSERT_TRUE(waitFor([&] { return settings.installed().has_value(); }));
    EXPECT_EQ(settings.installed(), newer);
    // The first probe's callback runs when the newer result arrives, although its own probe is
    // still blocked, so a caller is not left waiting for an outdated one.
    EXPECT_TRUE(olderWaiterRan);
    // Call 0 has to be released too, or it would block for good and settle() would use up its
    // whole time limit.
    release(0);
    settle();
    EXPECT_EQ(settings.installed(), newer);
    EXPECT_EQ(finished.count(), 1);
}

namespace {

// One probe result with a stored engine, and what ToolSettings should then say about it. `engine`
// is the stored name; the two labels are the texts of both choices, whichever is stored.
struct ProblemCase {
    const char* name;
    InstalledTools installed;
    const char* engine;
    // Whether the other engine could be chosen instead. Terms that wait with a licence text count
    // as choosable; without a text they do not.
    bool canSwitch;
    // In this table true only where the chosen engine is not installed and there is nothing to
    // switch to. The warning is then empty, so the two are not shown together.
    bool missing;
    std::optional<std::string> warning;
    std::string sxtLabel;
    std::string starNetLabel;
};

// Leaves DeepSNR at its default, since the table is about star removal only; the DeepSNR test
// fills it in afterwards.
InstalledTools probed(std::optional<std::string> rcAstro, std::vector<StarSeparator::ProductLicense> products,
                      InstalledTools::FreeTool starNet2) {
    InstalledTools tools;
    tools.rcAstroPath = std::move(rcAstro);
    tools.rcAstroLicenses = std::move(products);
    tools.starNet2 = std::move(starNet2);
    return tools;
}

// Must stay above the table: globals in one file are initialised in order, and the table copies
// this string.
const std::string rcAstro = "/opt/rc-astro/rc-astro";

// Two rows are easy to misread. An RC-Astro path with an empty product list counts as usable, so
// its label has no suffix. A ready StarNet2 whose terms are not accepted still cannot run, so
// acceptance is checked apart from the status.
const std::vector<ProblemCase> problemCases = {
    {"rcAstroMissingStarNetNotReady", probed(std::nullopt, {}, freeTool(StarNetTools::Status::notInstalled())), "sxt",
     false, true, std::nullopt, "StarXTerminator, not installed", "StarNet2, not installed"},
    {"starXTerminatorNotLicensed",
     probed(rcAstro, {{"sxt", "StarXTerminator", false, "Not activated"}},
            freeTool(StarNetTools::Status::tooOld("/x/starnet2", "2.4"), test::starNetTerms(StarNetTool::starNet2), true)),
     "sxt", false, false, "StarXTerminator cannot run: not licensed. See Tools.", "StarXTerminator, not licensed",
     "StarNet2, too old"},
    {"noProductsReportedCountsAsUsable", probed(rcAstro, {}, freeTool(StarNetTools::Status::notInstalled())),
     "starnet2", true, false, "StarNet2 cannot run: not installed. See Tools.", "StarXTerminator",
     "StarNet2, not installed"},
    {"starNetReadyAndAcceptedAlone",
     probed(std::nullopt, {},
            freeTool(StarNetTools::Status::ready("/x/starnet2", "2.7"), test::starNetTerms(StarNetTool::starNet2), true)),
     "starnet2", false, false, std::nullopt, "StarXTerminator, not installed", "StarNet2"},
    {"termsWaitingCanBeChosen",
     probed(std::nullopt, {},
            freeTool(StarNetTools::Status::termsNotAccepted("/x/starnet2"), test::starNetTerms(StarNetTool::starNet2))),
     "sxt", true, false, "StarXTerminator cannot run: not installed. See Tools.", "StarXTerminator, not installed",
     "StarNet2, terms not accepted"},
    {"termsWithoutTextCannotBeChosen",
     probed(std::nullopt, {}, freeTool(StarNetTools::Status::termsNotAccepted("/x/starnet2"))), "sxt", false, true,
     std::nullopt, "StarXTerminator, not installed", "StarNet2, terms not accepted"},
    {"readyButTermsNotAccepted",
     probed(std::nullopt, {}, freeTool(StarNetTools::Status::ready("/x/starnet2", "2.7"), test::starNetTerms(StarNetTool::starNet2))),
     "starnet2", false, false, "StarNet2 cannot run: terms not accepted. See Tools.", "StarXTerminator, not installed",
     "StarNet2, terms not accepted"},
};

}  // namespace

TEST_F(ToolSettingsTest, EngineProblemsDecideSwitchingMissingAndWarnings) {
    for (const auto& c : problemCases) {
        SCOPED_TRACE(c.name);
        // Stored before make(), so the new object starts with this engine instead of having to
        // choose it, which could open a review.
        Settings().set("starRemovalEngine", c.engine);
        auto& settings = make(scripted(c.installed));
        probeAndWait(settings);
        EXPECT_EQ(toString(settings.starRemoval()), c.engine);
        EXPECT_EQ(settings.canSwitchStarRemoval(), c.canSwitch);
        EXPECT_EQ(settings.starRemovalMissing(), c.missing);
        EXPECT_EQ(settings.starRemovalWarning(), c.warning);
        EXPECT_EQ(settings.choice(StarRemovalEngine::starXTerminator), c.sxtLabel);
        EXPECT_EQ(settings.choice(StarRemovalEngine::starNet2), c.starNetLabel);
        settle();
    }
}

// With no licence text there is nothing to show in a review, so the choice is stored directly. The
// problem does not vanish: the label and the warning still name the unaccepted terms, and
// switching back stays possible because RC-Astro is present.
TEST_F(ToolSettingsTest, DeepSNRWithoutLicenceTextIsWrittenAtOnceAndStillNamesItsTerms) {
    InstalledTools installed = probed(rcAstro, {}, freeTool(StarNetTools::Status::notInstalled()));
    installed.deepSNR = freeTool(StarNetTools::Status::termsNotAccepted("/x/deepsnr"));
    auto& settings = make(scripted(installed));
    probeAndWait(settings);
    EXPECT_EQ(settings.denoise(), DenoiseEngine::noiseXTerminator);
    settings.choose(DenoiseEngine::deepSNR);
    EXPECT_FALSE(settings.review());
    EXPECT_EQ(stored("denoiseEngine"), "deepsnr");
    EXPECT_EQ(settings.denoise(), DenoiseEngine::deepSNR);
    EXPECT_EQ(fakeHost.changed, 1);
    EXPECT_EQ(settings.choice(DenoiseEngine::deepSNR), "DeepSNR, terms not accepted");
    EXPECT_EQ(settings.denoiseWarning(), "DeepSNR cannot run: terms not accepted. See Tools.");
    EXPECT_TRUE(settings.canSwitchDenoise());
    EXPECT_FALSE(settings.denoiseMissing());
}

// `base` sets the gradient and sharpening values away from the star and denoise steps, so a draft
// rebuilt from defaults would fail the comparison.
TEST_F(ToolSettingsTest, TurningAToolOnChangesOnlyItsStep) {
    struct Case {
        const char* name;
        StarNetTool tool;
        ProcessSettings before;
        ProcessSettings after;
        int writes;
    };
    ProcessSettings base;
    base.removeGradient = true;
    base.sharpenAmount = 0.5;
    // Turning StarNet2 on must also undo the tightening: starDefinition 5 with starless false
    // becomes starless true with the default starDefinition that `starsOn` has.
    ProcessSettings starsTight = base;
    starsTight.starless = false;
    starsTight.starDefinition = 5;
    ProcessSettings starsOn = base;
    starsOn.starless = true;
    ProcessSettings denoised = base;
    denoised.denoiseStrength = 0.9;
    // Denoising already runs at 0.5 here, but turning DeepSNR on still moves it to 0.9 with one
    // write. A step already at its target, as in "starNetAlreadyOn", is not written again.
    ProcessSettings lightDenoise = base;
    lightDenoise.denoiseStrength = 0.5;
    const std::vector<Case> cases = {
        {"starNetOff", StarNetTool::starNet2, starsTight, starsOn, 1},
        {"starNetAlreadyOn", StarNetTool::starNet2, starsOn, starsOn, 0},
        {"deepSNROff", StarNetTool::deepSNR, base, denoised, 1},
        {"deepSNRAtAnotherStrength", StarNetTool::deepSNR, lightDenoise, denoised, 1},
    };
    // One object serves all the cases, because turnOn() takes the draft from the host at the time
    // of the call.
    auto& settings = make(scripted({}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakeHost.draft = c.before;
        fakeHost.draftWrites = 0;
        settings.turnOn(c.tool);
        EXPECT_EQ(fakeHost.draft, c.after);
        EXPECT_EQ(fakeHost.draftWrites, c.writes);
    }
}
