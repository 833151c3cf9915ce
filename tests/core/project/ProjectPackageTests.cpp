#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/image/ImageBuffer.hpp"
#include "core/image/TIFFWriter.hpp"
#include "core/project/JSONFile.hpp"
#include "core/project/ProjectPackage.hpp"
#include "core/util/OutputLock.hpp"
#include "tests/core/project/RecordFixtures.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Package {
    test::TempDir dir;
    ProjectPackage package{dir / "M31.velnor"};

    Package() { fs::create_directories(package.mastersURL()); }
    void project(const std::string& text) const { test::writeFile(package.projectFileURL(), text); }
    std::string projectText() const { return test::readFile(package.projectFileURL()); }
    void master(std::int64_t n) const { test::writeFile(package.masterURL(n), "tiff"); }
    void preview(std::int64_t n) const {
        fs::create_directories(package.previewsURL());
        test::writeFile(package.previewURL(n), "jpg");
    }
};

ProjectVersion numbered(std::int64_t n) { return ProjectVersion(n, StackRecord(), std::nullopt); }

std::vector<std::int64_t> numbers(const VelnorProject& p) {
    std::vector<std::int64_t> result;
    for (const auto& v : p.versions()) result.push_back(v.number);
    return result;
}

TEST(ProjectPackage, VersionNumberOfAMasterName) {
    const std::vector<std::pair<const char*, std::optional<std::int64_t>>> cases = {
        {"/p/masters/v12.tiff", 12}, {"v007.tiff", 7}, {"v+7.tiff", 7}, {"v-2.tiff", -2}, {"v3.TIFF", 3},
        {"v.tiff", std::nullopt}, {"v12a.tiff", std::nullopt}, {"v 12.tiff", std::nullopt}, {"V12.tiff", std::nullopt},
        {"v12.tif", std::nullopt}, {"v12.jpg", std::nullopt}, {"v+.tiff", std::nullopt}, {"x12.tiff", std::nullopt},
        {"v9223372036854775807.tiff", std::numeric_limits<std::int64_t>::max()},
        {"v-9223372036854775808.tiff", std::numeric_limits<std::int64_t>::min()},
        {"v9223372036854775808.tiff", std::nullopt},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(ProjectPackage::versionNumber(path), expected) << path;
}

TEST(ProjectPackage, PackagesAndTheirMastersFromThePathAlone) {
    EXPECT_TRUE(ProjectPackage::isPackage("/x/M31.velnor"));
    EXPECT_TRUE(ProjectPackage::isPackage("/x/M31.VELNOR/"));
    EXPECT_FALSE(ProjectPackage::isPackage("/x/M31.velnor.zip"));
    EXPECT_EQ(ProjectPackage::containing("/x/M31.VELNOR/masters/v2.TIFF"), ProjectPackage("/x/M31.VELNOR"));
    EXPECT_FALSE(ProjectPackage::containing("/x/M31.velnor/Masters/v2.tiff"));
    EXPECT_FALSE(ProjectPackage::containing("/x/M31.velnor/masters/w2.tiff"));
    EXPECT_FALSE(ProjectPackage::containing("/x/M31/masters/v2.tiff"));

    const ProjectPackage p("/x/M31.velnor/");
    EXPECT_EQ(p.name(), "M31");
    EXPECT_EQ(p.projectFileURL(), fs::path("/x/M31.velnor/project.json"));
    EXPECT_EQ(p.masterURL(-3), fs::path("/x/M31.velnor/masters/v-3.tiff"));
    EXPECT_EQ(p.previewURL(12), fs::path("/x/M31.velnor/previews/v12.jpg"));
}

TEST(ProjectPackage, TheDoneWhenScenario) {
    Package pk;
    pk.project(R"({"highestVersionNumber": 3, "versions": [{"number": 1}, {"number": 3}]})");
    pk.master(3);
    pk.preview(3);
    pk.master(4);
    pk.master(5);
    const VelnorProject project = pk.package.read();
    EXPECT_EQ(project.nextVersionNumber(), 4);
    EXPECT_EQ(pk.package.nextVersionNumber(project), 6);

    const std::string before = pk.projectText();
    try {
        pk.package.saveRecipe(Recipe(), 9);
        FAIL() << "saving into an unlisted version succeeded";
    } catch (const ProjectPackageError& e) {
        EXPECT_EQ(e.kind(), ProjectPackageError::Kind::missingVersion);
        EXPECT_STREQ(e.what(), "The project file has no version 9");
    }
    EXPECT_EQ(pk.projectText(), before);

    pk.package.removeVersion(3);
    EXPECT_FALSE(fs::exists(pk.package.masterURL(3)));
    EXPECT_FALSE(fs::exists(pk.package.previewURL(3)));
    const VelnorProject after = pk.package.read();
    EXPECT_EQ(numbers(after), std::vector<std::int64_t>{1});
    EXPECT_EQ(after.highestVersionNumber, 3);
    EXPECT_EQ(pk.package.nextVersionNumber(after), 6);
}

TEST(ProjectPackage, WritesSortedPrettyFilesThatReadBackEqual) {
    Package pk;
    Recipe recipe;
    recipe.skyTarget = 0.2;
    recipe.crop = CropRect{1, 2, 30, 40};
    VelnorProject project({ProjectVersion(1, test::fullRecord(), recipe), numbered(2)});
    pk.package.write(project);
    EXPECT_EQ(pk.package.read(), project);
    EXPECT_TRUE(pk.package.exists());

    const std::string text = pk.projectText();
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_LT(text.find("\"highestVersionNumber\""), text.find("\"version\""));
    EXPECT_LT(text.find("\"version\""), text.find("\"versions\""));
    EXPECT_LT(text.find("\"number\""), text.find("\"recipe\""));
    EXPECT_LT(text.find("\"recipe\""), text.find("\"record\""));
    EXPECT_NE(text.find("\"stackedAt\": \"2025-03-01T21:14:03Z\""), std::string::npos);
    // Only the version with a recipe writes one.
    EXPECT_EQ(json::parse(text)["versions"][1].count("recipe"), 0u);
    // No temporary files are left beside it.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(pk.package.url()))
        entries += entry.path().filename().string().find(".tmp") == std::string::npos ? 1 : 100;
    EXPECT_EQ(entries, 3u);  // masters, project.json, the lock file
}

struct PartialCase {
    const char* text;
    std::int64_t formatVersion;
    std::int64_t highest;
    std::vector<std::int64_t> numbers;
};

TEST(ProjectPackage, EveryKeyIsOptionalOnReading) {
    const std::vector<PartialCase> cases = {
        {"{}", 1, 0, {}},
        {R"({"version": null, "versions": null, "highestVersionNumber": null})", 1, 0, {}},
        {R"({"versions": [{}]})", 1, 0, {0}},
        {R"({"versions": [{"number": 4, "record": null, "recipe": null}, {"number": 2}], "extra": true})", 1, 4, {4, 2}},
        {R"({"version": 5, "highestVersionNumber": 1, "versions": [{"number": 5}]})", 5, 1, {5}},
        {R"({"versions": [{"number": -3}, {"number": -7}]})", 1, -3, {-3, -7}},
    };
    for (const auto& c : cases) {
        Package pk;
        pk.project(c.text);
        const VelnorProject p = pk.package.read();
        EXPECT_EQ(p.version, c.formatVersion) << c.text;
        EXPECT_EQ(p.highestVersionNumber, c.highest) << c.text;
        EXPECT_EQ(numbers(p), c.numbers) << c.text;
        for (const auto& v : p.versions()) {
            EXPECT_EQ(v.record, StackRecord()) << c.text;
            EXPECT_FALSE(v.recipe) << c.text;
        }
        // Written as given and read back the same.
        pk.package.write(p);
        EXPECT_EQ(pk.package.read(), p) << c.text;
        EXPECT_EQ(pk.projectText().find("null"), std::string::npos) << c.text;
    }
}

TEST(ProjectPackage, UnreadableProjectFilesThrowAndChangeNothing) {
    const char* cases[] = {
        "not json", "[]", R"({"versions": {}})", R"({"versions": [{"number": "2"}]})", R"({"versions": [3]})",
        R"({"highestVersionNumber": 1.5})", R"({"versions": [{"number": 1, "record": {"stackedAt": "yesterday"}}]})",
        R"({"versions": [{"number": 1, "recipe": {"skyTarget": "high"}}]})",
    };
    for (const char* text : cases) {
        Package pk;
        pk.project(text);
        pk.master(1);
        EXPECT_ANY_THROW(pk.package.read()) << text;
        EXPECT_ANY_THROW(pk.package.saveRecipe(Recipe(), 1)) << text;
        EXPECT_ANY_THROW(pk.package.removeVersion(1)) << text;
        EXPECT_ANY_THROW(pk.package.appendVersion(numbered(2), {})) << text;
        EXPECT_EQ(pk.projectText(), text);
        EXPECT_TRUE(fs::exists(pk.package.masterURL(1))) << text;
    }
    Package none;
    EXPECT_THROW(none.package.read(), fs::filesystem_error);
    EXPECT_THROW(none.package.saveRecipe(Recipe(), 1), fs::filesystem_error);
    EXPECT_FALSE(none.package.exists());
}

TEST(ProjectPackage, ARealNightOfManyVersionsIsReadAddedToAndSaved) {
    // Thirteen versions of a night of 2,600 lights: past what the project file
    // could once hold, and far below what it can hold now.
    Package pk;
    const StackRecord night = test::nightRecord(2'600);
    std::vector<ProjectVersion> versions;
    for (std::int64_t n = 1; n <= 13; ++n) versions.emplace_back(n, night, std::nullopt);
    pk.package.write(VelnorProject(std::move(versions)));
    const std::uintmax_t size = fs::file_size(pk.package.projectFileURL());
    EXPECT_GT(size, std::uintmax_t{32} << 20);
    EXPECT_LT(size, ProjectPackage::projectFileByteLimit / 8);

    Recipe recipe;
    recipe.contrast = 1.4;
    pk.package.appendVersion(ProjectVersion(14, night, std::nullopt), [](std::string_view) {});
    pk.package.saveRecipe(recipe, 3);
    const VelnorProject read = pk.package.read();
    ASSERT_EQ(read.versions().size(), 14u);
    EXPECT_EQ(read.highestVersionNumber, 14);
    EXPECT_EQ(read.versions()[13].record, night);
    EXPECT_EQ(read.versionNumbered(3)->recipe, recipe);
}

TEST(ProjectPackage, AFileOfTinyVersionsIsRefusedOnceItListsTooMany) {
    // Three bytes a version: millions of versions in a file well within the size
    // bound. The read stops as soon as the count is passed, long before the end.
    Package pk;
    std::string text = R"({"versions": [{})";
    const std::size_t versions = 100 * VelnorProject::maxVersions;
    text.reserve(versions * 3 + 16);
    for (std::size_t i = 1; i < versions; ++i) text += ",{}";
    pk.project(text + "]}");
    std::atomic<int> polls = 0;
    const CancellationToken counting([&] {
        ++polls;
        return false;
    });
    try {
        pk.package.read(counting);
        ADD_FAILURE() << "too many versions read";
    } catch (const JSONFile::TooLargeError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot read " + pk.package.projectFileURL().string() +
                                             ": the project file lists more versions than can be read.");
    }
    // The reader looks in every few thousand values: it saw a few percent of the file.
    EXPECT_LT(polls.load(), 100);
}

// Files well within the size bound that hold what no project holds: one
// version of millions of zeros, a member of them beside the versions, one
// vast text, and one that never ends. Each is refused for what it holds, and
// as soon as the reader has seen too much of it: a fraction of the file.
TEST(ProjectPackage, AFileOfTinyValuesOrOneVastTextIsRefusedEarlyForWhatItHolds) {
    const std::uint64_t zeros = 3 * ProjectPackage::projectFileHeldValueLimit;
    std::string many = "0";
    many.reserve(2 * zeros);
    for (std::uint64_t i = 1; i < zeros; ++i) many += ",0";
    const std::string vast(4 * BoundedJSON::longestText, 'a');
    struct Case {
        std::string text;
        const char* sentence;
    };
    const Case cases[] = {
        {R"({"versions": [{"number": 1, "other": [)" + many + "]}]}", "holds too many values to be read."},
        {R"({"other": [)" + many + R"(], "versions": [{"number": 1}]})", "holds too many values to be read."},
        {R"({"versions": [{"number": 1}], "note": ")" + vast + R"("})", "holds a text too long to be read."},
        {R"({"versions": [{"number": 1}], "note": ")" + vast, "holds a text too long to be read."},
    };
    for (const Case& c : cases) {
        Package pk;
        pk.project(c.text);
        std::atomic<int> polls = 0;
        const CancellationToken counting([&] {
            ++polls;
            return false;
        });
        try {
            pk.package.read(counting);
            ADD_FAILURE() << "read: " << c.sentence;
        } catch (const JSONFile::TooLargeError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Cannot read " + pk.package.projectFileURL().string() + ": the project file " + c.sentence);
        }
        // The reader looks in every few thousand values: it saw about a third of the zeros.
        EXPECT_LT(polls.load(), static_cast<int>(zeros / 4096 / 2));
    }
    // As many values as the largest version holds are read.
    Package pk;
    const std::uint64_t fitting = StackRecord::fileValueLimit;
    std::string text = R"({"versions": [{"number": 1, "other": [0)";
    for (std::uint64_t i = 1; i < fitting; ++i) text += ",0";
    pk.project(text + "]}]}");
    EXPECT_EQ(numbers(pk.package.read()), std::vector<std::int64_t>{1});
}

TEST(ProjectPackage, AFileAtTheSizeBoundIsRead) {
    // Written a megabyte at a time, as runs of spaces between the values of a
    // list other than the versions.
    Package pk;
    const std::string head = R"({"versions": [{"number": 4}], "other": [0)";
    const std::string tail = "]}";
    std::FILE* out = std::fopen(pk.package.projectFileURL().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(head.data(), 1, head.size(), out), head.size());
    std::string piece(1 << 20, ' ');
    piece.replace(piece.size() - 2, 2, ",0");
    const std::uintmax_t body = ProjectPackage::projectFileByteLimit - head.size() - tail.size();
    for (std::uintmax_t i = 0; i < body / piece.size(); ++i)
        ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), out), piece.size());
    const std::string spaces(static_cast<std::size_t>(body % piece.size()), ' ');
    ASSERT_EQ(std::fwrite(spaces.data(), 1, spaces.size(), out), spaces.size());
    ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), out), tail.size());
    std::fclose(out);
    ASSERT_EQ(fs::file_size(pk.package.projectFileURL()), ProjectPackage::projectFileByteLimit);
    EXPECT_EQ(numbers(pk.package.read()), std::vector<std::int64_t>{4});
}

