#include "core/project/ProjectPackage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <span>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>
#include <tiffio.h>

#include "core/image/LibTIFFQuiet.hpp"
#include "core/project/JSONFile.hpp"
#include "core/util/AtomicFile.hpp"
#include "core/util/FolderSweep.hpp"
#include "core/util/JSONNumbers.hpp"

namespace velnor {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- Errors ----

ProjectPackageError ProjectPackageError::missingVersion(std::int64_t number) {
    return ProjectPackageError(Kind::missingVersion, "The project file has no version " + std::to_string(number), number,
                               {});
}

ProjectPackageError ProjectPackageError::notARegularFile(const fs::path& path) {
    return ProjectPackageError(Kind::notARegularFile,
                               "The item at " + path.string() + " is not a regular file, so it was not removed.", 0, path);
}

ProjectPackageError ProjectPackageError::linkedFolder(const fs::path& folder) {
    return ProjectPackageError(Kind::linkedFolder,
                               "The folder " + folder.string() +
                                   " is a symbolic link, so nothing is written into it or removed from it, as that "
                                   "could change files outside the project.",
                               0, folder);
}

ProjectPackageError ProjectPackageError::noVersionNumberLeft() {
    return ProjectPackageError(Kind::noVersionNumberLeft, "The project has no version number left to hand out.", 0, {});
}

namespace {

using Kind = RecordCodingError::Kind;

[[noreturn]] void fail(Kind kind, const std::string& message) { throw RecordCodingError(kind, message); }

const json* present(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::int64_t integerValue(const json& v, const std::string& what) {
    return JSONNumbers::checkedInteger<RecordCodingError>(v, what);
}

constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();

/// Whether a symbolic link stands at the path (a dangling one included).
bool isLink(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

/// Throws `linkedFolder` for the first of the package's folders that is a link.
void refuseLinks(const ProjectPackage& package) {
    for (const fs::path& folder : {package.mastersURL(), package.previewsURL()})
        if (isLink(folder)) throw ProjectPackageError::linkedFolder(folder);
}

/// The width and height a TIFF file's first picture claims; none when it is no TIFF.
std::optional<std::pair<std::int64_t, std::int64_t>> tiffSize(int folder, const std::string& name) {
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    silenceLibtiff();
    // Only the header and the first directory are read; closing the TIFF closes the descriptor.
    TIFF* tif = TIFFFdOpen(fd, name.c_str(), "rm");
    if (!tif) {
        ::close(fd);
        return std::nullopt;
    }
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    const bool known = TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) == 1 && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) == 1;
    TIFFClose(tif);
    if (!known) return std::nullopt;
    return std::pair<std::int64_t, std::int64_t>(width, height);
}

/// The files the command line writes beside a version master named
/// `masterName`, which belong to it: its preview TIFF and that preview's
/// starless and stars layers.
std::vector<std::string> picturesBeside(const std::string& masterName) {
    const std::string stem = fs::path(masterName).stem().string();
    return {stem + ".preview.tiff", stem + ".preview.starless.tiff", stem + ".preview.stars.tiff"};
}

/// Whether a regular file (not a link) of that name stands in the open folder.
bool regularFileIn(int folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

/// Whether a project whose highest number handed out is `handedOut` can hold
/// version `number`: no more numbers above the highest than a project file
/// lists versions at most. A stray name far beyond would use up every number
/// after it.
bool withinReach(std::int64_t number, std::int64_t handedOut) {
    constexpr auto cap = static_cast<std::int64_t>(VelnorProject::maxVersions);
    return handedOut > largest - cap || number <= handedOut + cap;
}

/// The path without trailing separators, so its last component is the folder's name.
fs::path trimmed(fs::path path) {
    while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

/// An exclusive advisory lock on the package's lock file, held for the object's life.
/// Without a package folder there is nothing to protect and no lock is taken.
class PackageLock {
public:
    explicit PackageLock(const OpenFolder* package) {
        if (!package) return;
        const std::string name(ProjectPackage::lockFileName);
        const fs::path file = package->pathOf(name);
        fd_ = ::openat(package->descriptor(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd_ < 0 && (errno == EROFS || errno == EACCES))
            fd_ = ::openat(package->descriptor(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd_ < 0) {
            const int e = errno;
            // A package folder we may not touch: the read or write that follows reports it.
            if (e == ENOENT || e == EROFS || e == EACCES) return;
            throw fs::filesystem_error("cannot open the project lock file", file, std::error_code(e, std::generic_category()));
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd_);
            throw fs::filesystem_error("cannot lock the project", file, std::error_code(e, std::generic_category()));
        }
    }
    ~PackageLock() {
        if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
    }
    PackageLock(const PackageLock&) = delete;
    PackageLock& operator=(const PackageLock&) = delete;

private:
    int fd_ = -1;
};

/// Whether any item (a dangling link included) is named `name` in `folder`.
bool itemIn(const OpenFolder* folder, const std::string& name) {
    struct stat info {};
    return folder && ::fstatat(folder->descriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string masterName(std::int64_t number) { return "v" + std::to_string(number) + ".tiff"; }
std::string previewName(std::int64_t number) { return "v" + std::to_string(number) + ".jpg"; }

const std::string projectFileName = "project.json";

}  // namespace

// ---- ProjectVersion ----

ProjectVersion ProjectVersion::fromJSON(const json& object) {
    if (!object.is_object()) fail(Kind::typeMismatch, "A version in the project file is not an object.");
    ProjectVersion v;
    if (const json* n = present(object, "number")) v.number = integerValue(*n, "A version's \"number\" value");
    if (const json* r = present(object, "record")) v.record = StackRecord::fromJSON(*r);
    if (const json* r = present(object, "recipe")) v.recipe = Recipe::fromJSON(*r);
    return v;
}

json ProjectVersion::toJSON() const {
    json j = json::object();
    j["number"] = number;
    j["record"] = record.toJSON();
    if (recipe) j["recipe"] = recipe->toJSON();
    return j;
}

// ---- VelnorProject ----

VelnorProject::VelnorProject(std::vector<ProjectVersion> versions)
    : highestVersionNumber(highestNumber(versions)), versions_(std::move(versions)) {}

std::int64_t VelnorProject::highestNumber(const std::vector<ProjectVersion>& list) {
    if (list.empty()) return 0;
    std::int64_t highest = list.front().number;
    for (const auto& v : list) highest = std::max(highest, v.number);
    return highest;
}

void VelnorProject::setVersions(std::vector<ProjectVersion> versions) {
    versions_ = std::move(versions);
    highestVersionNumber = std::max(highestVersionNumber, highestNumber(versions_));
}

void VelnorProject::appendVersion(ProjectVersion version) {
    versions_.push_back(std::move(version));
    highestVersionNumber = std::max(highestVersionNumber, highestNumber(versions_));
}

void VelnorProject::changeVersions(const std::function<void(std::vector<ProjectVersion>&)>& change) {
    change(versions_);
    highestVersionNumber = std::max(highestVersionNumber, highestNumber(versions_));
}

std::optional<ProjectVersion> VelnorProject::latest() const {
    if (versions_.empty()) return std::nullopt;
    return versions_.back();
}

std::optional<ProjectVersion> VelnorProject::versionNumbered(std::int64_t number) const {
    for (const auto& v : versions_)
        if (v.number == number) return v;
    return std::nullopt;
}

std::int64_t VelnorProject::nextVersionNumber() const {
    if (highestVersionNumber == largest) throw ProjectPackageError::noVersionNumberLeft();
    return highestVersionNumber + 1;
}

VelnorProject VelnorProject::fromJSON(const json& object) {
    std::vector<ProjectVersion> versions;
    if (const json* v = object.is_object() ? present(object, "versions") : nullptr; v && v->is_array()) {
        if (v->size() > maxVersions) throw JSONFile::TooLargeError("The project file lists more versions than can be read.");
        versions.reserve(v->size());
        for (const json& entry : *v) versions.push_back(ProjectVersion::fromJSON(entry));
    }
    return fromJSON(object, std::move(versions));
}

VelnorProject VelnorProject::fromJSON(const json& object, std::vector<ProjectVersion> versions) {
    if (!object.is_object()) fail(Kind::dataCorrupted, "The project file is not a JSON object.");
    VelnorProject p;
    if (const json* v = present(object, "version")) p.version = integerValue(*v, "The project file's \"version\" value");
    if (const json* v = present(object, "versions")) {
        if (!v->is_array()) fail(Kind::typeMismatch, "The project file's \"versions\" value is not a list.");
        p.versions_ = std::move(versions);
    }
    // Taken as stored, even below a listed number.
    if (const json* v = present(object, "highestVersionNumber"))
        p.highestVersionNumber = integerValue(*v, "The project file's \"highestVersionNumber\" value");
    else
        p.highestVersionNumber = highestNumber(p.versions_);
    return p;
}

std::string VelnorProject::jsonText() const {
    json head = json::object();
    head["version"] = version;
    head["highestVersionNumber"] = highestVersionNumber;
    return JSONFile::prettyTextStreaming(
        head, "versions", versions_.size(), [this](std::size_t i) { return versions_[i].toJSON(); }, "project");
}

json VelnorProject::toJSON() const {
    json list = json::array();
    for (const auto& v : versions_) list.push_back(v.toJSON());
    json j = json::object();
    j["version"] = version;
    j["versions"] = std::move(list);
    j["highestVersionNumber"] = highestVersionNumber;
    return j;
}

void to_json(json& j, const ProjectVersion& version) { j = version.toJSON(); }
void from_json(const json& j, ProjectVersion& version) { version = ProjectVersion::fromJSON(j); }
void to_json(json& j, const VelnorProject& project) { j = project.toJSON(); }
void from_json(const json& j, VelnorProject& project) { project = VelnorProject::fromJSON(j); }

// ---- ProjectPackage: paths ----

ProjectPackage::ProjectPackage(fs::path url) : url_(trimmed(std::move(url))) {}

bool ProjectPackage::isPackage(const fs::path& location) {
    return lowered(trimmed(location).extension().string()) == "." + std::string(pathExtension);
}

std::optional<std::int64_t> ProjectPackage::versionNumber(const fs::path& master) {
    const fs::path file = trimmed(master);
    if (lowered(file.extension().string()) != ".tiff") return std::nullopt;
    const std::string base = file.stem().string();
    if (base.size() < 2 || base[0] != 'v') return std::nullopt;
    std::string_view rest(base);
    rest.remove_prefix(1);
    bool negative = false;
    if (rest.front() == '+' || rest.front() == '-') {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Read with the sign so that the most negative value fits.
    const std::string signedDigits = (negative ? "-" : "") + std::string(rest);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
    return value;
}

std::optional<ProjectPackage> ProjectPackage::containing(const fs::path& master) {
    const fs::path file = trimmed(master);
    const fs::path folder = file.parent_path();
    if (folder.filename() != "masters") return std::nullopt;
    if (!versionNumber(file)) return std::nullopt;
    const fs::path package = folder.parent_path();
    if (!isPackage(package)) return std::nullopt;
    return ProjectPackage(package);
}

std::string ProjectPackage::name() const { return url_.stem().string(); }
fs::path ProjectPackage::projectFileURL() const { return url_ / projectFileName; }
fs::path ProjectPackage::mastersURL() const { return url_ / "masters"; }
fs::path ProjectPackage::masterURL(std::int64_t number) const { return mastersURL() / masterName(number); }
fs::path ProjectPackage::previewsURL() const { return url_ / "previews"; }
fs::path ProjectPackage::previewURL(std::int64_t number) const { return previewsURL() / previewName(number); }

// ---- ProjectPackage: disk ----

ProjectPackage ProjectPackage::opened(bool create) const {
    if (create) {
        struct stat info {};
        if (::lstat(url_.c_str(), &info) != 0) fs::create_directories(url_);
    }
    ProjectPackage held(url_);
    try {
        held.folder_ = OpenFolder::open(url_, OpenFolder::Link::refuse);
    } catch (const fs::filesystem_error& error) {
        if (error.code() == std::errc::too_many_symbolic_link_levels) throw ProjectPackageError::linkedFolder(url_);
        throw;
    }
    return held;
}

bool ProjectPackage::stillAtItsPath() const {
    struct stat named {};
    if (::lstat(url_.c_str(), &named) != 0 || !S_ISDIR(named.st_mode)) return false;
    struct stat held {};
    return !folder_ || (::fstat(folder_->descriptor(), &held) == 0 && held.st_dev == named.st_dev &&
                        held.st_ino == named.st_ino);
}

std::shared_ptr<const OpenFolder> ProjectPackage::folder() const {
    if (folder_) return folder_;
    try {
        return OpenFolder::open(url_, OpenFolder::Link::follow);
    } catch (const fs::filesystem_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory || error.code() == std::errc::not_a_directory)
            return nullptr;
        throw;
    }
}

std::shared_ptr<const OpenFolder> ProjectPackage::folderMade() const {
    if (!folder_) fs::create_directories(url_);
    auto package = folder_ ? folder_ : OpenFolder::open(url_, OpenFolder::Link::follow);
    try {
        package->child("masters", true);
    } catch (const fs::filesystem_error& error) {
        // A linked "masters" is refused where something is written into it; the project file is the package's own.
        if (error.code() != std::errc::too_many_symbolic_link_levels) throw;
    }
    return package;
}

std::shared_ptr<const OpenFolder> ProjectPackage::child(const OpenFolder& package, const std::string& name,
                                                        bool create) const {
    try {
        return package.child(name, create);
    } catch (const fs::filesystem_error& error) {
        if (error.code() == std::errc::too_many_symbolic_link_levels)
            throw ProjectPackageError::linkedFolder(url_ / name);
        if (!create && error.code() == std::errc::no_such_file_or_directory) return nullptr;
        throw;
    }
}

bool ProjectPackage::exists() const { return exists(folder().get()); }

bool ProjectPackage::exists(const OpenFolder* package) const { return itemIn(package, projectFileName); }

VelnorProject ProjectPackage::read(const CancellationToken& cancellation) const {
    return read(folder().get(), cancellation);
}

VelnorProject ProjectPackage::read(const OpenFolder* package, const CancellationToken& cancellation) const {
    if (!package)
        throw fs::filesystem_error("cannot read the project file", projectFileURL(),
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    return readProjectFile(*package, projectFileName, cancellation);
}

VelnorProject ProjectPackage::readProjectFile(const OpenFolder& folder, const std::string& name,
                                              const CancellationToken& cancellation) {
    VelnorProject project;
    const fs::path file = folder.pathOf(name);
    JSONFile::namingFile(file, [&] {
        // Each version is decoded as soon as it is read, so only one version's
        // JSON is held at a time, and the counts stop a file of tiny values early.
        std::vector<ProjectVersion> versions;
        JSONFile::Bounds bounds;
        bounds.maxValues = projectFileValueLimit;
        bounds.maxHeldValues = projectFileHeldValueLimit;
        bounds.maxTextBytes = BoundedJSON::longestText;
        bounds.streamedKey = "versions";
        bounds.maxStreamed = VelnorProject::maxVersions;
        bounds.tooMany = "The project file lists more versions than can be read.";
        bounds.take = [&](json&& entry) { versions.push_back(ProjectVersion::fromJSON(entry)); };
        bounds.restart = [&] { versions.clear(); };
        const json head = JSONFile::parseFile(folder.descriptor(), name, file, "project file", projectFileByteLimit,
                                              bounds, cancellation);
        project = VelnorProject::fromJSON(head, std::move(versions));
    });
    return project;
}

void ProjectPackage::writeUnlocked(const OpenFolder& package, const VelnorProject& project) const {
    // A master or preview write cut short leaves a large hidden file; it goes
    // with the next change of the package, not only with the next such write.
    // A linked folder lies outside the package and is left alone.
    for (const char* name : {"masters", "previews"}) {
        try {
            if (const auto folder = package.child(name, std::string_view(name) == "masters"))
                AtomicFile::removeStaleTemporaries(*folder);
        } catch (const fs::filesystem_error&) {
        }
    }
    AtomicFile::write(package, projectFileName, project.jsonText());
}

void ProjectPackage::write(const VelnorProject& project) const {
    const auto package = folderMade();
    PackageLock lock(package.get());
    writeUnlocked(*package, project);
}

VelnorProject ProjectPackage::update(const std::function<void(VelnorProject&)>& change) const {
    const auto package = folder();
    PackageLock lock(package.get());
    VelnorProject project = read(package.get(), CancellationToken::none);
    change(project);
    writeUnlocked(*package, project);
    return project;
}

void ProjectPackage::saveRecipe(const Recipe& recipe, std::int64_t version) const {
    update([&](VelnorProject& project) {
        project.changeVersions([&](std::vector<ProjectVersion>& list) {
            const auto it = std::find_if(list.begin(), list.end(), [&](const auto& v) { return v.number == version; });
            if (it == list.end()) throw ProjectPackageError::missingVersion(version);
            it->recipe = recipe;
        });
    });
}

std::int64_t ProjectPackage::nextVersionNumber(const VelnorProject& project) const {
    const auto package = folder();
    std::shared_ptr<const OpenFolder> masters;
    if (package) {
        try {
            masters = package->child("masters");
        } catch (const fs::filesystem_error&) {
        }
    }
    return nextVersionNumber(project, masters.get());
}

std::int64_t ProjectPackage::nextVersionNumber(const VelnorProject& project, const OpenFolder* masters) const {
    std::int64_t candidate = project.nextVersionNumber();
    while (itemIn(masters, masterName(candidate))) {
        if (candidate == largest) throw ProjectPackageError::noVersionNumberLeft();
        ++candidate;
    }
    return candidate;
}

ProjectPackage::NumberClaim ProjectPackage::claimNextVersion() const {
    const auto package = folderMade();
    PackageLock lock(package.get());
    const auto masters = child(*package, "masters", true);
    const std::int64_t number = exists(package.get()) ? nextVersionNumber(read(package.get(), CancellationToken::none), masters.get()) : 1;
    auto held = OutputLock::tryTake(masters, masterName(number));
    if (!held) throw OutputLockError::busy(masterURL(number));
    return NumberClaim{number, std::move(*held)};
}

std::optional<std::int64_t> ProjectPackage::masterSize(std::int64_t number) const {
    const auto package = folder();
    if (!package) return std::nullopt;
    struct stat info {};
    const std::string name = "masters/" + masterName(number);
    if (::fstatat(package->descriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}

void ProjectPackage::removeVersion(std::int64_t number) const {
    const auto package = folder();
    PackageLock lock(package.get());
    VelnorProject project = read(package.get(), CancellationToken::none);
    const auto masters = child(*package, "masters", false);
    const auto previews = child(*package, "previews", false);

    // Only plain files are deleted: a folder or link planted under a version's
    // name is refused before anything changes, and never followed.
    const std::pair<const OpenFolder*, std::string> files[] = {{masters.get(), masterName(number)},
                                                               {previews.get(), previewName(number)}};
    for (const auto& [folder, name] : files) {
        if (!folder) continue;
        struct stat info {};
        if (::fstatat(folder->descriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            throw fs::filesystem_error("cannot inspect the version file", folder->pathOf(name),
                                       std::error_code(errno, std::generic_category()));
        }
        if (!S_ISREG(info.st_mode)) throw ProjectPackageError::notARegularFile(folder->pathOf(name));
    }

    // The project forgets the version before its files go, so a failure part-way
    // never leaves a listed version without its master.
    project.changeVersions([&](std::vector<ProjectVersion>& list) {
        std::erase_if(list, [&](const ProjectVersion& v) { return v.number == number; });
    });
    writeUnlocked(*package, project);

    std::vector<std::pair<const OpenFolder*, std::string>> removed(std::begin(files), std::end(files));
    // What the command line or an export left beside the master belongs to no version any more.
    if (masters)
        for (std::string& name : companionNames(masterName(number)))
            if (regularFileIn(masters->descriptor(), name)) removed.emplace_back(masters.get(), std::move(name));
    for (const auto& [folder, name] : removed) {
        if (!folder) continue;
        if (::unlinkat(folder->descriptor(), name.c_str(), 0) != 0 && errno != ENOENT)
            throw fs::filesystem_error("cannot remove the version file", folder->pathOf(name),
                                       std::error_code(errno, std::generic_category()));
    }
}

std::vector<std::string> ProjectPackage::companionNames(const std::string& masterName) {
    std::vector<std::string> names = picturesBeside(masterName);
    names.push_back(Recipe::sidecarURL(masterName).string());
    names.push_back(StackRecord::sidecarURL(masterName).string());
    return names;
}

void ProjectPackage::refuseLinkedFolders(const fs::path& master) {
    if (const auto package = containing(master)) refuseLinks(*package);
}

std::unique_ptr<AtomicFile::Staged> ProjectPackage::stageMaster(const fs::path& master) {
    const auto package = containing(master);
    if (!package) return std::make_unique<AtomicFile::Staged>(master);
    return package->opened().stageMaster(*versionNumber(master));
}

std::unique_ptr<AtomicFile::Staged> ProjectPackage::stageMaster(std::int64_t number) const {
    const auto package = folder();
    if (!package)
        throw fs::filesystem_error("cannot open the folder", url_,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    const auto masters = child(*package, "masters", false);
    child(*package, "previews", false);
    if (!masters)
        throw fs::filesystem_error("cannot open the folder", mastersURL(),
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    return std::make_unique<AtomicFile::Staged>(*masters, masterName(number));
}

void ProjectPackage::refuseLinkedFolders() const {
    if (const auto package = folder())
        for (const char* name : {"masters", "previews"}) child(*package, name, false);
}

std::vector<AtomicFile::FolderEntry> ProjectPackage::storedPreview(std::int64_t number) const {
    const auto package = folder();
    if (!package) return {};
    auto previews = child(*package, "previews", false);
    if (!previews) return {};
    return {AtomicFile::FolderEntry{std::move(previews), previewName(number)}};
}

bool ProjectPackage::writeStoredPreview(std::int64_t number, std::string_view bytes) const {
    const auto package = folder();
    if (!package)
        throw fs::filesystem_error("cannot open the folder", url_,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    const auto previews = child(*package, "previews", true);
    const std::string name = previewName(number);
    struct stat info {};
    if (::fstatat(previews->descriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode))
        throw ProjectPackageError::notARegularFile(previews->pathOf(name));
    return AtomicFile::write(*previews, name, bytes);
}

std::optional<VersionMaster> ProjectPackage::versionMaster(const fs::path& master) {
    const auto package = containing(master);
    const auto number = versionNumber(master);
    if (!package || !number || package->masterURL(*number).filename() != trimmed(master).filename())
        return std::nullopt;
    return VersionMaster{*package, *number};
}

std::vector<fs::path> ProjectPackage::storedPreviews(const fs::path& master) {
    // "v03.tiff" is not version 3's master: version 3's preview is not its to remove.
    const auto version = versionMaster(master);
    if (!version) return {};
    return {version->package.previewURL(version->number)};
}

void ProjectPackage::removePreviewBeforeReplacing(const fs::path& master) {
    const auto package = containing(master);
    const auto number = versionNumber(master);
    if (!package || !number) return;
    if (isLink(package->previewsURL())) throw ProjectPackageError::linkedFolder(package->previewsURL());
    const fs::path preview = package->previewURL(*number);
    struct stat info {};
    if (::lstat(preview.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    if (::unlink(preview.c_str()) != 0 && errno != ENOENT)
        throw fs::filesystem_error("cannot remove the version's preview", preview,
                                   std::error_code(errno, std::generic_category()));
}

std::vector<VelnorProject> ProjectPackage::projectsLeftInTemporaries(const OpenFolder& package) const {
    struct Copy {
        std::int64_t modified;
        std::string name;
    };
    std::vector<Copy> copies;
    const auto folder = FolderSweep::open(package.descriptor());
    if (!folder) return {};
    const std::string prefix = "." + projectFileName + ".tmp-";
    const uid_t me = ::geteuid();
    for (const std::string& name : folder->names()) {
        if (!name.starts_with(prefix)) continue;
        // A copy whose writer still runs is being written: it is no one's record yet.
        const auto pid = AtomicFile::temporaryNameProcess(name);
        if (!pid || FolderSweep::mayStillWrite(*pid)) continue;
        struct stat info {};
        if (::fstatat(folder->descriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != me)
            continue;
        copies.push_back(Copy{static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                              name});
    }
    // The newest copy first: it holds the latest state its writer meant to keep.
    std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) { return a.modified > b.modified; });
    std::vector<VelnorProject> projects;
    for (const Copy& copy : copies) {
        try {
            projects.push_back(readProjectFile(package, copy.name));
        } catch (...) {
            // Cut short or not a project: it holds nothing to take back.
        }
    }
    return projects;
}

std::vector<std::int64_t> ProjectPackage::takeBackUnlistedMasters(
    const std::function<void(std::string_view)>& tell) const {
    std::vector<std::int64_t> taken;
    // Nothing is read or moved through a link, which leads outside the package.
    const auto package = folder();
    if (!package) return taken;
    std::shared_ptr<const OpenFolder> masters;
    try {
        masters = package->child("masters");
    } catch (const fs::filesystem_error&) {
        return taken;
    }
    PackageLock lock(package.get());
    const bool hadProjectFile = exists(package.get());
    VelnorProject project;
    if (hadProjectFile) project = read(package.get(), CancellationToken::none);
    const auto sweep = FolderSweep::open(masters->descriptor());
    if (!sweep) return taken;

    struct Unlisted {
        std::int64_t number;
        std::string name;
        struct stat info;
    };
    std::vector<Unlisted> unlisted;
    for (const std::string& name : sweep->names()) {
        const auto number = versionNumber(name);
        // Only the name this package gives version N ("v007.tiff" is someone else's file).
        if (!number || masterName(*number) != name) continue;
        if (project.versionNumbered(*number)) continue;
        struct stat info {};
        if (::fstatat(sweep->descriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        unlisted.push_back(Unlisted{*number, name, info});
    }
    if (unlisted.empty()) return taken;
    // Those above the highest number handed out, and within the project's
    // reach, keep their numbers; the others follow them, under numbers above all.
    const std::int64_t handedOut = project.highestVersionNumber;
    const auto keepsNumber = [&](std::int64_t number) {
        return (!hadProjectFile || number > handedOut) && withinReach(number, handedOut);
    };
    std::sort(unlisted.begin(), unlisted.end(), [&](const Unlisted& a, const Unlisted& b) {
        const bool aOwn = keepsNumber(a.number);
        const bool bOwn = keepsNumber(b.number);
        return aOwn != bOwn ? aOwn : a.number < b.number;
    });

    // A run that ended between writing its project file's copy and putting it
    // in place left the record of its master there; it is read before the
    // write below sweeps the copy away.
    const std::vector<VelnorProject> copies = projectsLeftInTemporaries(*package);
    std::shared_ptr<const OpenFolder> previews;
    try {
        previews = package->child("previews");
    } catch (const fs::filesystem_error&) {
        // None, or a link leading outside the package: no preview is removed.
    }
    // Removes the stored preview of version `number` (a picture of another master).
    const auto removePreview = [&previews](std::int64_t number) {
        const std::string name = previewName(number);
        struct stat info {};
        if (previews && ::fstatat(previews->descriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode))
            ::unlinkat(previews->descriptor(), name.c_str(), 0);
    };
    // The stack record the command line leaves beside a version master it
    // writes ("vN.stack.json"), when it describes a master of this size.
    const auto recordBeside = [&](const std::string& masterName,
                                  const std::optional<std::pair<std::int64_t, std::int64_t>>& size)
        -> std::optional<StackRecord> {
        const std::string name = StackRecord::sidecarURL(masterName).string();
        if (!size || !regularFileIn(sweep->descriptor(), name)) return std::nullopt;
        try {
            StackRecord record = StackRecord::read(sweep->descriptor(), name, masters->pathOf(name));
            if (record.masterWidth == size->first && record.masterHeight == size->second) return record;
        } catch (...) {
            // Unreadable: what the master itself says is recorded instead.
        }
        return std::nullopt;
    };
    std::vector<OutputLock> locks;
    std::vector<std::string> lines;
    // Records read from beside their masters, removed once the project holds them.
    std::vector<std::string> recordsTaken;
    for (const Unlisted& master : unlisted) {
        // A master another run is still writing is that run's to record.
        auto held = OutputLock::tryTake(masters, master.name);
        if (!held) continue;
        locks.push_back(std::move(*held));

        const auto size = tiffSize(sweep->descriptor(), master.name);
        ProjectVersion version(master.number, StackRecord(), std::nullopt);
        if (size) {
            version.record.masterWidth = size->first;
            version.record.masterHeight = size->second;
        }
        version.record.stackedAt = std::chrono::time_point_cast<std::chrono::microseconds>(
            std::chrono::sys_seconds(std::chrono::seconds(master.info.st_mtim.tv_sec)));
        const std::optional<StackRecord> besideRecord = recordBeside(master.name, size);
        if (besideRecord) version.record = *besideRecord;
        if (keepsNumber(master.number)) {
            if (besideRecord) recordsTaken.push_back(StackRecord::sidecarURL(master.name).string());
            // Only a number never handed out can have been new in a copy; the
            // copies list every older version too, removed ones included.
            const std::span<const VelnorProject> candidates =
                besideRecord ? std::span<const VelnorProject>() : std::span<const VelnorProject>(copies);
            for (const VelnorProject& copy : candidates) {
                const auto kept = copy.versionNumbered(master.number);
                if (!kept || !size || kept->record.masterWidth != size->first ||
                    kept->record.masterHeight != size->second)
                    continue;
                version.record = kept->record;
                version.recipe = kept->recipe;
                break;
            }
            project.appendVersion(std::move(version));
            taken.push_back(master.number);
            lines.push_back("Version " + std::to_string(master.number) +
                            " was taken back into the project from its master " + master.name +
                            ", which no version listed.");
            continue;
        }
        // Its number was handed out before (its version removed, or recorded
        // under another master), or lies beyond what the project can hold:
        // the master is kept under a number never handed out, which no other
        // run is writing.
        std::optional<std::int64_t> free;
        for (std::int64_t candidate = project.highestVersionNumber; candidate < largest && !free;) {
            ++candidate;
            if (itemIn(masters.get(), masterName(candidate))) continue;
            auto claim = OutputLock::tryTake(masters, masterName(candidate));
            if (!claim) continue;
            locks.push_back(std::move(*claim));
            free = candidate;
        }
        if (!free) continue;
        const std::string name = masterName(*free);
        if (::renameat2(sweep->descriptor(), master.name.c_str(), sweep->descriptor(), name.c_str(), RENAME_NOREPLACE) !=
            0)
            continue;
        // Neither number's stored preview shows this master; the new number's is made from it.
        removePreview(master.number);
        removePreview(*free);
        // The pictures written beside it move with it; what stood beside the
        // new name pictured no master of that number.
        const std::vector<std::string> from = picturesBeside(master.name);
        const std::vector<std::string> to = picturesBeside(name);
        for (std::size_t i = 0; i < from.size(); ++i) {
            if (regularFileIn(sweep->descriptor(), from[i]))
                ::renameat(sweep->descriptor(), from[i].c_str(), sweep->descriptor(), to[i].c_str());
            else if (regularFileIn(sweep->descriptor(), to[i]))
                ::unlinkat(sweep->descriptor(), to[i].c_str(), 0);
        }
        if (besideRecord) recordsTaken.push_back(StackRecord::sidecarURL(master.name).string());
        version.number = *free;
        project.appendVersion(std::move(version));
        taken.push_back(*free);
        const std::string why = master.number > handedOut ? " carried a number beyond what the project can hold"
                                                           : " belonged to no version of the project and its number "
                                                             "was handed out before";
        lines.push_back("The master " + master.name + why + ", so it was taken back as version " +
                        std::to_string(*free) + " under the name " + name + ".");
    }
    if (!taken.empty() || !hadProjectFile) writeUnlocked(*package, project);
    // The project file holds them now.
    for (const std::string& name : recordsTaken) ::unlinkat(sweep->descriptor(), name.c_str(), 0);
    if (tell)
        for (const std::string& line : lines) tell(line);
    return taken;
}

VelnorProject ProjectPackage::appendVersion(ProjectVersion version,
                                            const std::function<void(std::string_view)>& warn) const {
    const auto package = folderMade();
    PackageLock lock(package.get());
    VelnorProject project;
    // A project file that exists must be read; one that cannot be read is never
    // replaced by a project holding only the new version.
    if (exists(package.get())) project = read(package.get(), CancellationToken::none);
    version.record = version.record.withFiniteNumbers(warn);
    project.changeVersions([&](std::vector<ProjectVersion>& list) {
        const auto listed =
            std::find_if(list.begin(), list.end(), [&](const ProjectVersion& v) { return v.number == version.number; });
        if (listed == list.end()) {
            list.push_back(std::move(version));
            return;
        }
        listed->record = std::move(version.record);
        if (version.recipe) listed->recipe = std::move(version.recipe);
    });
    writeUnlocked(*package, project);
    return project;
}

}  // namespace velnor
