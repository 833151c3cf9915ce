/*
 * Covers how a licence text is found for an external program and how its acceptance is remembered.
 * StarNetLicense::find goes from a program path to a text, checksum() turns that text into a hex
 * digest, and LicenseAcceptances stores the digest under the tool's name in a JSON file that
 * isAccepted compares against later. The digest ties an acceptance to one exact text, so a changed
 * text counts as not accepted. Tests that touch the disk use temporary folders, and the record's
 * standard place is steered through environment variables.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/tools/LicenseAcceptances.hpp"
#include "core/tools/StarNetLicense.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

using namespace velnor;
namespace fs = std::filesystem;

namespace {

using test::ScopedEnv;

// Makes the parent folders first, so a test can name a nested path such as real/starnet2 inside an
// empty temporary folder. The owner gets all permissions, which makes the script count as an
// executable.
fs::path makeProgram(const fs::path& path) {
    fs::create_directories(path.parent_path());
    test::writeFile(path, "#!/bin/sh\nexit 0\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// The digest depends on the text alone, so the fixed path does not have to exist.
StarNetLicense license(StarNetTool tool, std::string text) { return StarNetLicense{tool, "/x/LICENSE.txt", std::move(text)}; }

}  // namespace

TEST(StarNetLicense, ChecksumIsLowerCaseSHA256OfTheText) {
    EXPECT_EQ(license(StarNetTool::starNet2, "").checksum(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A lone newline has another digest than the empty text, so the text is hashed as it stands,
    // without trimming.
    EXPECT_EQ(license(StarNetTool::starNet2, "\n").checksum(),
              "01ba4719c80b6fe911b091a7c05124b64eeece964e09c058ef8f9805daca546b");
    EXPECT_EQ(license(StarNetTool::deepSNR, "abc").checksum(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(StarNetLicense, FindsTheTextBesideTheRealProgramThroughALink) {
    test::TempDir dir;
    const fs::path real = makeProgram(dir / "real/starnet2");
    test::writeFile(dir / "real/LICENSE.txt", "real terms\n");
    fs::create_directories(dir / "bin");
    // A decoy: a search in the link's own folder would return these terms instead of the ones that
    // came with the program.
    test::writeFile(dir / "bin/LICENSE.txt", "terms beside the link\n");
    fs::create_symlink(real, dir / "bin/starnet2");
    const auto found = StarNetLicense::find(StarNetTool::starNet2, dir / "bin/starnet2");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->text, "real terms\n");
    // The expected path is resolved as well, because the temporary folder may itself be reached
    // through a link.
    EXPECT_EQ(found->file, fs::canonical(dir / "real") / "LICENSE.txt");
    EXPECT_EQ(found->tool, StarNetTool::starNet2);
}

// The text beside the program is tried first, then share/doc/<tool>/LICENSE.txt next to the bin
// folder. An unusable first text must not end the search.
TEST(StarNetLicense, SkipsEmptyAndInvalidTextsForThePrefixLayout) {
    struct Case {
        std::string beside;  // empty: no file
        // Tells an empty file from a missing one, since `beside` is empty in both cases: the first
        // row writes a file of zero bytes, the last row writes none.
        bool besideExists;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"", true, "shared terms"},                 // empty file beside the program
        {"\xff\xfe bad", true, "shared terms"},      // not UTF-8
        {"\xc0\xaf", true, "shared terms"},          // overlong form
        {"\n", true, "\n"},                          // whitespace counts as content
        {"", false, "shared terms"},                 // missing
    };
    for (const auto& c : cases) {
        // A new folder for each row, so that a text written for one row cannot be found by the
        // next.
        test::TempDir dir;
        const fs::path program = makeProgram(dir / "prefix/bin/deepsnr");
        if (c.besideExists) test::writeFile(dir / "prefix/bin/LICENSE.txt", c.beside);
        fs::create_directories(dir / "prefix/share/doc/deepsnr");
        test::writeFile(dir / "prefix/share/doc/deepsnr/LICENSE.txt", "shared terms");
        const auto found = StarNetLicense::find(StarNetTool::deepSNR, program);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->text, *c.expected);
    }
    test::TempDir dir;
    const fs::path program = makeProgram(dir / "bin/deepsnr");
    fs::create_directories(dir / "share/doc/starnet2");
    // The shared folder is named after the tool, so terms stored for starnet2 must not be shown
    // for deepsnr.
    test::writeFile(dir / "share/doc/starnet2/LICENSE.txt", "another tool's terms");
    EXPECT_FALSE(StarNetLicense::find(StarNetTool::deepSNR, program));
    // A program path that does not exist gives an empty result, not an exception.
    EXPECT_FALSE(StarNetLicense::find(StarNetTool::deepSNR, dir / "missing/deepsnr"));
}

TEST(LicenseAcceptances, AcceptsTextsToolByToolInSortedPrettyJSON) {
    test::TempDir dir;
    // Neither a nor b exists yet. Asking about a licence must cope with the missing file, and
    // accept must create both folders.
    const LicenseAcceptances record(dir / "a/b/accepted.json");
    const auto starnet = license(StarNetTool::starNet2, "terms one");
    const auto deepsnr = license(StarNetTool::deepSNR, "terms two");
    EXPECT_FALSE(record.isAccepted(starnet));
    EXPECT_FALSE(record.isAccepted(deepsnr));

    record.accept(starnet);
    EXPECT_TRUE(record.isAccepted(starnet));
    EXPECT_FALSE(record.isAccepted(deepsnr));
    record.accept(deepsnr);
    // The second acceptance has to merge with what is stored; writing just its own entry would
    // drop starnet2.
    EXPECT_TRUE(record.isAccepted(starnet));
    EXPECT_TRUE(record.isAccepted(deepsnr));

    const std::string text = test::readFile(record.file);
    // Keys are sorted by name, so deepsnr comes first although starnet2 was accepted first. The
    // newline checked next shows that the JSON is not written on a single line.
    EXPECT_LT(text.find("\"deepsnr\""), text.find("\"starnet2\""));
    EXPECT_NE(text.find('\n'), std::string::npos);
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json.at("starnet2"), starnet.checksum());

    // A changed text is not accepted until accepted again, which replaces the checksum.
    const auto changed = license(StarNetTool::starNet2, "terms one, revised");
    EXPECT_FALSE(record.isAccepted(changed));
    record.accept(changed);
    EXPECT_TRUE(record.isAccepted(changed));
    // One checksum is kept per tool, so going back to the earlier text would need another
    // acceptance.
    EXPECT_FALSE(record.isAccepted(starnet));
}

TEST(LicenseAcceptances, MalformedRecordsReadAsEmptyAndOtherMembersAreKept) {
    test::TempDir dir;
    const LicenseAcceptances record(dir / "accepted.json");
    const auto starnet = license(StarNetTool::starNet2, "terms");
    // The same hex digits in upper case, to show that the comparison is exact.
    std::string upper = starnet.checksum();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // In order: a checksum in the wrong case, a good checksum beside a member that is a number, a
    // list in place of an object, and JSON that is cut off. The second row shows that one bad
    // member spoils the whole record.
    const std::vector<std::string> unaccepted = {
        "{\"starnet2\": \"" + upper + "\"}",
        "{\"starnet2\": \"" + starnet.checksum() + "\", \"deepsnr\": 5}",
        "[\"" + starnet.checksum() + "\"]",
        "{\"starnet2\": \"" + starnet.checksum(),
    };
    for (const auto& text : unaccepted) {
        test::writeFile(record.file, text);
        EXPECT_FALSE(record.isAccepted(starnet)) << text;
    }
    // A record with a number is replaced as a whole.
    test::writeFile(record.file, "{\"deepsnr\": 5, \"other\": \"x\"}");
    // accept starts from the same empty reading, so "other" is dropped too, although its own value
    // is a string.
    record.accept(starnet);
    EXPECT_EQ(nlohmann::json::parse(test::readFile(record.file)),
              nlohmann::json({{"starnet2", starnet.checksum()}}));
    // Members of other names are carried along.
    test::writeFile(record.file, "{\"zeta\": \"kept\"}");
    record.accept(starnet);
    EXPECT_EQ(nlohmann::json::parse(test::readFile(record.file)),
              nlohmann::json({{"starnet2", starnet.checksum()}, {"zeta", "kept"}}));
}

TEST(LicenseAcceptances, StandardRecordFollowsTheEnvironment) {
    test::TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", dir.path().string());
    {
        // An empty value counts like an unset one, so the record falls back to the data folder.
        ScopedEnv variable("VELNOR_ACCEPTED_LICENSES", std::string());
        EXPECT_EQ(LicenseAcceptances::standard().file, dir.path() / "velnor" / "accepted-licenses.json");
    }
    {
        ScopedEnv variable("VELNOR_ACCEPTED_LICENSES", std::nullopt);
        EXPECT_EQ(LicenseAcceptances::standard().file, dir.path() / "velnor" / "accepted-licenses.json");
    }
    ScopedEnv variable("VELNOR_ACCEPTED_LICENSES", (dir / "mine.json").string());
    EXPECT_EQ(LicenseAcceptances::standard().file, dir / "mine.json");
    LicenseAcceptances::standard().accept(license(StarNetTool::deepSNR, "t"));
    EXPECT_TRUE(fs::exists(dir / "mine.json"));
    // With an explicit record file, not even the default folder may be created.
    EXPECT_FALSE(fs::exists(dir.path() / "velnor"));
}

// accept has to read the stored entries, add its own and write them back. If two calls could
// interleave, the later write would lose the other's entry; repeated rounds give such an overlap
// many chances to show.
TEST(LicenseAcceptances, ConcurrentAcceptancesLoseNothing) {
    test::TempDir dir;
    const LicenseAcceptances record(dir / "accepted.json");
    const auto starnet = license(StarNetTool::starNet2, "one");
    const auto deepsnr = license(StarNetTool::deepSNR, "two");
    for (int round = 0; round < 40; ++round) {
        // Each round starts without a record, so an entry left by the round before cannot hide a
        // lost one.
        fs::remove(record.file);
        std::thread a([&] { record.accept(starnet); });
        std::thread b([&] { record.accept(deepsnr); });
        a.join();
        b.join();
        ASSERT_TRUE(record.isAccepted(starnet)) << round;
        ASSERT_TRUE(record.isAccepted(deepsnr)) << round;
    }
}

TEST(LicenseAcceptances, FailedAcceptanceIsReportedAndLeavesTheRecord) {
    test::TempDir dir;
    // A plain file in the place of a folder makes the folder impossible to create, even for root.
    test::writeFile(dir / "blocker", "a file where the folder should be");
    const LicenseAcceptances blocked(dir / "blocker/accepted.json");
    EXPECT_THROW(blocked.accept(license(StarNetTool::starNet2, "t")), fs::filesystem_error);

    const LicenseAcceptances record(dir / "ro/accepted.json");
    record.accept(license(StarNetTool::starNet2, "t"));
    const std::string before = test::readFile(record.file);
    if (::geteuid() != 0) {  // root ignores folder permissions
        // Without write permission the folder takes no new entries, while the record in it can
        // still be read.
        fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_THROW(record.accept(license(StarNetTool::deepSNR, "u")), fs::filesystem_error);
        // Write access comes back at once, because the contents of a read-only folder could not be
        // removed when the test ends.
        fs::permissions(dir / "ro", fs::perms::owner_all);
        EXPECT_EQ(test::readFile(record.file), before);
    }
}