TEST(ProjectPackage, ReadingIsBoundedInSizeAndDepthAndCanBeCancelled) {
    // Past the size bound: refused by its size (a file of holes, nothing read).
    {
        Package pk;
        pk.project("{}");
        fs::resize_file(pk.package.projectFileURL(), ProjectPackage::projectFileByteLimit + 1);
        try {
            pk.package.read();
            ADD_FAILURE() << "read past the bound";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), std::errc::file_too_large);
        }
        EXPECT_ANY_THROW(pk.package.saveRecipe(Recipe(), 1));
    }
    // Nesting: as deep as the bound is read, one level more is refused, as is a megabyte of brackets.
    const auto nested = [](std::size_t depth) {
        return R"({"versions": [], "other": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    for (const auto& [text, readable] : std::vector<std::pair<std::string, bool>>{
             {nested(JSONFile::maxDepth), true}, {nested(JSONFile::maxDepth + 1), false}, {std::string(1 << 20, '['), false}}) {
        Package pk;
        pk.project(text);
        if (readable) {
            EXPECT_NO_THROW(pk.package.read());
            continue;
        }
        try {
            pk.package.read();
            ADD_FAILURE() << text.size();
        } catch (const RecordCodingError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Cannot read " + pk.package.projectFileURL().string() + ": the project file is nested too deeply to be read.");
        }
    }
    // As many versions as the bound allows are read, one more is refused; a reader told to stop stops.
    {
        Package pk;
        std::string text = R"({"versions": [)";
        for (std::size_t i = 1; i <= VelnorProject::maxVersions; ++i)
            text += (i > 1 ? ", " : "") + std::string(R"({"number": )") + std::to_string(i) + "}";
        pk.project(text + "]}");
        EXPECT_EQ(pk.package.read().versions().size(), VelnorProject::maxVersions);
        CancellationSource stop;
        stop.cancel();
        EXPECT_THROW(pk.package.read(stop.token()), CancellationError);
        pk.project(text + R"(, {"number": 0}]})");
        try {
            pk.package.read();
            ADD_FAILURE() << "too many versions read";
        } catch (const RecordCodingError& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot read " + pk.package.projectFileURL().string() +
                                                 ": the project file lists more versions than can be read.");
        }
    }
}

