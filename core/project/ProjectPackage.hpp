#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/Error.hpp"
#include "core/develop/Recipe.hpp"
#include "core/develop/RecipeFile.hpp"
#include "core/image/Parallel.hpp"
#include "core/project/StackRecord.hpp"
#include "core/util/AtomicFile.hpp"
#include "core/util/OpenFolder.hpp"
#include "core/util/OutputLock.hpp"

namespace velnor {

/// Errors of the project package's own making (file-system and JSON errors
/// reach callers as they are).
class ProjectPackageError : public Error {
public:
    enum class Kind {
        /// "The project file has no version N"
        missingVersion,
        /// An item that is not a regular file stands where a version's master or preview belongs.
        notARegularFile,
        /// The highest version number already is the largest integer.
        noVersionNumberLeft,
        /// The package's "masters" or "previews" folder is a symbolic link.
        linkedFolder,
    };

    static ProjectPackageError missingVersion(std::int64_t number);
    static ProjectPackageError notARegularFile(const std::filesystem::path& path);
    static ProjectPackageError noVersionNumberLeft();
    static ProjectPackageError linkedFolder(const std::filesystem::path& folder);

    Kind kind() const { return kind_; }
    /// The requested version number (`missingVersion`).
    std::int64_t number() const { return number_; }
    /// The offending item (`notARegularFile`, `linkedFolder`).
    const std::filesystem::path& path() const { return path_; }

private:
    ProjectPackageError(Kind kind, const std::string& message, std::int64_t number, std::filesystem::path path)
        : Error(message), kind_(kind), number_(number), path_(std::move(path)) {}
    Kind kind_;
    std::int64_t number_ = 0;
    std::filesystem::path path_;
};

/// One numbered version of a package: its number (which also names its master
/// and preview files), its stack record and the recipe saved for it.
///
/// JSON: "number" and "record" always written, "recipe" only when present. On
/// reading a missing or null "number" is 0, "record" the empty record, "recipe" none.
struct ProjectVersion {
    std::int64_t number = 0;
    StackRecord record;
    std::optional<Recipe> recipe;

    ProjectVersion() = default;
    ProjectVersion(std::int64_t number, StackRecord record, std::optional<Recipe> recipe)
        : number(number), record(std::move(record)), recipe(std::move(recipe)) {}

    bool operator==(const ProjectVersion&) const = default;

    /// Throws `RecordCodingError` or `RecipeCodingError`.
    static ProjectVersion fromJSON(const nlohmann::json& object);
    nlohmann::json toJSON() const;
};

/// The content of "project.json".
///
/// JSON: {"highestVersionNumber", "version", "versions"}, all always written.
/// On reading a missing or null "version" is 1, "versions" empty and
/// "highestVersionNumber" the highest listed number (0 for none); a stored
/// "highestVersionNumber" is taken as it is, even below a listed number. Other
/// keys are ignored.
class VelnorProject {
public:
    /// The format version of new projects.
    static constexpr std::int64_t currentVersion = 1;
    /// The most versions a project file may list to be read: far above what
    /// stacking ever makes, and small enough that reading one stays light.
    static constexpr std::size_t maxVersions = 10'000;

    /// Format version of the file; a value read is written back unchanged.
    std::int64_t version = currentVersion;
    /// The highest version number ever handed out in the package. Changing the
    /// version list raises it to the list's highest number; nothing lowers it.
    std::int64_t highestVersionNumber = 0;

    /// Format version 1, no versions, highest number 0.
    VelnorProject() = default;
    /// Format version 1, the list, and the list's highest number.
    explicit VelnorProject(std::vector<ProjectVersion> versions);

    /// The versions in file order.
    const std::vector<ProjectVersion>& versions() const { return versions_; }
    /// Replaces the list; raises `highestVersionNumber` to its highest number.
    void setVersions(std::vector<ProjectVersion> versions);
    /// Appends a version at the end; raises `highestVersionNumber`.
    void appendVersion(ProjectVersion version);
    /// Lets `change` edit the list in place, then raises `highestVersionNumber`.
    void changeVersions(const std::function<void(std::vector<ProjectVersion>&)>& change);

