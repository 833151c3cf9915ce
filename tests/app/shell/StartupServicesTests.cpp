/*
 * Exercises crash reports, the launch ping and the update check without touching the network or
 * the user's settings. Each service is switched on by entries of a JSON info object, so tables of
 * missing, empty and wrongly typed entries check that it otherwise stays off. RecordingTransport
 * and StubFeed take the place of the network: one keeps the requests it is given, the other
 * answers with a fixed text and counts its calls. Settings live in temporary folders, and the
 * crash itself happens in a forked child.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell/CrashReports.hpp"
#include "app/shell/LaunchStats.hpp"
#include "app/shell/UpdateChecker.hpp"
#include "app/shell/UpdateFeed.hpp"
#include "core/util/Settings.hpp"
#include "core/util/Uuid.hpp"
#include "tests/support/Sanitizers.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using velnor::Settings;
using velnor::app::LaunchRequest;
using velnor::app::LaunchStats;
namespace CrashReports = velnor::app::CrashReports;
namespace UpdateFeed = velnor::app::UpdateFeed;

namespace {

/// Collects the requests a ping sends, from whichever thread sends them.
struct RecordingTransport {
    // Guards the requests, which may be added on another thread than the one that reads them.
    std::mutex mutex;
    std::vector<LaunchRequest> requests;
    // Fulfilled by the first request, so a test can wait for a ping instead of sleeping.
    std::promise<void> sent;

    // The returned function keeps a pointer to this recorder, so the recorder must outlive every
    // ping that may still call it.
    velnor::app::LaunchTransport transport() {
        return [this](const LaunchRequest& request) {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            // A promise can be fulfilled only once and a second set_value() would throw. Further
            // requests are still stored, so a test that expects one sees the surplus in the count.
            if (requests.size() == 1) sent.set_value();
        };
    }
};

}  // namespace

// Only an object holding a non-empty string counts. A plain string in place of the object, or a
// number or array in place of the key, must give false and not an exception.
TEST(CrashReports, IsConfiguredOnlyWithANonEmptyStringApiKey) {
    const struct {
        json info;
        bool configured;
    } cases[] = {
        {json(), false},
        {json::object(), false},
        {json{{"CFBundleName", "Velnor"}}, false},
        {json{{"VelnorCrashReporting", "k"}}, false},
        {json{{"VelnorCrashReporting", json::object()}}, false},
        {json{{"VelnorCrashReporting", {{"apiKey", ""}}}}, false},
        {json{{"VelnorCrashReporting", {{"apiKey", 42}}}}, false},
        {json{{"VelnorCrashReporting", {{"apiKey", json::array({"k"})}}}}, false},
        {json{{"VelnorCrashReporting", {{"apiKey", "k"}}}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(CrashReports::isConfigured(c.info), c.configured) << c.info.dump();
}

// The child process crashes on purpose; the test process only watches it.
TEST(CrashReports, ACrashingChildLeavesAReportInAPrivateFolder) {
    if (velnor::test::addressSanitizer) GTEST_SKIP() << "AddressSanitizer takes fatal signals over and ends the process itself";
    velnor::test::TempDir state;
    // Forks a child that starts crash reporting with the given info and raises SIGSEGV, then
    // returns the raw wait status for the WIF macros. The state folder is set inside the child, so
    // the test process keeps its own environment. The child's _exit(0) is reached only if the
    // signal did not end it; WIFSIGNALED is then false and the test fails, without the child
    // running on into the remaining tests.
    const auto crashInChild = [&](const json& info) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
            CrashReports::start(info);
            ::raise(SIGSEGV);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return status;
    };

    // Not configured: the signal ends the child and nothing is written.
    int status = crashInChild(json{{"CFBundleShortVersionString", "1.2"}});
    // WTERMSIG has a meaning only when WIFSIGNALED holds, hence the ASSERT before it.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_FALSE(fs::exists(state.path() / "velnor"));

    // This child has to come second: both share the state folder, and the velnor folder it creates
    // would break the check above.
    status = crashInChild(json{{"VelnorCrashReporting", {{"apiKey", "k"}}},
                               {"CFBundleShortVersionString", "1.2"},
                               {"CFBundleVersion", "7"}});
    ASSERT_TRUE(WIFSIGNALED(status)) << "the handler must let the signal end the process";
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const fs::path folder = state.path() / "velnor" / "crashes";
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions, here full access
    // for the owner and none for others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(folder)) reports.push_back(entry.path());
    ASSERT_EQ(reports.size(), 1u);
    const std::string text = velnor::test::readFile(reports[0]);
    EXPECT_NE(text.find("signal: 11 (SIGSEGV)"), std::string::npos) << text;
    EXPECT_NE(text.find("version: 1.2 (7)"), std::string::npos) << text;
    EXPECT_NE(text.find("backtrace:\n"), std::string::npos) << text;
    // The heading with its line break is 11 characters long, so this asks for at least two more
    // after it. With the heading at 100 it ends at 111, and the size must be above 112.
    EXPECT_GT(text.size(), text.find("backtrace:\n") + 12) << "the backtrace has frames";
}

// Goes through absent, empty and wrongly typed entries, then addresses of another scheme, of none,
// and https without a host. Each must yield no address, no request and no stored identifier.
TEST(LaunchStats, NoPingWithoutAnHttpsAddress) {
    const json cases[] = {
        json(),
        json::object(),
        json{{"CFBundleName", "Velnor"}},
        json{{"VelnorStatsURL", ""}},
        json{{"VelnorStatsURL", 12}},
        json{{"VelnorStatsURL", {{"url", "https://stats.example.org/ping"}}}},
        json{{"VelnorStatsURL", "http://stats.example.org/ping"}},
        json{{"VelnorStatsURL", "stats.example.org/ping"}},
        json{{"VelnorStatsURL", "https://"}},
        json{{"VelnorStatsURL", "file:///etc/passwd"}},
    };
    velnor::test::TempDir dir;
    for (const json& info : cases) {
        EXPECT_FALSE(LaunchStats::url(info)) << info.dump();
        const Settings defaults = Settings::atPath(dir / "app.json");
        RecordingTransport recorder;
        LaunchStats::start(info, defaults, recorder.transport());
        EXPECT_TRUE(recorder.requests.empty()) << info.dump();
        // A launch that sends nothing must not leave an install identifier in the settings either.
        EXPECT_FALSE(defaults.string("statsInstallID")) << info.dump();
    }
}

// Runs two launches on one settings file. The first has to create and store the identifier, the
// second has to find it there and send it again.
TEST(LaunchStats, OnePostWithTheFiveStringMembersAndAStableInstallID) {
    velnor::test::TempDir dir;
    const json info{{"VelnorStatsURL", "https://stats.example.org/ping"},
                    {"CFBundleName", "Velnor"},
                    {"CFBundleShortVersionString", "1.2"},
                    {"CFBundleVersion", "34"}};
    std::string firstID;
    for (int launch = 0; launch < 2; ++launch) {
        // Each launch needs its own recorder, because a promise can be fulfilled, and its future
        // fetched, only once.
        RecordingTransport recorder;
        LaunchStats::start(info, Settings::atPath(dir / "app.json"), recorder.transport());
        // The wait is bounded, so a ping that is never sent fails the test after 20 seconds and
        // doesn't block it.
        ASSERT_EQ(recorder.sent.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // The promise is fulfilled while the transport still holds the mutex; taking it here waits
        // until that call has let go.
        std::lock_guard lock(recorder.mutex);
        ASSERT_EQ(recorder.requests.size(), 1u);
        const LaunchRequest& request = recorder.requests[0];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.url, "https://stats.example.org/ping");
        EXPECT_EQ(request.timeout, std::chrono::seconds(60));
        EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{
                                       {"Content-Type", "application/json"}, {"Accept", "application/json"}}));
        // None of the values sent here contains a space, so a space or line break could only come
        // from indented output.
        EXPECT_EQ(request.body.find_first_of(" \n"), std::string::npos) << "compact: " << request.body;
        const json body = json::parse(request.body);
        ASSERT_TRUE(body.is_object());
        // Five members in total, together with the five names looked up below, rule out any extra
        // one.
        EXPECT_EQ(body.size(), 5u) << request.body;
        for (const char* key : {"app", "version", "uuid", "macos", "event"}) {
            ASSERT_TRUE(body.contains(key)) << key;
            EXPECT_TRUE(body[key].is_string()) << key;
        }
        EXPECT_EQ(body["app"], "Velnor");
        // The short version and the build number joined by a hyphen.
        EXPECT_EQ(body["version"], "1.2-34");
        EXPECT_EQ(body["event"], "launched");
        // Compared with the function's own answer, as the value depends on the machine; its form
        // is checked in the next test.
        EXPECT_EQ(body["macos"], LaunchStats::macOSVersion());
        const std::string uuid = body["uuid"];
        EXPECT_TRUE(velnor::Uuid::isUpperCaseText(uuid)) << uuid;
        // What was sent must also be what was stored, or the next launch would count as a new
        // installation.
        EXPECT_EQ(Settings::atPath(dir / "app.json").string("statsInstallID"), uuid);
        if (launch == 0) firstID = uuid;
        else EXPECT_EQ(uuid, firstID) << "every later launch sends the same identifier";
    }
}

// Checks the values alone: body() is called directly and no transport is involved.
TEST(LaunchStats, VersionAndKernelReleaseMembers) {
    velnor::test::TempDir dir;
    // An entry that is missing or not a string counts as empty, while the hyphen stays. The number
    // 1.2 with the build "9" therefore gives "-9", and no entries at all give "-".
    const struct {
        json info;
        std::string version;
        std::string app;
    } cases[] = {
        {json::object(), "-", ""},
        {json{{"CFBundleShortVersionString", "1.2"}}, "1.2-", ""},
        {json{{"CFBundleVersion", "9"}, {"CFBundleName", 3}}, "-9", ""},
        {json{{"CFBundleShortVersionString", 1.2}, {"CFBundleVersion", "9"}, {"CFBundleName", "V"}}, "-9", "V"},
    };
    for (const auto& c : cases) {
        LaunchStats stats("https://stats.example.org/", c.info, Settings::atPath(dir / "app.json"));
        const auto body = stats.body();
        EXPECT_EQ(body.at("version"), c.version) << c.info.dump();
        EXPECT_EQ(body.at("app"), c.app) << c.info.dump();
    }

    // The leading dotted numbers are kept and filled up with zeros to three parts: "5.15" becomes
    // "5.15.0", "6.8.12+deb13-amd64" stops at the plus sign, and text without a leading number
    // gives "0.0.0".
    const std::pair<std::string, std::string> releases[] = {
        {"6.1.0-18-amd64", "6.1.0"}, {"6.8.12+deb13-amd64", "6.8.12"}, {"5.15", "5.15.0"},
        {"6", "6.0.0"},              {"", "0.0.0"},                     {"abc", "0.0.0"},
    };
    for (const auto& [release, version] : releases) EXPECT_EQ(LaunchStats::versionOfRelease(release), version) << release;
    const std::string own = LaunchStats::macOSVersion();
    // The running kernel's release isn't known here, so only the form is checked: two dots, hence
    // three parts.
    EXPECT_EQ(std::count(own.begin(), own.end(), '.'), 2) << own;
}

// Both halves are required: a valid feed without an identifier is refused just as an identifier
// without a usable feed is.
TEST(UpdateFeed, ConfiguredOnlyWithAnIdentifierAndANonEmptyFeedEntry) {
    const json feed{{"VelnorUpdateFeedURL", "https://example.org/velnor/feed.json"}};
    const struct {
        std::string identifier;
        json info;
        bool configured;
    } cases[] = {
        {"", feed, false},
        {"se.brimholt.velnor", json(), false},
        {"se.brimholt.velnor", json::object(), false},
        {"se.brimholt.velnor", json{{"VelnorUpdateFeedURL", ""}}, false},
        {"se.brimholt.velnor", json{{"VelnorUpdateFeedURL", 1}}, false},
        {"se.brimholt.velnor", feed, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateFeed::isConfigured(c.identifier, c.info), c.configured) << c.identifier << " " << c.info.dump();
    // This repository's builds name no feed unless configured to.
    EXPECT_EQ(UpdateFeed::isConfigured(), !UpdateFeed::address(velnor::app::BuildInfo::info()).empty());
}

TEST(UpdateFeed, ReadsTheFeedAndComparesVersionsNumerically) {
    // The version stays text; read as a number, 2.10 would turn into 2.1.
    const auto release = UpdateFeed::parse(R"({"version": "2.10", "page": "https://example.org/v/2.10"})");
    EXPECT_EQ(release.version, "2.10");
    EXPECT_EQ(release.page, "https://example.org/v/2.10");
    // A page that isn't https is dropped, but the release itself is still accepted.
    EXPECT_EQ(UpdateFeed::parse(R"({"version": "1.0.1", "page": "http://example.org/"})").page, "")
        << "only an https page is linked";
    // Covers text that isn't JSON, the wrong JSON shape, a version that isn't a string, and dotted
    // versions with a non-numeric or empty part. The JSON library's own exceptions don't derive
    // from std::runtime_error, so parse() must not let them through.
    for (const char* bad : {"", "[]", "{}", R"({"version": 2})", R"({"version": "2.x"})", R"({"version": "2..1"})"})
        EXPECT_THROW(UpdateFeed::parse(bad), std::runtime_error) << bad;

    // Parts are compared as numbers, so 2.10 is newer than 2.9 although it sorts lower as text.
    // Missing parts count as zero, which makes 1.0 and 1.0.0 equal. An unreadable version is never
    // newer, yet a readable one is newer than an empty one.
    const struct {
        const char* a;
        const char* b;
        bool newer;
    } cases[] = {
        {"2.10", "2.9", true}, {"2.9", "2.10", false}, {"1.0", "1.0.0", false}, {"1.0.1", "1.0", true},
        {"0.1.0", "0.1.0", false}, {"x", "1.0", false}, {"1.0", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateFeed::isNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

namespace {

/// Serves one feed text; a download is a fault.
class StubFeed final : public velnor::ToolDownloadTransport {
public:
    explicit StubFeed(std::string text) : text_(std::move(text)) {}
    std::string data(const std::string& url, const velnor::CancellationToken&) override {
        ++fetches;
        lastURL = url;
        return text_;
    }
    void download(const std::string&, const fs::path&, std::optional<std::int64_t>, const Progress&,
                  const velnor::CancellationToken&) override {
        // Counted before the throw, so a test notices the attempt even if the caller swallows the
        // exception.
        ++downloads;
        throw std::runtime_error("nothing is downloaded");
    }
    // The counters are atomic because a check may fetch on another thread while the test reads
    // them.
    std::atomic<int> fetches{0};
    std::atomic<int> downloads{0};
    // Not atomic like the counters; it is read only after the checked signal has reported the end
    // of the check.
    std::string lastURL;

private:
    std::string text_;
};

}  // namespace

// The feed would offer 9.0 against 0.1.0, so silence here can only come from the missing feed
// address.
TEST(UpdateChecker, WithoutAFeedItCannotCheck) {
    velnor::test::TempDir dir;
    auto feed = std::make_shared<StubFeed>(R"({"version": "9.0"})");
    int announced = 0;
    velnor::app::UpdateChecker checker({json{{"CFBundleShortVersionString", "0.1.0"}},
                                        Settings::atPath(dir / "app.json"), feed,
                                        [&](const velnor::app::UpdateOutcome&) { ++announced; }});
    EXPECT_FALSE(checker.canCheckForUpdates());
    checker.checkForUpdates();
    checker.checkAtLaunch();
    // Runs the event loop briefly, so a check that had been queued would get its chance to fetch
    // or announce.
    QTest::qWait(50);
    EXPECT_EQ(feed->fetches, 0);
    EXPECT_EQ(announced, 0);
}

// Covers a check asked for by the user, then the quieter one at launch. 0.10.0 also has to win
// over 0.1.0 by number.
TEST(UpdateChecker, ANewerVersionIsAnnouncedWithItsPageAndNothingIsWritten) {
    velnor::test::TempDir dir;
    const json info{{"CFBundleShortVersionString", "0.1.0"},
                    {"VelnorUpdateFeedURL", "https://example.org/velnor/feed.json"}};
    auto feed = std::make_shared<StubFeed>(R"({"version": "0.10.0", "page": "https://example.org/velnor/0.10.0"})");
    std::vector<velnor::app::UpdateOutcome> announced;
    velnor::app::UpdateChecker checker({info, Settings::atPath(dir / "app.json"), feed,
                                        [&](const velnor::app::UpdateOutcome& o) { announced.push_back(o); }});
    ASSERT_TRUE(checker.canCheckForUpdates());
    // Both spies are attached before the check starts, so no signal is missed.
    QSignalSpy checked(&checker, &velnor::app::UpdateChecker::checked);
    QSignalSpy canCheck(&checker, &velnor::app::Updater::canCheckForUpdatesChanged);
    checker.checkForUpdates();
    EXPECT_FALSE(checker.canCheckForUpdates()) << "one check at a time";
    // The wait runs the event loop, through which the result can get back to this thread.
    ASSERT_TRUE(checked.wait(10000));
    EXPECT_TRUE(checker.canCheckForUpdates());
    // One change when the check begins and one when it ends.
    EXPECT_EQ(canCheck.count(), 2);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].kind, velnor::app::UpdateOutcome::Kind::newer);
    EXPECT_EQ(announced[0].page, "https://example.org/velnor/0.10.0");
    EXPECT_EQ(announced[0].message(), "Velnor 0.10.0 is available. You have 0.1.0.");
    EXPECT_EQ(feed->lastURL, "https://example.org/velnor/feed.json");
    EXPECT_EQ(feed->downloads, 0);
    // Even the settings file named above must not have been created.
    EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing is written";

    // At launch only a newer version speaks, and only while checks are automatic.
    auto same = std::make_shared<StubFeed>(R"({"version": "0.1.0"})");
    // Emptied because the second checker reports into the same list.
    announced.clear();
    velnor::app::UpdateChecker quiet({info, Settings::atPath(dir / "app.json"), same,
                                      [&](const velnor::app::UpdateOutcome& o) { announced.push_back(o); }});
    QSignalSpy quietChecked(&quiet, &velnor::app::UpdateChecker::checked);
    // Nothing has been stored in this folder, so the check runs only because automatic checks are
    // on by default.
    quiet.checkAtLaunch();
    ASSERT_TRUE(quietChecked.wait(10000));
    EXPECT_TRUE(announced.empty());
    quiet.setAutomaticallyChecksForUpdates(false);
    EXPECT_FALSE(quiet.automaticallyChecksForUpdates());
    EXPECT_FALSE(quiet.automaticallyDownloadsUpdates());
    quiet.checkAtLaunch();
    QTest::qWait(50);
    // Still the one fetch from before: with automatic checks off, the second launch check did not
    // ask the feed.
    EXPECT_EQ(same->fetches, 1);
}

// Feeds texts straight into the decision, with 0.1.0 installed and no transport. The feed's "0.1"
// equals that version, and the message then names the installed one. An unreadable feed becomes a
// failed outcome with a message, not an exception.
TEST(UpdateChecker, OutcomesOfFeedTexts) {
    using Kind = velnor::app::UpdateOutcome::Kind;
    const struct {
        const char* feed;
        Kind kind;
        const char* message;
    } cases[] = {
        {R"({"version": "0.2"})", Kind::newer, "Velnor 0.2 is available. You have 0.1.0."},
        {R"({"version": "0.1"})", Kind::upToDate, "Velnor 0.1.0 is the newest version."},
        {"<html>", Kind::failed, "The update check failed: The update feed could not be read."},
    };
    for (const auto& c : cases) {
        const auto outcome = velnor::app::UpdateChecker::outcome("0.1.0", c.feed);
        EXPECT_EQ(outcome.kind, c.kind) << c.feed;
        EXPECT_EQ(outcome.message(), c.message) << c.feed;
    }
}