TEST(ProjectPackage, ReadingErrorsNameTheProjectFileAndTheKey) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"versions": [{"number": 1, "record": {"quality": {"a.fit": {"starCount": 1.1e55, "fwhm": 2, "eccentricity": 0.1, "background": 0.1}}}}]})",
         ": the stack record's \"quality\" value for \"a.fit\" \"starCount\" is not a whole number within the 64-bit range."},
        {R"({"highestVersionNumber": 1.5})", ": the project file's \"highestVersionNumber\" value is not a whole number within the 64-bit range."},
        {R"({"versions": [{"number": 1, "recipe": {"skyTarget": "high"}}]})", ": the recipe's \"skyTarget\" value is not a number."},
        {"not json", ": the project file is not valid JSON."},
    };
    for (const auto& [text, reason] : cases) {
        Package pk;
        pk.project(text);
        try {
            pk.package.read();
            ADD_FAILURE() << text;
        } catch (const JSONCodingError& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot read " + pk.package.projectFileURL().string() + reason) << text;
        }
    }
}

TEST(ProjectPackage, RecipesAndRemovalActOnListedNumbersAndRaiseTheHighest) {
    Package pk;
    pk.project(R"({"highestVersionNumber": 1, "versions": [{"number": 5}, {"number": 2}, {"number": 5}]})");
    EXPECT_EQ(pk.package.read().latest()->number, 5);

    Recipe recipe;
    recipe.saturation = 0.5;
    pk.package.saveRecipe(recipe, 5);
    VelnorProject p = pk.package.read();
    EXPECT_EQ(p.highestVersionNumber, 5);
    EXPECT_EQ(p.versions()[0].recipe, recipe);
    EXPECT_FALSE(p.versions()[2].recipe);
    EXPECT_EQ(p.versionNumbered(5)->recipe, recipe);
    EXPECT_FALSE(p.versionNumbered(9));

    pk.master(5);
    pk.package.removeVersion(5);
    p = pk.package.read();
    EXPECT_EQ(numbers(p), std::vector<std::int64_t>{2});
    EXPECT_EQ(p.highestVersionNumber, 5);
    EXPECT_EQ(p.latest()->number, 2);
    EXPECT_FALSE(fs::exists(pk.package.masterURL(5)));

    // An unlisted number still loses its files, and the file is rewritten.
    pk.master(8);
    pk.preview(8);
    pk.project(R"({"versions": [{"number": 2}], "highestVersionNumber": 2, "extra": 1})");
    pk.package.removeVersion(8);
    EXPECT_FALSE(fs::exists(pk.package.masterURL(8)));
    EXPECT_FALSE(fs::exists(pk.package.previewURL(8)));
    EXPECT_EQ(pk.projectText().find("extra"), std::string::npos);
}

