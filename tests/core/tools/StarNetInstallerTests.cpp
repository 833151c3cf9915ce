/*
 * Runs the installer of the StarNet tools on zips built in memory, with a transport that answers
 * from a map, so no network is needed. publish() stores an archive and its feed entry, installer()
 * works on a root inside a temporary folder, and rootListing() shows what is left on disk. An
 * install reads the feed, downloads, checks size and digest, unpacks and looks for the program.
 * The tests make different steps fail and check that the root keeps its earlier state. publish()
 * must come before the install it is meant for, because the transport serves what was stored last.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/tools/ExternalTool.hpp"
#include "core/tools/StarNetInstaller.hpp"
#include "core/tools/StarNetLicense.hpp"
#include "tests/support/TempDir.hpp"

using namespace velnor;
namespace fs = std::filesystem;

namespace {

// One entry of a zip built by the tests.
struct Entry {
    enum class Type { file, folder, link } type = Type::file;
    std::string name;
    std::string content;  // file content or link target
    int mode = 0644;
};

Entry file(std::string name, std::string content, int mode = 0644) { return {Entry::Type::file, std::move(name), std::move(content), mode}; }
// Mode 0755 matters: the installer accepts the program only if it is executable, and file()
// defaults to 0644.
Entry program(std::string name) { return file(std::move(name), "#!/bin/sh\necho fake\n", 0755); }
Entry folder(std::string name) { return {Entry::Type::folder, std::move(name), {}, 0755}; }
Entry linkEntry(std::string name, std::string target) { return {Entry::Type::link, std::move(name), std::move(target), 0777}; }

// Writes the entries in the given order, which the link cases rely on: a link has to come before
// the file that goes through it.
std::string zip(const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    // Limits the whole archive to 1 MiB, ample for the few kilobytes the tests pack.
    std::vector<char> buffer(1 << 20);
    size_t used = 0;
    if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) throw std::runtime_error("zip");
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        // Sets the permission bits alone; the kind of entry is set separately below.
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        if (e.type == Entry::Type::file) {
            archive_entry_set_filetype(entry, AE_IFREG);
            // The header is written before the content, so the size has to be known by then.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        } else if (e.type == Entry::Type::folder) {
            archive_entry_set_filetype(entry, AE_IFDIR);
        } else {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
        }
        if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        if (e.type == Entry::Type::file && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing writes the zip's central directory and brings `used` up to its final value, so the
    // bytes can be copied out only after this.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

// Uses the licence checksum as a digest for any bytes. StandardRootAndDigest compares it with
// StarNetInstaller::sha256, so the two must keep giving the same text.
std::string digestOf(const std::string& bytes) {
    return StarNetLicense{StarNetTool::starNet2, {}, bytes}.checksum();
}

// Serves bodies from memory; an address without a body answers 404.
class MemoryTransport : public ToolDownloadTransport {
public:
    std::map<std::string, std::string> bodies;
    // Addresses in the order they were asked for, by data() and download() alike, including those
    // that end in a 404.
    std::vector<std::string> requests;
    // Runs in the middle of a download, before the file is created; a test uses it to cancel at
    // that point.
    std::function<void()> duringDownload;
    // One entry for each download, which shows whether the installer passed on the size from the
    // feed.
    std::vector<std::optional<std::int64_t>> expectedSizes;

    std::string data(const std::string& url, const CancellationToken& cancellation) override {
        // Comes before the recording, so a request that was already cancelled leaves no trace in
        // the list.
        cancellation.checkCancellation();
        requests.push_back(url);
        auto found = bodies.find(url);
        if (found == bodies.end()) throw ToolDownloadError::badServerResponse(404);
        return found->second;
    }

    void download(const std::string& url, const fs::path& destination, std::optional<std::int64_t> expectedBytes,
                  const Progress& progress, const CancellationToken& cancellation) override {
        requests.push_back(url);
        expectedSizes.push_back(expectedBytes);
        auto found = bodies.find(url);
        if (found == bodies.end()) throw ToolDownloadError::badServerResponse(404);
        // Refuses a body that is too long before a file exists. A body that is too short passes,
        // so the installer's own check has to catch it.
        if (expectedBytes && static_cast<std::int64_t>(found->second.size()) > *expectedBytes)
            throw ToolDownloadError::tooLarge(*expectedBytes);
        if (duringDownload) duringDownload();
        // Follows the hook, so a cancellation made there ends this same download.
        cancellation.checkCancellation();
        // O_EXCL makes the call fail if the destination exists, so the installer has to name a
        // file that is not there yet.
        const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) throw fs::filesystem_error("exists", destination, std::error_code(errno, std::generic_category()));
        const std::string& body = found->second;
        // Two writes give two progress steps. The second takes the rest, so odd sizes work: 7
        // bytes are written as 3 and 4.
        const std::size_t half = body.size() / 2;
        [[maybe_unused]] auto w1 = ::write(fd, body.data(), half);
        if (progress) progress(0.5);
        [[maybe_unused]] auto w2 = ::write(fd, body.data() + half, body.size() - half);
        if (progress) progress(1.0);
        ::close(fd);
    }
};

const std::string archiveURL = "https://downloads.example.org/starnet2.zip";

// Holds the state of one test: the root folder, the feed and the transport. The root is not
// created here, so a test can tell whether the installer touched the disk.
class Installer : public ::testing::Test {
protected:
    // Publishes `bytes` as the tool's archive for `platform`, with the given size and digest.
    void publish(StarNetTool tool, const std::string& bytes, std::string version = "2.7",
                 std::optional<std::int64_t> size = std::nullopt, std::optional<std::string> digest = std::nullopt,
                 std::string platform = std::string(StarNetFeed::platform)) {
        // Depends on the tool but not on the platform, so publishing a tool again replaces its
        // earlier archive.
        const std::string url = "https://downloads.example.org/" + std::string(toString(tool)) + ".zip";
        // Entries add up: publishing a second tool keeps the first, while the same tool and
        // platform is overwritten.
        feed["tools"][std::string(toString(tool))]["latest"][platform] = {
            {"version", version},
            {"packages",
             {{"archive", {{"url", url}, {"sha256", digest.value_or(digestOf(bytes))}, {"size_bytes", size.value_or(bytes.size())}}}}}};
        // The feed is stored as text, so it has to be written out again after each change.
        transport->bodies[std::string(StarNetFeed::url)] = feed.dump();
        transport->bodies[url] = bytes;
    }
    // Builds a new installer on the same root and transport each time, so an earlier install is
    // known to it from what lies on disk.
    StarNetInstaller installer() const { return StarNetInstaller(root, transport); }
    // Everything in the root folder, as relative names.
    std::vector<std::string> rootListing() const {
        std::vector<std::string> names;
        // Iterating over a missing folder would throw; a root that was not created counts as
        // empty.
        if (!fs::exists(root)) return names;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
            names.push_back(fs::relative(it->path(), root).string());
        // Directory order is unspecified, so the names are sorted to make them comparable.
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir dir;
    // Built from dir, so it has to be declared after it.
    fs::path root = dir / "Tools";
    // Shared with the installers, so a test can change the bodies or the hook between two calls.
    std::shared_ptr<MemoryTransport> transport = std::make_shared<MemoryTransport>();
    nlohmann::json feed = {{"tools", nlohmann::json::object()}};
};

}  // namespace

TEST_F(Installer, InstallsTheProgramWithItsLicence) {
    publish(StarNetTool::starNet2, zip({program("starnet2"), file("LICENSE.txt", "terms\n"), folder("models/"),
                                        file("models/m.bin", "weights")}));
    std::vector<double> fractions;
    installer().install(StarNetTool::starNet2, [&](double f) { fractions.push_back(f); });
    const auto inst = installer();
    EXPECT_EQ(inst.program(StarNetTool::starNet2), root / "starnet2" / "starnet2");
    EXPECT_TRUE(ExternalTool::isExecutableFile(inst.program(StarNetTool::starNet2)));
    EXPECT_EQ(test::readFile(root / "starnet2/LICENSE.txt"), "terms\n");
    // These are the transport's two steps, passed through unchanged.
    EXPECT_EQ(fractions, (std::vector<double>{0.5, 1.0}));
    // The exact list also shows that neither the zip nor a working folder stays behind in the
    // root.
    EXPECT_EQ(rootListing(), (std::vector<std::string>{"starnet2", "starnet2/LICENSE.txt", "starnet2/models",
                                                       "starnet2/models/m.bin", "starnet2/starnet2"}));
    EXPECT_EQ(transport->requests.front(), StarNetFeed::url);
}

TEST_F(Installer, FindsTheProgramAtTheTopOrOneFolderDown) {
    struct Case {
        std::vector<Entry> entries;
        bool installs;
        std::string expectedFile;  // a file that shows which folder was installed
    };
    // An outer folder is dropped: StarNet2-2.7/README ends up as starnet2/README. A program two
    // folders down, one without the execute bit or one with another name counts as missing.
    const std::vector<Case> cases = {
        {{folder("StarNet2-2.7/"), program("StarNet2-2.7/starnet2"), file("StarNet2-2.7/README", "r")}, true, "README"},
        {{program("starnet2"), file("top", "t")}, true, "top"},
        {{folder("a/"), folder("a/b/"), program("a/b/starnet2")}, false, ""},
        {{file("starnet2", "not executable", 0644)}, false, ""},
        {{program("starnet2.exe")}, false, ""},
        {{folder("real/"), program("real/starnet2"), linkEntry("alias", "real")}, true, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Clears the previous case, so an earlier install cannot hide a failed one.
        fs::remove_all(root);
        publish(StarNetTool::starNet2, zip(cases[i].entries));
        if (cases[i].installs) {
            installer().install(StarNetTool::starNet2, nullptr);
            EXPECT_TRUE(ExternalTool::isExecutableFile(root / "starnet2/starnet2")) << i;
            // In the last case "alias" leads to the same program as "real"; the installed folder
            // must be the real one and not the link.
            EXPECT_FALSE(fs::is_symlink(root / "starnet2")) << i;
            if (!cases[i].expectedFile.empty()) {
                EXPECT_TRUE(fs::exists(root / "starnet2" / cases[i].expectedFile)) << i;
            }
        } else {
            try {
                installer().install(StarNetTool::starNet2, nullptr);
                ADD_FAILURE() << "case " << i << " installed";
            } catch (const StarNetInstallError& e) {
                EXPECT_EQ(e, StarNetInstallError::programMissing(StarNetTool::starNet2));
                EXPECT_STREQ(e.what(), "The StarNet2 download holds no program. Try again, or install it from "
                                       "www.starnetastro.com.");
            }
            // The archive was downloaded and unpacked by then, so an empty listing shows that both
            // were cleaned up.
            EXPECT_TRUE(rootListing().empty()) << i;
        }
    }
}

TEST_F(Installer, RefusesDamagedDownloadsAndKeepsTheEarlierInstall) {
    const std::string old = zip({program("starnet2"), file("old-only.txt", "old")});
    publish(StarNetTool::starNet2, old);
    installer().install(StarNetTool::starNet2, nullptr);

    const std::string fresh = zip({program("starnet2"), file("new.txt", "new")});
    // Hex digits may come in either case in a feed; this digest is used for the successful update
    // at the end.
    std::string upper = digestOf(fresh);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A field left empty makes publish() fill in the true size or digest of the bytes.
    struct Case {
        std::string bytes;
        std::optional<std::int64_t> size;
        std::optional<std::string> digest;
    };
    // The second case has a correct size and the third a correct digest, so each check is tested
    // on its own. In the last case the transport itself throws tooLarge, which the installer has
    // to report as damaged as well.
    const std::vector<Case> damaged = {
        {fresh.substr(0, fresh.size() - 1), static_cast<std::int64_t>(fresh.size()), digestOf(fresh)},  // one byte short
        {fresh, std::nullopt, digestOf(old)},                                                            // wrong digest
        {fresh, static_cast<std::int64_t>(fresh.size()) + 1, std::nullopt},                              // wrong size
        {fresh, static_cast<std::int64_t>(fresh.size()) - 1, std::nullopt},  // larger than the feed says: stopped early
    };
    for (const auto& c : damaged) {
        publish(StarNetTool::starNet2, c.bytes, "2.8", c.size, c.digest);
        try {
            installer().install(StarNetTool::starNet2, nullptr);
            ADD_FAILURE() << "installed a damaged download";
        } catch (const StarNetInstallError& e) {
            EXPECT_EQ(e.kind(), StarNetInstallError::Kind::damaged);
            EXPECT_STREQ(e.what(), "The StarNet2 download is damaged. Try again.");
        }
        // The old install must come through each failed update complete and without leftovers next
        // to it.
        EXPECT_EQ(rootListing(), (std::vector<std::string>{"starnet2", "starnet2/old-only.txt", "starnet2/starnet2"}));
    }

    // The transport was told the feed's size every time, so it could stop an oversized body at once.
    EXPECT_EQ(transport->expectedSizes.back(), std::optional<std::int64_t>(fresh.size() - 1));
    // An upper-case digest matches; the update replaces the whole folder.
    publish(StarNetTool::starNet2, fresh, "2.8", std::nullopt, upper);
    installer().install(StarNetTool::starNet2, nullptr);
    EXPECT_EQ(rootListing(), (std::vector<std::string>{"starnet2", "starnet2/new.txt", "starnet2/starnet2"}));
}

TEST_F(Installer, RefusesArchivesThatReachOutsideTheUnpackFolder) {
    // Lies beside the root in the same temporary folder, so anything that escapes into it is
    // noticed and still cleaned up with the test.
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    struct Case {
        std::string label;
        std::vector<Entry> entries;
        std::string reason;
    };
    // Each archive also holds a valid program, so the refusal comes from the stray entry alone.
    // "sub/../../x" goes down one level and up two, ending one above the folder; the link d/up
    // starts in d, so "../.." ends there as well. Where a file follows a link, the message names
    // the link, so unpacking stops before the file.
    const std::vector<Case> cases = {
        {"dot-dot", {program("starnet2"), file("../x", "escaped")}, "\"../x\" leads outside the unpack folder"},
        {"nested dot-dot", {program("starnet2"), file("sub/../../x", "escaped")}, "leads outside the unpack folder"},
        {"absolute", {program("starnet2"), file((outside / "abs").string(), "escaped")}, "has an absolute name"},
        {"absolute link then a file through it",
         {program("starnet2"), linkEntry("tmp", outside.string()), file("tmp/pwned", "escaped")},
         "\"tmp\" points outside the unpack folder"},
        {"relative link leaving", {program("starnet2"), linkEntry("up", "../../outside"), file("up/pwned", "escaped")},
         "\"up\" points outside the unpack folder"},
        {"link through a folder", {program("starnet2"), folder("d/"), linkEntry("d/up", "../..")},
         "\"d/up\" points outside the unpack folder"},
    };
    for (const auto& [label, entries, reason] : cases) {
        publish(StarNetTool::starNet2, zip(entries));
        try {
            installer().install(StarNetTool::starNet2, nullptr);
            ADD_FAILURE() << label;
        } catch (const ExternalTool::Failure& e) {
            EXPECT_NE(e.diagnostic().find(reason), std::string::npos) << label << ": " << e.diagnostic();
        }
        EXPECT_TRUE(fs::is_empty(outside)) << label;
        // "../x" could land in the root or beside it, depending on where the unpack folder lies,
        // so both places are checked.
        EXPECT_FALSE(fs::exists(dir / "x")) << label;
        EXPECT_FALSE(fs::exists(root / "x")) << label;
        EXPECT_TRUE(rootListing().empty()) << label;
    }
    // A link that stays inside is kept as a link.
    publish(StarNetTool::starNet2, zip({folder("lib/"), file("lib/libcore.so.1", "code"), linkEntry("lib/libcore.so", "libcore.so.1"),
                                        program("starnet2")}));
    installer().install(StarNetTool::starNet2, nullptr);
    EXPECT_TRUE(fs::is_symlink(root / "starnet2/lib/libcore.so"));
    // Reading through the link shows that its relative target still resolves in the final folder.
    EXPECT_EQ(test::readFile(root / "starnet2/lib/libcore.so"), "code");
}

TEST_F(Installer, FailsWithoutAReleaseBeforeTouchingTheDisk) {
    publish(StarNetTool::deepSNR, zip({program("deepsnr")}), "1.4");
    // The tool is in the feed, but for another platform, which must count as having no release.
    publish(StarNetTool::starNet2, zip({program("starnet2")}), "2.7", std::nullopt, std::nullopt, "some-other-platform");
    try {
        installer().install(StarNetTool::starNet2, nullptr);
        ADD_FAILURE();
    } catch (const StarNetInstallError& e) {
        EXPECT_EQ(e, StarNetInstallError::noRelease(StarNetTool::starNet2, std::string(StarNetFeed::platform)));
        EXPECT_EQ(std::string(e.what()), "www.starnetastro.com has no StarNet2 for this computer (" +
                                             std::string(StarNetFeed::platform) + ").");
    }
    // The feed is consulted first, so a missing release does not even create the root.
    EXPECT_FALSE(fs::exists(root));
    // StarNet2 is left out because its 2.7 is for another platform; just the versions this
    // computer can install are listed.
    EXPECT_EQ(installer().latestVersions(), (std::map<StarNetTool, std::string>{{StarNetTool::deepSNR, "1.4"}}));
}

TEST_F(Installer, TransportFailuresAndCancellationCleanUp) {
    // No feed at all.
    EXPECT_THROW(installer().latestVersions(), ToolDownloadError);
    publish(StarNetTool::starNet2, zip({program("starnet2")}));
    // The archive answers 404.
    transport->bodies.erase("https://downloads.example.org/starnet2.zip");
    try {
        installer().install(StarNetTool::starNet2, nullptr);
        ADD_FAILURE();
    } catch (const ToolDownloadError& e) {
        // A server error reaches the caller as it is, unlike a body that is too large, which is
        // reported as a damaged download.
        EXPECT_EQ(e.kind(), ToolDownloadError::Kind::badServerResponse);
    }
    EXPECT_TRUE(rootListing().empty());
    // Cancelled during the download.
    publish(StarNetTool::starNet2, zip({program("starnet2")}));
    CancellationSource source;
    // Cancels from inside the transport, after the feed was read and before the archive is
    // written.
    transport->duringDownload = [&] { source.cancel(); };
    EXPECT_THROW(installer().install(StarNetTool::starNet2, nullptr, source.token()), CancellationError);
    EXPECT_TRUE(rootListing().empty());
}

TEST_F(Installer, RemovesOnlyWhatIsInstalled) {
    // Removing a tool that is not installed is no error, even while the root does not exist.
    EXPECT_NO_THROW(installer().remove(StarNetTool::deepSNR));
    publish(StarNetTool::deepSNR, zip({program("deepsnr")}));
    publish(StarNetTool::starNet2, zip({program("starnet2")}));
    installer().install(StarNetTool::deepSNR, nullptr);
    installer().install(StarNetTool::starNet2, nullptr);
    installer().remove(StarNetTool::deepSNR);
    // Removing one tool leaves the other's folder complete.
    EXPECT_EQ(rootListing(), (std::vector<std::string>{"starnet2", "starnet2/starnet2"}));
}

TEST(StarNetInstallerPaths, StandardRootAndDigest) {
    test::TempDir dir;
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied at once, because setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    // A failed EXPECT does not leave the test, so the variable is restored below in any case.
    EXPECT_EQ(StarNetInstaller::standardRoot(), dir.path() / "velnor" / "Tools");
    if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");

    // Larger than one 8 MiB chunk.
    std::string big(9 * 1024 * 1024 + 7, 'v');
    // With that chunk size the file takes one full read and a second of 1 MiB and 7 bytes, so a
    // digest of the first chunk alone would differ.
    test::writeFile(dir / "big", big);
    EXPECT_EQ(StarNetInstaller::sha256(dir / "big"), digestOf(big));
    EXPECT_THROW(StarNetInstaller::sha256(dir / "missing"), fs::filesystem_error);
}

TEST_F(Installer, UnpackingStopsAtItsSizeAndEntryLimits) {
    // Three entries of 1000 bytes make 3000 in total, the figure the limits below are set around.
    const std::string kilobyte(1000, 'k');
    test::writeFile(dir / "a.zip", zip({file("a", kilobyte), file("b", kilobyte), file("c", kilobyte)}));
    struct Case {
        StarNetInstaller::UnpackLimits limits;
        std::string reason;  // empty: unpacks
    };
    // Both limits are inclusive: 2999 bytes is one too few and 2 entries one too few, while
    // exactly 3000 bytes and 3 entries pass.
    const std::vector<Case> cases = {
        {{2999, 100}, "The archive unpacks to more than 2999 bytes."},
        {{1'000'000, 2}, "The archive holds more than 2 entries."},
        {{3000, 3}, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case gets its own folder, so it does not meet files from a run that was stopped
        // halfway.
        const fs::path folder = dir / ("unpacked-" + std::to_string(i));
        if (cases[i].reason.empty()) {
            StarNetInstaller::unpack(dir / "a.zip", folder, cases[i].limits);
            // The last entry is complete, so unpacking went through to the end.
            EXPECT_EQ(test::readFile(folder / "c"), kilobyte);
            continue;
        }
        try {
            StarNetInstaller::unpack(dir / "a.zip", folder, cases[i].limits);
            ADD_FAILURE() << i;
        } catch (const ExternalTool::Failure& e) {
            EXPECT_EQ(e.diagnostic(), cases[i].reason) << i;
        }
    }
}