    /// The last version in file order (not the highest-numbered); none for an empty list.
    std::optional<ProjectVersion> latest() const;
    /// The first version in file order numbered `number`; none when there is none.
    std::optional<ProjectVersion> versionNumbered(std::int64_t number) const;
    /// `highestVersionNumber` + 1, without looking at any file. Throws
    /// `ProjectPackageError::noVersionNumberLeft` at the largest integer.
    std::int64_t nextVersionNumber() const;

    /// The largest number of the list; 0 for an empty list.
    static std::int64_t highestNumber(const std::vector<ProjectVersion>& in);

    bool operator==(const VelnorProject&) const = default;

    /// Throws `RecordCodingError` or `RecipeCodingError`.
    static VelnorProject fromJSON(const nlohmann::json& object);
    /// The project of `object` with `versions` as its list, decoded already
    /// from its "versions" (whose content is not looked at again). Throws as `fromJSON`.
    static VelnorProject fromJSON(const nlohmann::json& object, std::vector<ProjectVersion> versions);
    nlohmann::json toJSON() const;
    /// The file's text: `toJSON` pretty-printed with keys sorted, built one
    /// version at a time. Throws `RecordCodingError` (invalidValue) when a
    /// number is not finite or a text is not UTF-8.
    std::string jsonText() const;

private:
    std::vector<ProjectVersion> versions_;
};

struct VersionMaster;

/// A project package: a folder with the extension "velnor" holding
/// "project.json", the version masters "masters/vN.tiff" and their previews
/// "previews/vN.jpg". A value naming the folder; nothing is cached, every read
/// sees the disk as it is.
///
/// Every change of "project.json" goes to a temporary file renamed into place,
/// and is made while holding an advisory lock (flock) on the package's lock
/// file ".project.lock", so this system's writers (the command line and the
/// application) never interleave a read-change-write.
///
/// Each call on the disk works relative to the package folder, opened once
/// for the call. A value made by `opened` holds the folder open instead, and
/// it and its copies do everything relative to that one folder, never
/// through a link: what a run does from start to end stays in the project it
/// started in, even when its path is swapped meanwhile for another folder or
/// a link.
class ProjectPackage {
public:
    static constexpr std::string_view pathExtension = "velnor";
    static constexpr std::string_view typeIdentifier = "se.brimholt.velnor.project";
    /// Name of the lock file inside the package.
    static constexpr std::string_view lockFileName = ".project.lock";
    /// The largest "project.json" that is read, far above any real project (a
    /// version of a night of a thousand lights takes under a megabyte); a larger
    /// file is refused by its size before anything is read.
    static constexpr std::uintmax_t projectFileByteLimit = std::uintmax_t{512} << 20;
    /// The most JSON values a project file may hold to be read: well above the
    /// values of a real file of `projectFileByteLimit` bytes, so that a file of
    /// tiny values is refused early and costs no more to read than a real one.
    static constexpr std::uint64_t projectFileValueLimit = std::uint64_t{24} << 20;
    /// The most JSON values held at once while a project file is read: each
    /// version is decoded and let go as soon as it is read, so this is what the
    /// largest version can hold (a record file's and a recipe file's values),
    /// and a file of tiny values is refused long before it costs much memory.
    static constexpr std::uint64_t projectFileHeldValueLimit =
        StackRecord::fileValueLimit + RecipeFile::valueLimit + 1024;

    /// Names a package folder; nothing is created or tested.
    explicit ProjectPackage(std::filesystem::path url);

    const std::filesystem::path& url() const { return url_; }

