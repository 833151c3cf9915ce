/*
 * Checks how MosaicSession turns a telescope session folder into panels with their light frames.
 * The helpers write a shotsInfo.json and panel folders into a temporary directory, and read is
 * then run on it. Its outcomes are kept apart: nothing for a folder that is no mosaic, a
 * JSONCodingError for an info file of the wrong shape, a MosaicError for a panel that cannot be
 * used, and otherwise a session with its panels in id order. The lights function, which picks the
 * frames of one folder, is also tested alone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/project/MosaicLayout.hpp"
#include "core/mosaic/MosaicSession.hpp"
#include "core/util/JSONCodingError.hpp"
#include "tests/support/BuiltPaths.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;
using test::writeFile;

const fs::path realSessions = fs::path(velnor::test::sharedFixtures()) / "real" / "dwarf2-session-layout" / "Astronomy";
// Only the start of a FITS header, which is enough because lights are recognised by their first
// bytes and not by a complete file.
const std::string fitsHead = "SIMPLE  =                    T / a FITS light";

// Ids, paths and scales are passed as JSON values, not as typed ones, so that a test can put a
// wrong type in place. The scales are text by default, as the reader expects, and the status and
// row keys are extras it has to pass over.
json mosaicBlock(const std::vector<std::pair<json, json>>& subviews, json scaleX = "1.8", json scaleY = "1.0") {
    json list = json::array();
    for (const auto& [id, path] : subviews) list.push_back({{"id", id}, {"path", path}, {"status", 1}});
    return {{"subviewInfo", list}, {"viewScaleX", scaleX}, {"viewScaleY", scaleY}, {"row", 2}};
}

/// A session folder with `shotsInfo.json` holding `info` and one FITS light in each named panel folder.
void makeSession(const fs::path& folder, const json& info, const std::vector<std::string>& panelFolders) {
    // Accepts a folder that already exists, so a test can use the temporary directory itself as
    // the session.
    fs::create_directories(folder);
    writeFile(folder / "shotsInfo.json", info.dump(2));
    for (const auto& name : panelFolders) {
        fs::create_directories(folder / name);
        writeFile(folder / name / "0000.fits", fitsHead);
    }
}

// Covers a folder without an info file, an info file without the mosaic key, one where that key is
// null, and two real sessions. None of them is an error.
TEST(MosaicSession, FoldersThatAreNoMosaicReadAsNothing) {
    TempDir dir;
    fs::create_directories(dir / "empty");
    makeSession(dir / "plain", json{{"target", "M31"}, {"exp", "15"}}, {});
    makeSession(dir / "null", json{{"mosaicInfo", nullptr}}, {});
    for (const fs::path& folder :
         {dir / "empty", dir / "plain", dir / "null", realSessions / "DWARF_RAW_M1_EXP_15_GAIN_80_2024-01-18-21-04-26-954",
          realSessions / "DWARF_RAW_M43_EXP_5_GAIN_60_2024-01-22-19-04-10-409"}) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(MosaicSession::read(folder), std::nullopt);
    }
}

TEST(MosaicSession, RealInfoFileWithMosaicBlockReadsPanelsInIdOrder) {
    TempDir dir;
    // The telescope's own info file, with a mosaic block added: its other keys are passed over.
    json info = json::parse(test::readFile(realSessions / "DWARF_RAW_M1_EXP_15_GAIN_80_2024-01-18-21-04-26-954" /
                                           "shotsInfo.json"));
    // The ids are out of order and the paths come from another machine. Only the last part of a
    // path counts, so both "/some/telescope/path/Panel_1" and "relative/Panel_2/" lead to a folder
    // directly inside the session.
    info["mosaicInfo"] = mosaicBlock({{3, "Panel_3"}, {1, "/some/telescope/path/Panel_1"}, {2, "relative/Panel_2/"}},
                                     "0.85", "1.5");
    const fs::path folder = dir / "session";
    makeSession(folder, info, {"Panel_1", "Panel_2", "Panel_3"});
    // A second light in one panel shows that the frames are gathered per panel and in name order.
    writeFile(folder / "Panel_2" / "0001.fits", fitsHead);

    const auto session = MosaicSession::read(folder);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->folder, folder);
    EXPECT_EQ(session->scaleX, 0.85);
    EXPECT_EQ(session->scaleY, 1.5);
    ASSERT_EQ(session->panels.size(), 3u);
    EXPECT_EQ(session->panels[0], MosaicSession::Panel(1, folder / "Panel_1", {folder / "Panel_1" / "0000.fits"}));
    EXPECT_EQ(session->panels[1],
              MosaicSession::Panel(2, folder / "Panel_2",
                                   {folder / "Panel_2" / "0000.fits", folder / "Panel_2" / "0001.fits"}));
    EXPECT_EQ(session->panels[2].id, 3);

    // The stored layout keeps the same panels and lights.
    const MosaicLayout layout = MosaicLayout::fromSession(*session);
    ASSERT_EQ(layout.panels.size(), 3u);
    EXPECT_EQ(layout.panels[1].id, 2);
    EXPECT_EQ(layout.panels[1].lights.size(), 2u);
    EXPECT_EQ(layout.scaleX, 0.85);
}

TEST(MosaicSession, ScaleTexts) {
    struct Case {
        std::string text;
        double expected;
    };
    // A scale counts only if the whole text is a finite number; otherwise it becomes 1.0. So a
    // unit, a space on either side or an overflow such as 1e999 gives 1.0, while a negative value
    // is kept and the hexadecimal 0x1p1 reads as 1 × 2 = 2.
    const std::vector<Case> cases = {{"0.85", 0.85}, {"1.8", 1.8},   {"2", 2.0},     {"1e-1", 0.1}, {"abc", 1.0},
                                     {"", 1.0},      {"1.5px", 1.0}, {" 1.5", 1.0},  {"1.5 ", 1.0}, {"inf", 1.0},
                                     {"nan", 1.0},   {"1e999", 1.0}, {"-0.5", -0.5}, {"0x1p1", 2.0}};
    TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh folder per case keeps one case's files from reaching the next.
        const fs::path folder = dir / ("s" + std::to_string(n++));
        makeSession(folder, json{{"mosaicInfo", mosaicBlock({{1, "P1"}}, c.text, c.text)}}, {"P1"});
        const auto session = MosaicSession::read(folder);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->scaleX, c.expected);
        EXPECT_EQ(session->scaleY, c.expected);
    }
}

// Unlike an unreadable scale text, which falls back to 1.0, a missing key or a value of the wrong
// type must fail the whole read.
TEST(MosaicSession, MalformedInfoFilesFailToDecode) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"scale as a number", json{{"mosaicInfo", mosaicBlock({{1, "P1"}}, 1.8)}}.dump()},
        {"no subviews", json{{"mosaicInfo", {{"viewScaleX", "1"}, {"viewScaleY", "1"}}}}.dump()},
        {"no scale Y", json{{"mosaicInfo", {{"subviewInfo", json::array()}, {"viewScaleX", "1"}}}}.dump()},
        {"id as text", json{{"mosaicInfo", mosaicBlock({{"1", "P1"}})}}.dump()},
        {"id as fraction", json{{"mosaicInfo", mosaicBlock({{1.5, "P1"}})}}.dump()},
        {"path missing", json{{"mosaicInfo", {{"subviewInfo", {{{"id", 1}}}}, {"viewScaleX", "1"}, {"viewScaleY", "1"}}}}.dump()},
        {"not JSON", "{\"mosaicInfo\": "},
        {"an array", "[1, 2]"},
    };
    TempDir dir;
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        fs::create_directories(dir / "P1");
        // The panel folder and its light exist in all these cases, so the info file is the only
        // thing that can be at fault.
        writeFile(dir / "P1" / "0000.fits", fitsHead);
        writeFile(dir / "shotsInfo.json", text);
        try {
            MosaicSession::read(dir.path());
            ADD_FAILURE() << "a malformed info file was read";
        } catch (const JSONCodingError& e) {
            // One sentence naming the file, without the JSON library's own tag.
            const std::string message = e.what();
            // Searching backwards from position 0 can only match at the very start, so this tests
            // for a prefix.
            EXPECT_EQ(message.rfind("Cannot read " + (dir / "shotsInfo.json").string() + ": ", 0), 0u) << message;
            EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
            EXPECT_EQ(message.back(), '.') << message;
        }
    }
}

TEST(MosaicSession, PanelFailuresNameThePanel) {
    struct Case {
        std::string name;
        std::vector<std::pair<json, json>> subviews;
        std::string message;
    };
    // The odd paths are those whose last part names no folder inside the session: "..", ".",
    // nothing or the root. The NUL case is built with an explicit length of 4, because a C string
    // would end after the two dots and name the parent folder. A valid panel 1 stands beside the
    // bad one, so the message has to pick out the right panel.
    const std::vector<Case> cases = {
        {"missing folder", {{1, "P1"}, {4, "P4"}}, "The folder of panel 4 is missing from the mosaic session"},
        {"a file, not a folder", {{1, "P1"}, {5, "file.fits"}}, "The folder of panel 5 is missing from the mosaic session"},
        {"no FITS file", {{2, "Empty"}, {1, "P1"}}, "Panel 2 holds no light frames"},
        {"parent folder", {{1, "P1"}, {6, "P1/.."}}, "The folder of panel 6 is missing from the mosaic session"},
        {"this folder", {{1, "P1"}, {7, "."}}, "The folder of panel 7 is missing from the mosaic session"},
        {"empty path", {{1, "P1"}, {8, ""}}, "The folder of panel 8 is missing from the mosaic session"},
        {"root", {{1, "P1"}, {9, "/"}}, "The folder of panel 9 is missing from the mosaic session"},
        {"hidden NUL", {{1, "P1"}, {10, std::string("..\0x", 4)}},
         "The folder of panel 10 is missing from the mosaic session"},
        {"repeated id", {{1, "P1"}, {1, "P1"}}, "Panel 1 appears more than once in the mosaic"},
    };
    TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The session folder sits in a parent that holds FITS files, so an escape would find lights.
        const fs::path parent = dir / ("c" + std::to_string(n++));
        const fs::path folder = parent / "session";
        makeSession(folder, json{{"mosaicInfo", mosaicBlock(c.subviews)}}, {"P1"});
        writeFile(folder / "0000.fits", fitsHead);
        writeFile(parent / "0000.fits", fitsHead);
        // Has FITS content, so the panel that points at it can only be refused for not being a
        // folder.
        writeFile(folder / "file.fits", fitsHead);
        fs::create_directories(folder / "Empty");
        // The folder is not bare: it holds a file that is no FITS file, so the frames must be
        // judged by content, not by a count of files.
        writeFile(folder / "Empty" / "notes.txt", "no frames here");
        try {
            MosaicSession::read(folder);
            ADD_FAILURE() << "no error";
        } catch (const MosaicError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST(MosaicSession, EmptySubviewListGivesNoPanels) {
    TempDir dir;
    // An empty list is still a mosaic block, so the result is a session without panels, not
    // nothing and not an error.
    makeSession(dir.path(), json{{"mosaicInfo", mosaicBlock({})}}, {});
    const auto session = MosaicSession::read(dir.path());
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->panels.empty());
    EXPECT_EQ(session->scaleX, 1.8);
}

TEST(MosaicSession, LightsAreFITSFilesByContentSortedByName) {
    TempDir dir;
    // The extension plays no part: x.jpg counts because it starts like a FITS file. The name does:
    // files beginning with "stacked" or "failed" and the hidden one are left out despite the same
    // content.
    for (const char* name : {"stacked-16.fits", "failed_3.fits", ".hidden.fits", "b.fit", "a.fits", "x.jpg", "B.fits"})
        writeFile(dir / name, fitsHead);
    writeFile(dir / "notes.txt", "notes");
    // These three fail on content: too short for the keyword, empty, and in the wrong case.
    writeFile(dir / "short.fits", "SIMP");
    writeFile(dir / "empty.fits", "");
    writeFile(dir / "simple.fits", "simple lower case");
    fs::create_directories(dir / "folder.fits");
    // A FIFO must be passed over without waiting for a writer.
    ASSERT_EQ(::mkfifo((dir / "c.fits").c_str(), 0600), 0);
    // A link to a regular file counts as a light and is listed under its own name.
    fs::create_symlink(dir / "a.fits", dir / "link.fits");

    // Runs on another thread so that a read stuck on the FIFO shows up as a timeout with a clear
    // message.
    auto read = std::async(std::launch::async, [&] { return MosaicSession::lights(dir.path()); });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the FIFO blocked the read";
    // The order is by byte value, so the capital B comes before the small a. get also passes on an
    // exception thrown by the read.
    EXPECT_EQ(read.get(), (std::vector<fs::path>{dir / "B.fits", dir / "a.fits", dir / "b.fit", dir / "link.fits",
                                                 dir / "x.jpg"}));
}

TEST(MosaicSession, RealPlaceholderFramesAreNotLights) {
    // The real session's "0000.fits" files hold the text "Dummy", not a FITS header.
    EXPECT_TRUE(MosaicSession::lights(realSessions / "DWARF_RAW_M1_EXP_15_GAIN_80_2024-01-18-21-04-26-954").empty());
    // Called directly on a missing folder, lights lets the file system's own error through,
    // whereas read reports a missing panel folder as a MosaicError that names the panel.
    EXPECT_THROW(MosaicSession::lights(realSessions / "no-such-panel"), fs::filesystem_error);
}

}  // namespace
}  // namespace velnor