// The files the command line and an export leave beside a version's master
// go with the version; those of other versions, and anything that is not a
// plain file, stay.
TEST(ProjectPackage, RemovingAVersionRemovesItsMastersCompanions) {
    Package pk;
    pk.project(R"({"highestVersionNumber": 4, "versions": [{"number": 3}, {"number": 4}]})");
    const std::vector<std::string> companions = {"preview.tiff", "preview.starless.tiff", "preview.stars.tiff",
                                                 "recipe.json", "stack.json"};
    for (const std::int64_t n : {3, 4}) {
        pk.master(n);
        for (const std::string& end : companions)
            test::writeFile(pk.package.mastersURL() / ("v" + std::to_string(n) + "." + end), "beside");
    }
    // A link standing as a companion is neither followed nor removed.
    const fs::path outside = pk.dir / "precious.json";
    test::writeFile(outside, "precious");
    fs::remove(pk.package.mastersURL() / "v3.recipe.json");
    fs::create_symlink(outside, pk.package.mastersURL() / "v3.recipe.json");

    pk.package.removeVersion(3);
    for (const std::string& end : companions) {
        SCOPED_TRACE(end);
        const fs::path removed = pk.package.mastersURL() / ("v3." + end);
        if (end == "recipe.json")
            EXPECT_TRUE(fs::is_symlink(removed));
        else
            EXPECT_FALSE(fs::exists(fs::symlink_status(removed)));
        EXPECT_EQ(test::readFile(pk.package.mastersURL() / ("v4." + end)), "beside");
    }
    EXPECT_EQ(test::readFile(outside), "precious");
    EXPECT_TRUE(fs::exists(pk.package.masterURL(4)));
    EXPECT_EQ(ProjectPackage::companionNames("v3.tiff"),
              (std::vector<std::string>{"v3.preview.tiff", "v3.preview.starless.tiff", "v3.preview.stars.tiff",
                                        "v3.recipe.json", "v3.stack.json"}));
}

TEST(ProjectPackage, RemovalNeverFollowsOrRecursesIntoPlantedItems) {
    Package pk;
    const std::string text = R"({"highestVersionNumber": 3, "versions": [{"number": 3}]})";

    // A folder at the master's place.
    pk.project(text);
    fs::create_directories(pk.package.masterURL(3));
    test::writeFile(pk.package.masterURL(3) / "keep.txt", "keep");
    try {
        pk.package.removeVersion(3);
        FAIL() << "a folder was accepted as a master";
    } catch (const ProjectPackageError& e) {
        EXPECT_EQ(e.kind(), ProjectPackageError::Kind::notARegularFile);
        EXPECT_EQ(e.path(), pk.package.masterURL(3));
    }
    EXPECT_EQ(pk.projectText(), text);
    EXPECT_TRUE(fs::exists(pk.package.masterURL(3) / "keep.txt"));
    fs::remove_all(pk.package.masterURL(3));

    // A link at the preview's place, pointing at a file outside the package.
    pk.master(3);
    fs::create_directories(pk.package.previewsURL());
    const fs::path outside = pk.dir / "precious.jpg";
    test::writeFile(outside, "precious");
    fs::create_symlink(outside, pk.package.previewURL(3));
    EXPECT_THROW(pk.package.removeVersion(3), ProjectPackageError);
    EXPECT_EQ(pk.projectText(), text);
    EXPECT_TRUE(fs::exists(pk.package.masterURL(3)));
    EXPECT_TRUE(fs::is_symlink(pk.package.previewURL(3)));
    EXPECT_EQ(test::readFile(outside), "precious");
}

TEST(ProjectPackage, AFailedWriteLeavesTheProjectFileAlone) {
    test::TempDir dir;
    const ProjectPackage package(dir / "N.velnor");
    fs::create_directories(package.url());
    test::writeFile(package.projectFileURL(), "{}");
    test::writeFile(package.mastersURL(), "a file where the masters folder belongs");
    EXPECT_THROW(package.write(VelnorProject({numbered(1)})), fs::filesystem_error);
    EXPECT_EQ(test::readFile(package.projectFileURL()), "{}");

    Package pk;
    pk.project("{}");
    StackRecord bad;
    bad.integration = std::nan("");
    EXPECT_THROW(pk.package.write(VelnorProject({ProjectVersion(1, bad, std::nullopt)})), RecordCodingError);
    EXPECT_EQ(pk.projectText(), "{}");
}

TEST(ProjectPackage, AChangeRemovesTheTemporaryFilesOfEndedWriters) {
    Package pk;
    pk.preview(2);
    // Left by writers that were killed (999999999 is no process number the system hands out),
    // and one of this very process, which may still be writing.
    const fs::path left[] = {pk.package.url() / ".project.json.tmp-999999999-0-1",
                             pk.package.mastersURL() / ".v3.tiff.tmp-999999999-4-2",
                             pk.package.previewsURL() / ".v3.jpg.tmp-999999999-5-3"};
    for (const auto& file : left) test::writeFile(file, "cut short");
    const fs::path running = pk.package.mastersURL() / (".v4.tiff.tmp-" + std::to_string(::getpid()) + "-0-1");
    test::writeFile(running, "being written");

    pk.package.write(VelnorProject({numbered(2)}));
    for (const auto& file : left) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(running));
    EXPECT_EQ(test::readFile(pk.package.previewURL(2)), "jpg");
}

TEST(ProjectPackage, AMasterAboutToBeReplacedLosesItsStoredPreview) {
    Package pk;
    pk.preview(3);
    pk.preview(4);
    ProjectPackage::removePreviewBeforeReplacing(pk.package.masterURL(3));
    EXPECT_FALSE(fs::exists(pk.package.previewURL(3)));
    EXPECT_TRUE(fs::exists(pk.package.previewURL(4)));
    ProjectPackage::removePreviewBeforeReplacing(pk.package.masterURL(3));  // nothing left: no error

    // A master outside a package, or not named as a version, touches nothing.
    ProjectPackage::removePreviewBeforeReplacing(pk.dir / "masters" / "v4.tiff");
    ProjectPackage::removePreviewBeforeReplacing(pk.package.mastersURL() / "final.tiff");
    EXPECT_TRUE(fs::exists(pk.package.previewURL(4)));

    // A link in the preview's place is left, and never followed.
    const fs::path outside = pk.dir / "precious.jpg";
    test::writeFile(outside, "precious");
    fs::create_symlink(outside, pk.package.previewURL(5));
    ProjectPackage::removePreviewBeforeReplacing(pk.package.masterURL(5));
    EXPECT_TRUE(fs::is_symlink(pk.package.previewURL(5)));
    EXPECT_EQ(test::readFile(outside), "precious");
}