    /// The package with its folder opened now, without following a link at
    /// its name, and held open for the value and its copies. With `create`,
    /// the folder (and the folders above it) is made first when absent.
    /// Throws `ProjectPackageError::linkedFolder` when a symbolic link stands
    /// at the package's name, and the file-system error when it cannot be
    /// opened (`ENOENT` when there is none).
    ProjectPackage opened(bool create = false) const;
    /// Whether the value holds its folder open (`opened`).
    bool isOpen() const { return folder_ != nullptr; }
    /// Whether the package's path still leads to the folder held open (a
    /// value that holds none: whether a folder is there).
    bool stillAtItsPath() const;

    // ---- From the path alone ----

    /// True when the extension, lower-cased, is "velnor".
    static bool isPackage(const std::filesystem::path& location);
    /// N of a master file "vN.tiff" (extension in any case; N an optional sign and
    /// ASCII digits fitting 64 bits); none for any other name.
    static std::optional<std::int64_t> versionNumber(const std::filesystem::path& ofMaster);
    /// The package whose "masters" folder holds this version master; none otherwise.
    static std::optional<ProjectPackage> containing(const std::filesystem::path& master);
    /// The package and number of `master` when it is the very file
    /// `masterURL` names ("masters/vN.tiff"); none for any other name, also
    /// one that `containing` reads a number from ("v03.tiff", "v3.TIFF").
    static std::optional<VersionMaster> versionMaster(const std::filesystem::path& master);

    /// The folder name without its extension.
    std::string name() const;
    std::filesystem::path projectFileURL() const;
    std::filesystem::path mastersURL() const;
    std::filesystem::path masterURL(std::int64_t number) const;
    std::filesystem::path previewsURL() const;
    std::filesystem::path previewURL(std::int64_t number) const;

    // ---- On disk ----

    /// Whether any item exists at "project.json".
    bool exists() const;
    /// Reads "project.json". Throws `std::filesystem::filesystem_error` when it
    /// cannot be read or is larger than `projectFileByteLimit` (code `EFBIG`),
    /// `RecordCodingError`/`RecipeCodingError` when it is not a project (JSON
    /// nested deeper than `JSONFile::maxDepth` included), and `CancellationError`
    /// when the token answers true while the file is parsed.
    VelnorProject read(const CancellationToken& cancellation = CancellationToken::none) const;
    /// Creates "masters" (with the package folder) and replaces "project.json" with
    /// the project as given. Temporary files that ended processes left in the
    /// package, its "masters" and its "previews" are removed on the way. Throws the file-system error, or `RecordCodingError`
    /// when the project cannot be encoded (the file is then untouched).
    void write(const VelnorProject& project) const;
    /// Replaces the recipe of the first version numbered `version` and writes the
    /// project back. Throws `ProjectPackageError::missingVersion` (file untouched)
    /// when no version has that number, and every error of `read` and `write`.
    void saveRecipe(const Recipe& recipe, std::int64_t version) const;
    /// The first number above the project's highest whose master file is absent.
    /// Throws `ProjectPackageError::noVersionNumberLeft` when no such number exists.
    std::int64_t nextVersionNumber(const VelnorProject& project) const;
    /// A version number handed to a stack run, with the output lock of its
    /// master held for as long as the value lives.
    struct NumberClaim {
        std::int64_t number;
        OutputLock lock;
    };
    /// Numbers the master of a new stack run under the package's lock: the
    /// project's `nextVersionNumber` (1 without a project file), with the
    /// output lock of that master taken, so that no other run (the command
    /// line included) writes the same master meanwhile. Throws
    /// `OutputLockError` (`held`) when another run is writing that master,
    /// and the errors of `read`.
    NumberClaim claimNextVersion() const;
    /// Byte size of version N's master; none when it cannot be read.
    std::optional<std::int64_t> masterSize(std::int64_t number) const;
    /// Removes every version numbered N from the project, writes the project
    /// (the highest number stays), then deletes N's master and preview files when
    /// present, and the master's companions (`companionNames`) that are
    /// regular files (anything else there is left alone, never followed). Throws on a failed read (nothing changes), with
    /// `ProjectPackageError::linkedFolder` when "masters" or "previews" is a
    /// symbolic link (nothing changes), with
    /// `ProjectPackageError::notARegularFile` when a folder, link or other
    /// non-file stands at either place (nothing changes; nothing is followed), on a
    /// failed write (nothing is deleted), and on a failed deletion (the project
    /// no longer lists N).
    void removeVersion(std::int64_t number) const;

