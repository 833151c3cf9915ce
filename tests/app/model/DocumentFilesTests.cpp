/*
 * Tests how an OpenDocument, either a numbered version inside a project package or a stand-alone
 * master, finds its names, recipe and preview on disk. A version takes its recipe from the
 * package's project file and its preview from the previews folder, while a stand-alone master has
 * a recipe sidecar and no stored preview. The later tests cover writes that must fail or be
 * refused without touching existing files, and how inheritLook copies a look into a new version,
 * dropping what depends on pixel positions when the master's size changed.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <filesystem>
#include <limits>
#include <string>
#include <unistd.h>

#include "app/model/DocumentFiles.hpp"
#include "core/develop/ParameterDescriptor.hpp"
#include "core/project/StackRecord.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using velnor::ProjectPackage;
using velnor::ProjectPackageError;
using velnor::ProjectVersion;
using velnor::Recipe;
using velnor::StackRecord;
using velnor::VelnorProject;
using velnor::app::OpenDocument;

namespace {

// Only the size is filled in, because inheritLook's outcome in these tests turns on whether the
// two masters' sizes agree.
StackRecord recordOf(std::int64_t width, std::int64_t height) {
    StackRecord record;
    record.masterWidth = width;
    record.masterHeight = height;
    return record;
}

// Mixes a setting that fits any picture, the contrast, with three that belong to particular
// pixels: crop, sky samples and hand-made mask. The inherit tests expect the first to survive
// always and the other three to stay or go together.
Recipe lookWithCrop() {
    Recipe look;
    look.contrast = 1.3;
    look.crop = velnor::CropRect{1, 2, 30, 20};
    look.skySamples.push_back(velnor::SkySample{5, 6, velnor::SkySample::Kind::sky});
    look.skyMaskByHand = true;
    return look;
}

/// M31.velnor with versions 1 (no recipe, 64×48) and 2 (a recipe), plus
/// whatever the test adds.
struct Package {
    // Has to be declared before the package, whose path is built from it during member
    // initialisation.
    velnor::test::TempDir dir;
    ProjectPackage package{dir / "M31.velnor"};

    Package() {
        // Also creates the package folder itself, which the project file is written into. No
        // master image is put there, as the tests need only the paths.
        fs::create_directories(package.mastersURL());
        Recipe v2;
        v2.saturation = 0.4;
        package.write(VelnorProject({ProjectVersion(1, recordOf(64, 48), std::nullopt),
                                     ProjectVersion(2, recordOf(64, 48), v2)}));
    }
    // Does not check that the project lists the number, so tests can ask for the unlisted version
    // 3.
    OpenDocument version(std::int64_t number) const {
        return OpenDocument{package.masterURL(number), OpenDocument::Version{package, number}};
    }
};

}  // namespace

TEST(OpenDocument, NamesAndPlacesOfAVersionAndAStandAloneMaster) {
    // Nothing is created on disk here, so every name has to follow from the paths alone.
    ProjectPackage package("/data/M31.velnor");
    OpenDocument version{package.masterURL(3), OpenDocument::Version{package, 3}};
    EXPECT_EQ(version.name(), "M31 · version 3");
    EXPECT_EQ(version.exportBaseName(), "M31-v3");
    EXPECT_EQ(version.url(), fs::path("/data/M31.velnor"));
    EXPECT_EQ(version.recipeHome(), fs::path("/data/M31.velnor"));
    // A version's master still has a sidecar path, but its recipe home is the package.
    EXPECT_EQ(Recipe::sidecarURL(version.master), fs::path("/data/M31.velnor/masters/v3.recipe.json"));

    OpenDocument master{"/night/M42.tiff", std::nullopt};
    EXPECT_EQ(master.name(), "M42.tiff");
    EXPECT_EQ(master.exportBaseName(), "M42");
    EXPECT_EQ(master.url(), fs::path("/night/M42.tiff"));
    EXPECT_EQ(master.recipeHome(), fs::path("/night/M42.recipe.json"));

    // A package that could not be opened is shown as its folder.
    OpenDocument unreadable{"/data/bad.velnor", std::nullopt};
    EXPECT_EQ(unreadable.name(), "bad.velnor");
    EXPECT_EQ(unreadable.exportBaseName(), "bad");
}

TEST(OpenDocument, StoredRecipeComesFromTheProjectFileForVersionMastersNeverTheirSidecar) {
    Package fixture;
    Recipe sidecar;
    sidecar.contrast = 1.7;
    // Every version gets a sidecar with contrast 1.7, even the unlisted one, so falling back to a
    // sidecar would show up as a recipe where none is expected.
    for (std::int64_t n : {1, 2, 3}) sidecar.write(Recipe::sidecarURL(fixture.package.masterURL(n)));

    auto v2 = OpenDocument::storedRecipe(fixture.package.masterURL(2));
    ASSERT_TRUE(v2);
    EXPECT_DOUBLE_EQ(v2->saturation, 0.4);
    EXPECT_FALSE(OpenDocument::storedRecipe(fixture.package.masterURL(1)));  // listed, no recipe
    EXPECT_FALSE(OpenDocument::storedRecipe(fixture.package.masterURL(3)));  // not listed
    EXPECT_EQ(fixture.version(2).storedVersionRecipe(), v2);
    EXPECT_FALSE(fixture.version(3).storedVersionRecipe());

    // A stand-alone master uses its sidecar; a broken one counts as absent.
    const fs::path master = fixture.dir / "M42.tiff";
    sidecar.write(Recipe::sidecarURL(master));
    EXPECT_EQ(OpenDocument::storedRecipe(master), sidecar);
    velnor::test::writeFile(Recipe::sidecarURL(master), "{\"contrast\": ");
    EXPECT_FALSE(OpenDocument::storedRecipe(master));
    EXPECT_FALSE((OpenDocument{master, std::nullopt}.storedVersionRecipe()));

    // A corrupt project file gives none too.
    velnor::test::writeFile(fixture.package.projectFileURL(), "\x01\x02not json");
    EXPECT_FALSE(OpenDocument::storedRecipe(fixture.package.masterURL(2)));
}

TEST(OpenDocument, RecipesReadFromDiskAreClampedToTheirParameterRanges) {
    velnor::test::TempDir dir;
    const fs::path master = dir / "M42.tiff";
    // Values outside a range move to its nearest end: 1e9 becomes the upper bound and -50 the
    // lower. The extra command key does not keep the rest from being read.
    velnor::test::writeFile(Recipe::sidecarURL(master),
                            R"({"saturation": 1e9, "contrast": -50, "blackLevel": 0.2, "starDefinition": 9999,
                                "cliCommand": "rm -rf /"})");
    auto read = OpenDocument::storedRecipe(master);
    ASSERT_TRUE(read);
    const auto& saturation = velnor::ParameterDescriptor::saturation().range;
    EXPECT_DOUBLE_EQ(read->saturation, saturation.upperBound);
    EXPECT_DOUBLE_EQ(read->contrast, velnor::ParameterDescriptor::contrast().range.lowerBound);
    EXPECT_DOUBLE_EQ(read->blackLevel, 0.2);  // in range: unchanged
    EXPECT_LE(static_cast<double>(read->starDefinition),
              velnor::ParameterDescriptor::starDefinition().range.upperBound);
    // The defaults lie inside their ranges, so clamping must not alter an untouched recipe.
    EXPECT_EQ(velnor::app::sanitizedRecipe(Recipe()), Recipe());
}

TEST(OpenDocument, PreviewIsStoredAsJpegForAVersionOnlyAndReadBack) {
    Package fixture;
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(QColor(200, 40, 40));

    // Without a version there is no preview to store, and not even the previews folder may appear.
    OpenDocument{fixture.dir / "M42.tiff", std::nullopt}.savePreview(picture);
    EXPECT_FALSE(fs::exists(fixture.package.previewsURL()));

    auto document = fixture.version(2);
    EXPECT_TRUE(document.loadPreview().isNull());
    document.savePreview(picture);  // creates previews/
    ASSERT_TRUE(fs::is_regular_file(fixture.package.previewURL(2)));
    QImage read = document.loadPreview();
    ASSERT_EQ(read.size(), picture.size());
    // JPEG is lossy, so a red of 200 may come back as anything from 194 to 206.
    EXPECT_NEAR(QColor(read.pixel(10, 10)).red(), 200, 6);

    // A truncated or garbage file reads as no preview.
    velnor::test::writeFile(fixture.package.previewURL(2), "\xFF\xD8\xFF garbage");
    EXPECT_TRUE(document.loadPreview().isNull());
}

TEST(OpenDocument, PreviewIsNeverWrittenThroughALink) {
    Package fixture;
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::white);
    const fs::path outside = fixture.dir / "outside";
    fs::create_directories(outside);

    // previews/ itself a link to a folder elsewhere.
    fs::create_directory_symlink(outside, fixture.package.previewsURL());
    // A refused save returns quietly; an exception here would fail the test.
    fixture.version(2).savePreview(picture);
    EXPECT_TRUE(fs::is_empty(outside));
    // Removes the link itself and leaves the outside folder in place for the next step.
    fs::remove(fixture.package.previewsURL());

    // vN.jpg a link to a file elsewhere.
    fs::create_directories(fixture.package.previewsURL());
    velnor::test::writeFile(outside / "victim", "keep");
    fs::create_symlink(outside / "victim", fixture.package.previewURL(2));
    fixture.version(2).savePreview(picture);
    EXPECT_EQ(velnor::test::readFile(outside / "victim"), "keep");
    // The link must be neither followed nor replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(fixture.package.previewURL(2)));

    // The project folder itself swapped for a link to another project.
    const fs::path other = fixture.dir / "other.velnor";
    // The previews folder already exists in the other project, so a save that followed the link
    // would have a place to write to.
    fs::create_directories(other / "previews");
    fs::rename(fixture.package.url(), fixture.dir / "moved.velnor");
    fs::create_directory_symlink(other, fixture.package.url());
    fixture.version(2).savePreview(picture);
    EXPECT_TRUE(fs::is_empty(other / "previews"));
}

TEST(OpenDocument, SidecarIsWrittenWithItsCommandAndAFailedWriteLeavesTheOldOne) {
    velnor::test::TempDir dir;
    fs::create_directories(dir / "night");
    // The master sits in a subfolder so that write permission can be taken from that folder alone.
    OpenDocument document{dir / "night" / "M42.tiff", std::nullopt};
    Recipe first;
    first.saturation = 0.3;
    document.writeSidecar(first);
    const fs::path sidecar = dir / "night" / "M42.recipe.json";
    const std::string written = velnor::test::readFile(sidecar);
    // Looked up in the raw text, since comparing the recipe read back would not show whether the
    // command was written.
    EXPECT_NE(written.find("\"cliCommand\""), std::string::npos);
    EXPECT_EQ(Recipe::read(sidecar), first);

    // A recipe that cannot be encoded fails before anything is written.
    Recipe broken;
    // JSON has no way to write NaN, so encoding fails.
    broken.contrast = std::numeric_limits<double>::quiet_NaN();
    EXPECT_ANY_THROW(document.writeSidecar(broken));
    EXPECT_EQ(velnor::test::readFile(sidecar), written);

    // Skips only what follows; the expectations above have already run.
    if (geteuid() == 0) GTEST_SKIP() << "a read-only folder does not stop root";
    // Without write permission on the folder, no file can be created or renamed in it.
    fs::permissions(dir / "night", fs::perms::owner_read | fs::perms::owner_exec);
    Recipe second;
    second.saturation = 0.6;
    EXPECT_ANY_THROW(document.writeSidecar(second));
    // Restored before the last check so that the temporary folder can be cleaned up.
    fs::permissions(dir / "night", fs::perms::owner_all);
    EXPECT_EQ(velnor::test::readFile(sidecar), written);
}

TEST(OpenDocument, InheritLookCases) {
    struct Case {
        const char* name;
        /// The previous master: a version number of the package, or a stand-alone file.
        std::optional<std::int64_t> previousVersion;
        /// The stand-alone previous master's record sidecar size (none: no sidecar).
        std::optional<std::pair<int, int>> previousSidecar;
        /// The new version's record size.
        std::pair<int, int> newSize;
        bool cropKept;
        const char* note;
    };
    // Version 1 is 64×48, so a new size of 80×60 counts as a changed master. In the last row the
    // previous master has no record, so there is no size to compare: the crop stays and no note is
    // given.
    const Case cases[] = {
        {"same pixels, version", 1, std::nullopt, {64, 48}, true, nullptr},
        {"changed pixels, version", 1, std::nullopt, {80, 60}, false,
         "Adjustments carried over from version 1, but the master changed: the crop was dropped, draw it again."},
        {"changed pixels, file", std::nullopt, std::pair{64, 48}, {80, 60}, false,
         "Adjustments carried over from M42.tiff, but the master changed: the crop was dropped, draw it again."},
        {"no previous record", std::nullopt, std::nullopt, {80, 60}, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Package fixture;
        fixture.package.update([&](VelnorProject& project) {
            // Appended without a recipe, because inheritLook fills only a version that has none.
            project.appendVersion(ProjectVersion(3, recordOf(c.newSize.first, c.newSize.second), std::nullopt));
        });
        fs::path previous = fixture.dir / "M42.tiff";
        if (c.previousVersion) previous = fixture.package.masterURL(*c.previousVersion);
        if (c.previousSidecar)
            recordOf(c.previousSidecar->first, c.previousSidecar->second).write(StackRecord::sidecarURL(previous));

        // The note is returned only when a crop was dropped, and it names the previous master by
        // version number or file name.
        auto note = OpenDocument::inheritLook(lookWithCrop(), previous, fixture.package.masterURL(3));
        EXPECT_EQ(note, c.note ? std::optional<std::string>(c.note) : std::nullopt);
        auto stored = fixture.package.read().versionNumbered(3)->recipe;
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->crop.has_value(), c.cropKept);
        EXPECT_EQ(stored->skySamples.empty(), !c.cropKept);
        EXPECT_EQ(stored->skyMaskByHand, c.cropKept);
        EXPECT_DOUBLE_EQ(stored->contrast, 1.3);
    }
}

TEST(OpenDocument, InheritLookLeavesAVersionWithARecipeAndAnyOtherMasterAlone) {
    Package fixture;
    // Comparing the file's text also catches a rewrite that changes its bytes but not its meaning.
    const std::string before = velnor::test::readFile(fixture.package.projectFileURL());
    // Version 2 has a recipe; version 7 is not listed; a stand-alone master is no version.
    EXPECT_FALSE(OpenDocument::inheritLook(lookWithCrop(), fixture.package.masterURL(1), fixture.package.masterURL(2)));
    EXPECT_FALSE(OpenDocument::inheritLook(lookWithCrop(), fixture.package.masterURL(1), fixture.package.masterURL(7)));
    EXPECT_FALSE(OpenDocument::inheritLook(lookWithCrop(), fixture.package.masterURL(1), fixture.dir / "M42.tiff"));
    EXPECT_EQ(velnor::test::readFile(fixture.package.projectFileURL()), before);

    // Without a crop the changed master drops the samples quietly.
    fixture.package.update([](VelnorProject& project) {
        project.appendVersion(ProjectVersion(3, recordOf(80, 60), std::nullopt));
    });
    Recipe look = lookWithCrop();
    look.crop.reset();
    // An empty result does not mean that nothing was stored: the look is saved below, minus its
    // samples and mask, and only the note is missing.
    EXPECT_FALSE(OpenDocument::inheritLook(look, fixture.package.masterURL(1), fixture.package.masterURL(3)));
    auto stored = fixture.package.read().versionNumbered(3)->recipe;
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->skySamples.empty());
    EXPECT_FALSE(stored->skyMaskByHand);

    // An unreadable project file is an error.
    velnor::test::writeFile(fixture.package.projectFileURL(), "{");
    EXPECT_ANY_THROW(OpenDocument::inheritLook(look, fixture.package.masterURL(1), fixture.package.masterURL(3)));

    // A project folder swapped for a link to another project is refused, and that project keeps its file.
    const ProjectPackage other(fixture.dir / "other.velnor");
    // Lists a version 3 without a recipe, exactly the slot inheritLook would fill, so a followed
    // link would change this file.
    other.write(VelnorProject({ProjectVersion(3, recordOf(64, 48), std::nullopt)}));
    const std::string others = velnor::test::readFile(other.projectFileURL());
    fs::rename(fixture.package.url(), fixture.dir / "moved.velnor");
    fs::create_directory_symlink(other.url(), fixture.package.url());
    EXPECT_THROW(OpenDocument::inheritLook(look, fixture.package.masterURL(1), fixture.package.masterURL(3)),
                 ProjectPackageError);
    EXPECT_EQ(velnor::test::readFile(other.projectFileURL()), others);
}