TEST(ProjectPackage, AppendingStartsAProjectAndKeepsRecordsWithNonFiniteNumbers) {
    test::TempDir dir;
    const ProjectPackage package(dir / "New.velnor");
    EXPECT_FALSE(package.exists());
    package.appendVersion(numbered(1), {});
    EXPECT_EQ(package.read(), VelnorProject({numbered(1)}));

    StackRecord record = test::fullRecord();
    record.quality->at("/n/l1.fit").unevenness = std::nan("");
    std::vector<std::string> warnings;
    const VelnorProject written =
        package.appendVersion(ProjectVersion(2, record, std::nullopt), [&](std::string_view l) { warnings.emplace_back(l); });
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("/n/l1.fit"), std::string::npos);
    const VelnorProject back = package.read();
    EXPECT_EQ(back, written);
    EXPECT_EQ(numbers(back), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(back.highestVersionNumber, 2);
    EXPECT_FALSE(back.versions()[1].record.quality->at("/n/l1.fit").unevenness);
}

TEST(ProjectPackage, LockedWritersNeverLoseEachOthersVersions) {
    Package pk;
    pk.project("{}");
    constexpr int threads = 6, each = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                try {
                    pk.package.appendVersion(numbered(1 + t * each + i), {});
                    if (i % 3 == 0) pk.package.saveRecipe(Recipe(), 1 + t * each + i);
                } catch (...) {
                    ++failures;  // a version lost to an interleaved writer
                }
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    const VelnorProject p = pk.package.read();
    EXPECT_EQ(p.versions().size(), static_cast<std::size_t>(threads * each));
    EXPECT_EQ(p.highestVersionNumber, threads * each);
}

TEST(ProjectPackage, NextNumbersAndMasterSizes) {
    Package pk;
    pk.project("{}");
    const VelnorProject empty = pk.package.read();
    EXPECT_EQ(empty, VelnorProject());
    EXPECT_EQ(pk.package.nextVersionNumber(empty), 1);
    pk.master(1);
    EXPECT_EQ(pk.package.nextVersionNumber(empty), 2);
    EXPECT_EQ(pk.package.masterSize(1), 4);
    EXPECT_FALSE(pk.package.masterSize(2));

    VelnorProject full;
    full.highestVersionNumber = std::numeric_limits<std::int64_t>::max();
    EXPECT_THROW(full.nextVersionNumber(), ProjectPackageError);
    EXPECT_THROW(pk.package.nextVersionNumber(full), ProjectPackageError);

    // Changing the list raises the highest number and never lowers it.
    VelnorProject p({numbered(3)});
    p.setVersions({numbered(1)});
    EXPECT_EQ(p.highestVersionNumber, 3);
    p.appendVersion(numbered(7));
    EXPECT_EQ(p.highestVersionNumber, 7);
}

TEST(ProjectPackage, LinkedFoldersAreNeitherWrittenNorDeletedThrough) {
    for (const char* linked : {"masters", "previews"}) {
        SCOPED_TRACE(linked);
        Package pk;
        pk.master(1);
        pk.preview(1);
        pk.project(R"({"highestVersionNumber": 1, "versions": [{"number": 1}]})");
        // The folder moved out of the package and linked back in.
        const fs::path outside = pk.dir / "outside";
        fs::create_directories(outside);
        const fs::path folder = pk.package.url() / linked;
        fs::rename(folder, outside / linked);
        fs::create_directory_symlink(outside / linked, folder);
        const std::string before = pk.projectText();

        try {
            pk.package.removeVersion(1);
            FAIL() << "a version was deleted through a link";
        } catch (const ProjectPackageError& e) {
            EXPECT_EQ(e.kind(), ProjectPackageError::Kind::linkedFolder);
            EXPECT_EQ(e.path(), folder);
            EXPECT_NE(std::string(e.what()).find("outside the project"), std::string::npos) << e.what();
        }
        EXPECT_EQ(pk.projectText(), before);
        EXPECT_EQ(test::readFile(outside / linked / (std::string(linked) == "masters" ? "v1.tiff" : "v1.jpg")),
                  std::string(linked) == "masters" ? "tiff" : "jpg");

        // A new master of the package is refused before anything is written.
        EXPECT_THROW(ProjectPackage::refuseLinkedFolders(pk.package.masterURL(2)), ProjectPackageError);
        if (std::string(linked) == "previews") {
            EXPECT_THROW(ProjectPackage::removePreviewBeforeReplacing(pk.package.masterURL(1)), ProjectPackageError);
        }
        // Masters elsewhere are not the package's business.
        EXPECT_NO_THROW(ProjectPackage::refuseLinkedFolders(outside / "v2.tiff"));

        // The project file itself is still written, and nothing outside is swept.
        const fs::path temporary = outside / linked / ".v9.tiff.tmp-999999999-0-1";
        test::writeFile(temporary, "someone's");
        pk.package.write(pk.package.read());
        EXPECT_TRUE(fs::exists(temporary));
    }
}

TEST(ProjectPackage, AStagedMasterIsWrittenIntoTheFolderItOpenedNeverThroughALinkPutInItsPlace) {
    Package pk;
    pk.master(1);
    pk.preview(2);
    const fs::path masters = pk.package.mastersURL();
    const fs::path outside = pk.dir / "outside";
    const auto moveOutAndLinkBack = [&](const fs::path& folder) {
        fs::create_directories(outside);
        fs::rename(folder, outside / folder.filename());
        fs::create_directory_symlink(outside / folder.filename(), folder);
    };

    // The folder becomes a link after the master and its companion were
    // staged (after every check): both still go to the folder that was opened.
    {
        const auto staged = ProjectPackage::stageMaster(pk.package.masterURL(2));
        AtomicFile::Staged companion(*staged, masters / "v2.preview.tiff");
        const fs::path moved = pk.dir / "moved-masters";
        fs::rename(masters, moved);
        fs::create_directories(outside / "linked");
        fs::create_directory_symlink(outside / "linked", masters);
        TIFFWriter().writeLinear32F(ImageBuffer(2, 2), *staged);
        ASSERT_EQ(::write(companion.descriptor(), "p", 1), 1);
        AtomicFile::Staged* companions[] = {&companion};
        AtomicFile::publishTogether(*staged, companions, ProjectPackage::storedPreviews(pk.package.masterURL(2)));
        EXPECT_TRUE(fs::is_regular_file(moved / "v2.tiff"));
        EXPECT_EQ(test::readFile(moved / "v2.preview.tiff"), "p");
        EXPECT_TRUE(fs::is_empty(outside / "linked")) << "something was written through the link";
        EXPECT_FALSE(fs::exists(pk.package.previewURL(2))) << "the stored preview of the replaced master goes";
        fs::remove(masters);
        fs::rename(moved, masters);
    }

    // A folder that is a link when the master is staged is refused, for either folder.
    for (const char* linked : {"masters", "previews"}) {
        SCOPED_TRACE(linked);
        const fs::path folder = pk.package.url() / linked;
        moveOutAndLinkBack(folder);
        try {
            (void)ProjectPackage::stageMaster(pk.package.masterURL(3));
            FAIL() << "a master was staged through a link";
        } catch (const ProjectPackageError& e) {
            EXPECT_EQ(e.kind(), ProjectPackageError::Kind::linkedFolder);
            EXPECT_EQ(e.path(), folder);
        }
        fs::remove(folder);
        fs::rename(outside / linked, folder);
    }
    // Outside a package a linked folder is the user's choice.
    fs::create_directories(pk.dir / "plain");
    moveOutAndLinkBack(pk.dir / "plain");
    EXPECT_NO_THROW((void)ProjectPackage::stageMaster(pk.dir / "plain" / "m31.tiff"));
}