    /// Before anything is written into or removed from the package of the
    /// version master at `master`: throws `ProjectPackageError::linkedFolder`
    /// when its "masters" or "previews" folder is a symbolic link, which would
    /// take the write or the deletion outside the project. Does nothing for a
    /// master that is no version of a package.
    static void refuseLinkedFolders(const std::filesystem::path& master);
    /// Stages the master at `master` for writing (`AtomicFile::Staged`): its
    /// folder is opened once and the master is written and put in place
    /// relative to it. For a version master of a package that folder is
    /// "masters", opened without following a link, so a folder swapped for a
    /// link after any earlier check still takes nothing outside the project:
    /// throws `ProjectPackageError::linkedFolder` when "masters" or "previews"
    /// is a link, and the file-system error when the file cannot be staged.
    static std::unique_ptr<AtomicFile::Staged> stageMaster(const std::filesystem::path& master);
    /// Throws `ProjectPackageError::linkedFolder` when "masters" or
    /// "previews" is a symbolic link.
    void refuseLinkedFolders() const;
    /// Stages version N's master in "masters", reached
    /// from the package folder without following a link. Throws
    /// `ProjectPackageError::linkedFolder` when "masters" or "previews" is a
    /// link, and the file-system error when the file cannot be staged.
    std::unique_ptr<AtomicFile::Staged> stageMaster(std::int64_t number) const;
    /// Version N's stored preview, named in the "previews" folder held open,
    /// to be removed when its master is replaced; nothing when there is no
    /// "previews" folder. Throws `ProjectPackageError::linkedFolder` when it is a link.
    std::vector<AtomicFile::FolderEntry> storedPreview(std::int64_t number) const;
    /// Replaces version N's stored preview with `bytes` (atomically), in
    /// "previews" (made when absent) reached from the package folder without
    /// following a link. Throws `ProjectPackageError::linkedFolder` when
    /// "previews" is a link, `ProjectPackageError::notARegularFile` when
    /// something else than a regular file stands at the preview's name (it
    /// stays), and the file-system error when the package folder cannot be
    /// opened or the file written. Returns false when the preview is in place
    /// but its folder could not be flushed.
    bool writeStoredPreview(std::int64_t number, std::string_view bytes) const;
    /// The names of the files written beside a master named `masterName` (in
    /// any folder) that belong to it: its preview TIFF with that preview's
    /// starless and stars layers, its recipe and its stack record
    /// ("v3.preview.tiff", "v3.preview.starless.tiff", "v3.preview.stars.tiff",
    /// "v3.recipe.json", "v3.stack.json" for "v3.tiff").
    static std::vector<std::string> companionNames(const std::string& masterName);
    /// The files made from the version master at `master` that go when it is
    /// replaced: its stored preview; nothing for a master that is not named
    /// as its version's master (`versionMaster`).
    static std::vector<std::filesystem::path> storedPreviews(const std::filesystem::path& master);

    /// Lists again the masters that no version lists, which a stack run ended
    /// between writing its master and recording it (or a command-line run into
    /// the package) leaves behind. A master "vN.tiff" numbered above the
    /// highest number handed out, by no more than a project lists versions
    /// (`VelnorProject::maxVersions`), becomes version N again; one numbered at or
    /// below it (its number handed out before), or beyond that reach, is
    /// renamed to the first number above all handed out whose master is absent
    /// and unlocked, and becomes that version, while the stored preview of its
    /// old number goes and the pictures the command line wrote beside it
    /// ("vN.preview.tiff" and its starless and stars layers) move with it. No
    /// master is ever deleted. The record is the stack record beside the master
    /// ("vN.stack.json", which goes once the project holds it), else the one a
    /// copy of the project file that an ended writer left behind holds for a
    /// number never handed out; either only when it has the master's size;
    /// otherwise what the file can say (its size and date). Each is told to
    /// `tell` in one sentence. Only
    /// regular files are looked at, nothing is done through a linked "masters"
    /// folder, and a master whose output lock another run holds (it is still
    /// being written) is left to that run. Works under the package's lock;
    /// writes the project only when something changed (a package without a
    /// project file gets one). Returns the numbers of the versions taken back.
    /// Throws the errors of `read` and `write`.
    std::vector<std::int64_t> takeBackUnlistedMasters(const std::function<void(std::string_view)>& tell) const;

    /// Before the version master at `master` is written or replaced: removes
    /// that version's stored preview, so that a version never shows the picture
    /// of an earlier master; the preview is made anew from the new master. Does
    /// nothing for a master that is no version of a package, or when no
    /// preview exists; only a regular file is removed, a link is never
    /// followed. Throws `ProjectPackageError::linkedFolder` for a linked
    /// "previews" folder, and the file-system error when the preview cannot be removed.
    static void removePreviewBeforeReplacing(const std::filesystem::path& master);

    /// One locked read-change-write: reads the project, applies `change` and
    /// writes the result. Returns the project written. Errors as `read` and `write`.
    VelnorProject update(const std::function<void(VelnorProject&)>& change) const;
    /// Appends a new version under the lock and writes the project; a version
    /// of the same number already listed (one taken back by
    /// `takeBackUnlistedMasters` while the run was ending) gets the new record
    /// instead, keeping its recipe when the new version has none. Without a
    /// project file a new project is started; a project file that exists but
    /// cannot be read is an error and stays as it is. Numbers that JSON cannot
    /// hold are taken out of the record with one warning line each to `warn`, so
    /// the version is still recorded. Returns the project written.
    VelnorProject appendVersion(ProjectVersion version, const std::function<void(std::string_view)>& warn) const;

    /// Two values name the same package (whether either holds it open or not).
    bool operator==(const ProjectPackage& other) const { return url_ == other.url_; }

private:
    /// The folder for one call: the one held open, or the path opened now;
    /// none when there is no folder at the path.
    std::shared_ptr<const OpenFolder> folder() const;
    /// As `folder`, made first (with "masters") when absent.
    std::shared_ptr<const OpenFolder> folderMade() const;
    /// The package folder's child `name`, never through a link
    /// (`ProjectPackageError::linkedFolder`); none when absent, unless `create`.
    std::shared_ptr<const OpenFolder> child(const OpenFolder& package, const std::string& name, bool create) const;
    bool exists(const OpenFolder* package) const;
    VelnorProject read(const OpenFolder* package, const CancellationToken& cancellation) const;
    std::int64_t nextVersionNumber(const VelnorProject& project, const OpenFolder* masters) const;
    void writeUnlocked(const OpenFolder& package, const VelnorProject& project) const;
    /// Reads the project file `name` in `folder` as `read` does.
    static VelnorProject readProjectFile(const OpenFolder& folder, const std::string& name,
                                         const CancellationToken& cancellation = CancellationToken::none);
    /// The whole projects held by the temporary copies of "project.json" that
    /// ended processes left in the package, newest first.
    std::vector<VelnorProject> projectsLeftInTemporaries(const OpenFolder& package) const;
    std::filesystem::path url_;
    /// The folder held open by `opened`; none for a value naming a path.
    std::shared_ptr<const OpenFolder> folder_;
};

/// A master named exactly as its package names that version's master.
struct VersionMaster {
    ProjectPackage package;
    std::int64_t number;
};

void to_json(nlohmann::json& j, const ProjectVersion& version);
void from_json(const nlohmann::json& j, ProjectVersion& version);
void to_json(nlohmann::json& j, const VelnorProject& project);
void from_json(const nlohmann::json& j, VelnorProject& project);

}  // namespace velnor