TEST(ProjectPackage, UnlistedMastersAreTakenBackOrRemovedAndSaidSo) {
    Package pk;
    pk.project(R"({"highestVersionNumber": 3, "versions": [{"number": 1}, {"number": 3}]})");
    for (const std::int64_t n : {1, 2, 3}) pk.master(n);
    pk.preview(2);
    // A real master left by a run killed before it was recorded, and one more under a higher number.
    ImageBuffer image(5, 4);
    TIFFWriter().writeLinear32F(image, pk.package.masterURL(4));
    pk.master(6);
    // Not version masters of this package: left alone.
    test::writeFile(pk.package.mastersURL() / "v007.tiff", "other");
    test::writeFile(pk.package.mastersURL() / "notes.txt", "other");
    fs::create_directory(pk.package.masterURL(8));
    const fs::path outside = pk.dir / "outside.tiff";
    test::writeFile(outside, "outside");
    fs::create_symlink(outside, pk.package.masterURL(9));

    std::vector<std::string> told;
    const auto taken =
        pk.package.takeBackUnlistedMasters([&](std::string_view line) { told.emplace_back(line); });
    EXPECT_EQ(taken, (std::vector<std::int64_t>{4, 6, 7}));
    const VelnorProject project = pk.package.read();
    EXPECT_EQ(numbers(project), (std::vector<std::int64_t>{1, 3, 4, 6, 7}));
    EXPECT_EQ(project.highestVersionNumber, 7);
    const auto four = project.versionNumbered(4);
    ASSERT_TRUE(four);
    EXPECT_EQ(four->record.masterWidth, 5);
    EXPECT_EQ(four->record.masterHeight, 4);
    EXPECT_GT(four->record.stackedAt, IsoDate::distantPast());
    EXPECT_FALSE(four->recipe);
    EXPECT_EQ(project.versionNumbered(6)->record.masterWidth, 0);  // not a picture it can measure

    // Number 2 was handed out before: its master is kept under a new number
    // after the others, and the old number's preview (of another picture) goes.
    EXPECT_FALSE(fs::exists(pk.package.masterURL(2)));
    EXPECT_EQ(test::readFile(pk.package.masterURL(7)), "tiff");
    EXPECT_FALSE(fs::exists(pk.package.previewURL(2)));
    for (const fs::path& kept : {pk.package.mastersURL() / "v007.tiff", pk.package.mastersURL() / "notes.txt",
                                 pk.package.masterURL(8), pk.package.masterURL(9), outside})
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[0], "Version 4 was taken back into the project from its master v4.tiff, which no version listed.");
    EXPECT_EQ(told[2],
              "The master v2.tiff belonged to no version of the project and its number was handed out before, so it "
              "was taken back as version 7 under the name v7.tiff.");

    // The next stack continues after the taken-back versions; asking again changes nothing.
    // (past the folder and the link at 8 and 9).
    EXPECT_EQ(pk.package.nextVersionNumber(pk.package.read()), 10);
    const std::string text = pk.projectText();
    EXPECT_TRUE(pk.package.takeBackUnlistedMasters([&](std::string_view line) { told.emplace_back(line); }).empty());
    EXPECT_EQ(pk.projectText(), text);
    EXPECT_EQ(told.size(), 3u);

    // The run that wrote a taken-back master records it under its own number, once.
    StackRecord record = test::fullRecord();
    pk.package.appendVersion(ProjectVersion(6, record, std::nullopt), {});
    const VelnorProject after = pk.package.read();
    EXPECT_EQ(numbers(after), (std::vector<std::int64_t>{1, 3, 4, 6, 7}));
    EXPECT_EQ(after.versionNumbered(6)->record.lights, record.lights);
    EXPECT_EQ(after.versionNumbered(6)->record.masterWidth, record.masterWidth);
}

// A project whose highest number is 5 lists versions 1 and 2; a master
// written later under a number handed out before (below the highest, or the
// highest itself) is never deleted: it becomes the next version, renamed.
class UnlistedMasterAtOrBelowTheHighest : public testing::TestWithParam<std::int64_t> {};

TEST_P(UnlistedMasterAtOrBelowTheHighest, IsTakenBackUnderAFreeNumber) {
    const std::int64_t n = GetParam();
    Package pk;
    pk.project(R"({"highestVersionNumber": 5, "versions": [{"number": 1}, {"number": 2}]})");
    pk.master(1);
    pk.master(2);
    TIFFWriter().writeLinear32F(ImageBuffer(5, 4), pk.package.masterURL(n));
    const std::string bytes = test::readFile(pk.package.masterURL(n));
    // The preview the command line wrote beside it, and its layers, move with it.
    const std::string was = "v" + std::to_string(n);
    for (const char* picture : {".preview.tiff", ".preview.starless.tiff", ".preview.stars.tiff"})
        test::writeFile(pk.package.mastersURL() / (was + picture), picture);
    // What stood beside the new name pictured no master of that number.
    test::writeFile(pk.package.mastersURL() / "v6.preview.tiff", "another picture");

    std::vector<std::string> told;
    EXPECT_EQ(pk.package.takeBackUnlistedMasters([&](std::string_view line) { told.emplace_back(line); }),
              std::vector<std::int64_t>{6});
    EXPECT_EQ(test::readFile(pk.package.masterURL(6)), bytes);
    EXPECT_FALSE(fs::exists(pk.package.masterURL(n)));
    for (const char* picture : {".preview.tiff", ".preview.starless.tiff", ".preview.stars.tiff"}) {
        EXPECT_FALSE(fs::exists(pk.package.mastersURL() / (was + picture))) << picture;
        EXPECT_EQ(test::readFile(pk.package.mastersURL() / (std::string("v6") + picture)), picture);
    }
    const VelnorProject project = pk.package.read();
    EXPECT_EQ(numbers(project), (std::vector<std::int64_t>{1, 2, 6}));
    EXPECT_EQ(project.versionNumbered(6)->record.masterWidth, 5);
    EXPECT_EQ(told, std::vector<std::string>{"The master v" + std::to_string(n) +
                                             ".tiff belonged to no version of the project and its number was handed "
                                             "out before, so it was taken back as version 6 under the name v6.tiff."});
}

INSTANTIATE_TEST_SUITE_P(Numbers, UnlistedMasterAtOrBelowTheHighest, testing::Values(3, 5),
                         [](const testing::TestParamInfo<std::int64_t>& info) {
                             return info.param == 5 ? std::string("AtTheHighest") : std::string("BelowTheHighest");
                         });

// A master being written by another run (its output lock held) is left to
// that run, which records it; and the number of a new run is claimed with
// the master's lock, so a second writer of the same master is refused.
TEST(ProjectPackage, AMasterAnotherRunIsWritingIsLeftToIt) {
    Package pk;
    pk.project(R"({"highestVersionNumber": 4, "versions": [{"number": 4}]})");
    pk.master(4);
    pk.master(5);
    {
        const OutputLock writing(pk.package.masterURL(5));
        EXPECT_TRUE(pk.package.takeBackUnlistedMasters({}).empty());
        EXPECT_EQ(numbers(pk.package.read()), std::vector<std::int64_t>{4});
    }
    EXPECT_EQ(pk.package.takeBackUnlistedMasters({}), std::vector<std::int64_t>{5});

    {
        const OutputLock writing(pk.package.masterURL(6));
        try {
            pk.package.claimNextVersion();
            FAIL() << "a master another run writes was claimed";
        } catch (const OutputLockError& error) {
            EXPECT_EQ(error.kind(), OutputLockError::Kind::held);
            EXPECT_EQ(error.output(), pk.package.masterURL(6));
        }
    }
    const ProjectPackage::NumberClaim claim = pk.package.claimNextVersion();
    EXPECT_EQ(claim.number, 6);
    EXPECT_FALSE(OutputLock::tryTake(pk.package.masterURL(6)));
}

// A run that ended between writing the project file's copy and putting it in
// place left its version's whole record in the copy: taking the master back
// takes that record, when the copy is whole and its record has the master's size.
struct LeftCopy {
    const char* name;
    bool whole;
    std::int64_t recordWidth;
    bool recordTaken;
    /// The copy's writer still runs (this very process): it is being written, not left.
    bool writerRuns = false;
};

class RecordLeftInACopy : public testing::TestWithParam<LeftCopy> {};

TEST_P(RecordLeftInACopy, IsTakenBackWithTheMaster) {
    const LeftCopy& c = GetParam();
    Package pk;
    pk.project(R"({"highestVersionNumber": 4, "versions": [{"number": 4}]})");
    TIFFWriter().writeLinear32F(ImageBuffer(5, 4), pk.package.masterURL(5));
    StackRecord record = test::fullRecord();
    record.masterWidth = c.recordWidth;
    record.masterHeight = 4;
    Recipe recipe;
    recipe.contrast = 1.4;
    VelnorProject meant = pk.package.read();
    meant.appendVersion(ProjectVersion(5, record, recipe));
    std::string text = meant.jsonText();
    if (!c.whole) text.resize(text.size() - 40);
    // Named as a writer whose process has ended names it, or as one still running.
    const std::string writer = c.writerRuns ? std::to_string(::getpid()) : "999999999";
    const fs::path copy = pk.package.url() / (".project.json.tmp-" + writer + "-0-1");
    test::writeFile(copy, text);

    EXPECT_EQ(pk.package.takeBackUnlistedMasters({}), std::vector<std::int64_t>{5});
    const auto five = pk.package.read().versionNumbered(5);
    ASSERT_TRUE(five);
    if (c.recordTaken) {
        EXPECT_EQ(five->record, record);
        EXPECT_EQ(five->recipe, recipe);
    } else {
        EXPECT_EQ(five->record.lights, std::vector<std::string>{});
        EXPECT_EQ(five->record.masterWidth, 5);
        EXPECT_FALSE(five->recipe);
    }
    // The copy is swept once it has been read; a running writer's is its own.
    EXPECT_EQ(fs::exists(copy), c.writerRuns);
}

INSTANTIATE_TEST_SUITE_P(Copies, RecordLeftInACopy,
                         testing::Values(LeftCopy{"Whole", true, 5, true}, LeftCopy{"CutShort", false, 5, false},
                                         LeftCopy{"OfAnotherMaster", true, 6, false},
                                         LeftCopy{"WhoseWriterRuns", true, 5, false, true}),
                         [](const testing::TestParamInfo<LeftCopy>& info) { return std::string(info.param.name); });

TEST(ProjectPackage, AMasterWithoutAProjectFileStartsTheProject) {
    Package pk;
    pk.master(1);
    std::vector<std::string> told;
    EXPECT_EQ(pk.package.takeBackUnlistedMasters([&](std::string_view line) { told.emplace_back(line); }),
              std::vector<std::int64_t>{1});
    EXPECT_EQ(numbers(pk.package.read()), std::vector<std::int64_t>{1});
    EXPECT_EQ(told.size(), 1u);
    // A project file that cannot be read is left as it is.
    pk.project("{not json");
    pk.master(2);
    EXPECT_ANY_THROW(pk.package.takeBackUnlistedMasters({}));
    EXPECT_EQ(pk.projectText(), "{not json");
}

// A stray master name far above the project's numbers is taken back at the
// next free number, so the numbers after it are not used up; a number within
// what a project can hold above its highest keeps its number.
struct StrayNumber {
    const char* name;
    bool projectFile;
    std::int64_t number;
    std::int64_t takenAs;
};

class StrayMasterNumber : public testing::TestWithParam<StrayNumber> {};

TEST_P(StrayMasterNumber, IsTakenBackWithinTheProjectsReach) {
    const StrayNumber& c = GetParam();
    Package pk;
    if (c.projectFile) {
        pk.project(R"({"highestVersionNumber": 4, "versions": [{"number": 4}]})");
        pk.master(4);
    }
    TIFFWriter().writeLinear32F(ImageBuffer(5, 4), pk.package.masterURL(c.number));
    const fs::path preview = pk.package.mastersURL() / ("v" + std::to_string(c.number) + ".preview.tiff");
    test::writeFile(preview, "its preview");

    std::vector<std::string> told;
    EXPECT_EQ(pk.package.takeBackUnlistedMasters([&](std::string_view line) { told.emplace_back(line); }),
              std::vector<std::int64_t>{c.takenAs});
    EXPECT_TRUE(fs::is_regular_file(pk.package.masterURL(c.takenAs)));
    EXPECT_EQ(test::readFile(pk.package.mastersURL() / ("v" + std::to_string(c.takenAs) + ".preview.tiff")),
              "its preview");
    ASSERT_EQ(told.size(), 1u);
    if (c.takenAs != c.number) {
        EXPECT_FALSE(fs::exists(pk.package.masterURL(c.number)));
        EXPECT_EQ(told[0], "The master v" + std::to_string(c.number) +
                               ".tiff carried a number beyond what the project can hold, so it was taken back as "
                               "version " +
                               std::to_string(c.takenAs) + " under the name v" + std::to_string(c.takenAs) + ".tiff.");
    }
    // The project goes on numbering after it.
    EXPECT_EQ(pk.package.read().highestVersionNumber, c.takenAs);
    EXPECT_EQ(pk.package.claimNextVersion().number, c.takenAs + 1);
}

constexpr auto reach = static_cast<std::int64_t>(VelnorProject::maxVersions);

INSTANTIATE_TEST_SUITE_P(
    Numbers, StrayMasterNumber,
    testing::Values(StrayNumber{"Largest", true, std::numeric_limits<std::int64_t>::max(), 5},
                    StrayNumber{"JustBeyondReach", true, 4 + reach + 1, 5},
                    StrayNumber{"AtTheEdgeOfReach", true, 4 + reach, 4 + reach},
                    StrayNumber{"LargestWithoutAProjectFile", false, std::numeric_limits<std::int64_t>::max(), 1}),
    [](const testing::TestParamInfo<StrayNumber>& info) { return std::string(info.param.name); });

// The command line leaves its stack record beside a version master it writes
// ("vN.stack.json"): taking the master back takes that record, when it has the
// master's size, under the master's own number or a new one; the record goes
// once the project holds it.
struct RecordBeside {
    const char* name;
    std::int64_t number;
    std::int64_t recordWidth;
    bool readable;
    bool taken;
};

class RecordBesideTheMaster : public testing::TestWithParam<RecordBeside> {};

TEST_P(RecordBesideTheMaster, IsTakenBackWithIt) {
    const RecordBeside& c = GetParam();
    Package pk;
    pk.project(R"({"highestVersionNumber": 4, "versions": [{"number": 4}]})");
    TIFFWriter().writeLinear32F(ImageBuffer(5, 4), pk.package.masterURL(c.number));
    StackRecord record = test::fullRecord();
    record.masterWidth = c.recordWidth;
    record.masterHeight = 4;
    const fs::path beside = pk.package.mastersURL() / ("v" + std::to_string(c.number) + ".stack.json");
    record.write(beside);
    if (!c.readable) test::writeFile(beside, "{\"lights\": 3}");

    EXPECT_EQ(pk.package.takeBackUnlistedMasters({}), std::vector<std::int64_t>{5});
    const auto five = pk.package.read().versionNumbered(5);
    ASSERT_TRUE(five);
    if (c.taken) {
        EXPECT_EQ(five->record, record);
        EXPECT_FALSE(fs::exists(beside));
    } else {
        EXPECT_EQ(five->record.lights, std::vector<std::string>{});
        EXPECT_EQ(five->record.masterWidth, 5);
        EXPECT_TRUE(fs::exists(beside));
    }
}

INSTANTIATE_TEST_SUITE_P(Records, RecordBesideTheMaster,
                         testing::Values(RecordBeside{"OfThisMaster", 5, 5, true, true},
                                         RecordBeside{"OfThisMasterTakenBackUnderANewNumber", 2, 5, true, true},
                                         RecordBeside{"OfAnotherMaster", 5, 6, true, false},
                                         RecordBeside{"Unreadable", 5, 5, false, false}),
                         [](const testing::TestParamInfo<RecordBeside>& info) { return std::string(info.param.name); });

// A new run's number skips every number whose master file already exists
// (a master placed or written by the command line and not listed yet), not
// only the numbers the project file has handed out.
TEST(ProjectPackage, AClaimedNumberSkipsMastersOnDisk) {
    struct Case {
        std::vector<std::int64_t> onDisk;
        std::int64_t claimed;
    };
    const std::vector<Case> cases{{{}, 4}, {{4}, 5}, {{4, 5}, 6}, {{5}, 4}, {{2}, 4}};
    for (const Case& c : cases) {
        Package pk;
        pk.project(R"({"highestVersionNumber": 3, "versions": [{"number": 3}]})");
        pk.master(3);
        for (const std::int64_t n : c.onDisk) pk.master(n);
        const ProjectPackage::NumberClaim claim = pk.package.claimNextVersion();
        EXPECT_EQ(claim.number, c.claimed) << c.onDisk.size();
        EXPECT_FALSE(OutputLock::tryTake(pk.package.masterURL(c.claimed)));
    }
}

// Only the very file a package names for a version is that version's master:
// "v03.tiff" is not version 3's, so writing it never takes version 3's
// stored preview.
TEST(ProjectPackage, AVersionMasterIsNamedExactly) {
    const fs::path package = "/x/M31.velnor";
    EXPECT_EQ(ProjectPackage::versionMaster(package / "masters/v3.tiff")->number, 3);
    EXPECT_EQ(ProjectPackage::versionMaster(package / "masters/v-3.tiff")->number, -3);
    EXPECT_EQ(ProjectPackage::versionMaster(package / "masters/v3.tiff")->package, ProjectPackage(package));
    for (const char* other : {"masters/v03.tiff", "masters/v+3.tiff", "masters/v3.TIFF", "masters/final.tiff", "v3.tiff"})
        EXPECT_FALSE(ProjectPackage::versionMaster(package / other)) << other;
    EXPECT_EQ(ProjectPackage::storedPreviews(package / "masters/v3.tiff"),
              std::vector<fs::path>{package / "previews/v3.jpg"});
    EXPECT_EQ(ProjectPackage::storedPreviews(package / "masters/v03.tiff"), std::vector<fs::path>{});
}

}  // namespace
}  // namespace velnor
