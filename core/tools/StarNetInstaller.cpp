/*
 * Installs a tool by fetching the feed, downloading the matching archive, checking it, unpacking
 * it and renaming the result into the install root. All steps before the rename work in a
 * temporary folder inside that root, whose destructor removes it on success and on exceptions
 * alike. An error before the rename therefore leaves the installed folder as it was. Unpacking
 * examines an entry's name, type and link target before writing it, and counts the data as it
 * arrives.
 */
#include "core/tools/StarNetInstaller.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/tools/ExternalTool.hpp"
#include "core/tools/Process.hpp"
#include "core/util/Paths.hpp"

namespace velnor {

namespace fs = std::filesystem;

StarNetInstallError StarNetInstallError::noRelease(StarNetTool tool, const std::string& platform) {
    std::string message(StarNetTools::downloadSite);
    message.append(" has no ").append(displayName(tool)).append(" for this computer (").append(platform).append(").");
    return StarNetInstallError(Kind::noRelease, tool, platform, message);
}

StarNetInstallError StarNetInstallError::damaged(StarNetTool tool) {
    return StarNetInstallError(Kind::damaged, tool, {},
                               "The " + std::string(displayName(tool)) + " download is damaged. Try again.");
}

StarNetInstallError StarNetInstallError::programMissing(StarNetTool tool) {
    return StarNetInstallError(Kind::programMissing, tool, {},
                               "The " + std::string(displayName(tool)) + " download holds no program. Try again, " +
                                   "or install it from " + std::string(StarNetTools::downloadSite) + ".");
}

// Inside the parentheses each name means the parameter, not the member it initializes.
StarNetInstaller::StarNetInstaller(fs::path root, std::shared_ptr<ToolDownloadTransport> transport, std::string platform)
    : root(std::move(root)), transport(std::move(transport)), platform(std::move(platform)) {}

fs::path StarNetInstaller::standardRoot() { return Paths::dataFolder() / "Tools"; }

fs::path StarNetInstaller::folder(StarNetTool tool) const { return root / std::string(toString(tool)); }

fs::path StarNetInstaller::program(StarNetTool tool) const { return folder(tool) / std::string(toString(tool)); }

StarNetFeed StarNetInstaller::fetchFeed(const CancellationToken& cancellation) const {
    // Both public operations that need the feed come through here first, so a missing transport is
    // reported before anything on disk changes.
    if (!transport) throw PreconditionError("the installer has no download transport");
    return StarNetFeed::parse(transport->data(std::string(StarNetFeed::url), cancellation));
}

namespace {

// The default argument reads errno at the call itself, before building the exception can change
// it.
[[noreturn]] void throwErrno(const char* what, const fs::path& path, int error = errno) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// A private folder beside the tool folders, so the final step is a rename on one volume.
class WorkFolder {
public:
    explicit WorkFolder(const fs::path& root) {
        // mkdtemp overwrites the six X characters in place, so it needs a writable,
        // null-terminated copy of the pattern. If it fails, the constructor throws and the
        // destructor does not run.
        std::string pattern = (root / ".install-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) throwErrno("cannot create a temporary folder", root);
        path_ = buffer.data();
    }
    ~WorkFolder() {
        // The destructor may run while another exception is passing through; the error_code
        // overload keeps a failed deletion from throwing a second one.
        std::error_code ignored;
        fs::remove_all(path_, ignored);  // never follows links
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Looks at the path itself without following a link, so a link whose target is gone still counts
// as something there.
bool somethingAt(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Puts `from` at `to` in one step: an exchange when something is there (the
// old folder then sits at `from`), else a rename that never replaces.
void place(const fs::path& from, const fs::path& to) {
    if (somethingAt(to)) {
        // The exchange leaves no moment at which `to` is absent. Afterwards the old folder sits
        // inside the work folder and is deleted along with it.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return;
        // Only the two codes for an unsupported operation lead on to the fallback; others, such as
        // a denied permission, are real failures.
        if (errno != EINVAL && errno != ENOSYS) throwErrno("cannot replace the tool folder", to);
        // The file system cannot exchange: move the old folder aside, then the new one in.
        const fs::path aside = from.parent_path() / ".previous";
        fs::rename(to, aside);
        try {
            fs::rename(from, to);
        } catch (...) {
            // Puts the old folder back. An error from this second rename is ignored so that the
            // caller sees the first one.
            std::error_code ignored;
            fs::rename(aside, to, ignored);
            throw;
        }
        return;
    }
    // If something has appeared at `to` since the test above, this fails instead of replacing it.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS) throwErrno("cannot place the tool folder", to);
    // Fallback where the flag is unsupported. A plain rename still fails when `to` is a folder
    // with contents.
    fs::rename(from, to);
}

std::string lowercased(std::string text) {
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

void StarNetInstaller::install(StarNetTool tool, const Progress& progress, const CancellationToken& cancellation) const {
    const StarNetFeed feed = fetchFeed(cancellation);
    const auto release = feed.release(tool, platform);
    // Tested before any folder is created, so an unsupported platform leaves nothing on disk.
    if (!release) throw StarNetInstallError::noRelease(tool, platform);
    fs::create_directories(root);
    // Must live until after place(), since its destructor also deletes the old install that an
    // exchange leaves behind.
    WorkFolder temp(root);
    const std::string identifier(toString(tool));
    const fs::path archive = temp.path() / (identifier + ".zip");
    try {
        // The transport stops as soon as the archive grows beyond the feed's size.
        transport->download(release->archive.url, archive, release->archive.sizeBytes, progress, cancellation);
    } catch (const ToolDownloadError& e) {
        // An archive longer than the feed states could not pass check() either, so both cases give
        // the same error. Other download errors pass on unchanged.
        if (e.kind() == ToolDownloadError::Kind::tooLarge) throw StarNetInstallError::damaged(tool);
        throw;
    }
    // Has to come before unpack(), so that an archive with the wrong digest is never opened for
    // unpacking.
    check(archive, release->archive, tool);
    const fs::path unpacked = temp.path() / "unpacked";
    unpack(archive, unpacked);
    // folderHoldingProgram() throws when no program is found, and as an argument it is evaluated
    // before place() touches the old install.
    place(folderHoldingProgram(tool, unpacked), folder(tool));
}

std::map<StarNetTool, std::string> StarNetInstaller::latestVersions(const CancellationToken& cancellation) const {
    const StarNetFeed feed = fetchFeed(cancellation);
    std::map<StarNetTool, std::string> versions;
    for (auto tool : allStarNetTools)
        if (auto release = feed.release(tool, platform)) versions.emplace(tool, release->version);
    return versions;
}

// If the path is a symbolic link, only the link is deleted and its target stays.
void StarNetInstaller::remove(StarNetTool tool) const {
    const fs::path path = folder(tool);
    if (somethingAt(path)) fs::remove_all(path);
}

void StarNetInstaller::check(const fs::path& archive, const StarNetFeed::Package& package, StarNetTool tool) {
    const auto size = fs::file_size(archive);
    // file_size() is unsigned and the feed's size signed, hence the cast; a negative size in the
    // feed counts as damaged.
    if (static_cast<std::int64_t>(size) != package.sizeBytes || package.sizeBytes < 0)
        throw StarNetInstallError::damaged(tool);
    if (sha256(archive) != lowercased(package.sha256)) throw StarNetInstallError::damaged(tool);
}

std::string StarNetInstaller::sha256(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwErrno("cannot open the file", file);
    // Closes the descriptor on each way out of the function, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available.");
    constexpr std::size_t chunk = 8 * 1024 * 1024;
    std::vector<unsigned char> buffer(chunk);
    for (;;) {
        // A read may return fewer bytes than asked for, so only the `n` bytes received are hashed;
        // 0 marks the end of the file.
        const ssize_t n = ::read(fd, buffer.data(), chunk);
        if (n < 0) {
            // A signal interrupted the call before any data arrived, so the read is repeated.
            if (errno == EINTR) continue;
            throwErrno("cannot read the file", file);
        }
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // The high half of a byte comes first: 0xAF gives index 10, "a", then index 15, "f". The 32
    // digest bytes become 64 digits.
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    return out;
}

fs::path StarNetInstaller::folderHoldingProgram(StarNetTool tool, const fs::path& unpacked) {
    const std::string identifier(toString(tool));
    // The unpack folder comes first, so a program at the top wins over one in a subfolder. The
    // subfolders cover archives that wrap everything in one folder.
    std::vector<fs::path> candidates{unpacked};
    std::error_code ec;
    // A listing error ends the loop without throwing, and the search goes on with the candidates
    // collected so far.
    for (fs::directory_iterator it(unpacked, ec), end; !ec && it != end; it.increment(ec)) {
        // Only real folders: a link would be moved as a link and lead elsewhere.
        std::error_code typeError;
        if (it->symlink_status(typeError).type() == fs::file_type::directory) candidates.push_back(it->path());
    }
    for (const auto& candidate : candidates)
        if (ExternalTool::isExecutableFile(candidate / identifier)) return candidate;
    throw StarNetInstallError::programMissing(tool);
}

namespace {

// Messages quote names taken from the archive, so control characters are removed before the text
// can reach a terminal or log.
[[noreturn]] void refuse(const std::string& diagnostic) { throw ExternalTool::Failure(withoutControlCharacters(diagnostic)); }

// The entry's name as a relative path without "." parts; refuses absolute names and "..".
fs::path safeEntryName(const char* name) {
    if (!name || !*name) refuse("The archive holds an entry without a name.");
    const std::string_view text(name);
    if (text.front() == '/') refuse("The archive entry \"" + std::string(text) + "\" has an absolute name.");
    fs::path relative;
    // "a/./b/" splits into "a", ".", "b" and an empty part, and becomes "a/b". Any ".." is
    // refused, even in "a/../b", which would stay inside. "./" gives an empty path, which unpack()
    // skips.
    for (const auto& part : fs::path(name)) {
        if (part == "..") refuse("The archive entry \"" + std::string(text) + "\" leads outside the unpack folder.");
        if (part.empty() || part == "." || part == "/") continue;
        relative /= part;
    }
    return relative;
}

// A link's target, taken from the link's own folder, must stay inside the unpack folder.
void checkLinkTarget(const fs::path& entry, const char* target) {
    if (!target || !*target) refuse("The archive link \"" + entry.string() + "\" has no target.");
    const fs::path link(target);
    const auto leaves = [&] {
        refuse("The archive link \"" + entry.string() + "\" points outside the unpack folder (" + target + ").");
    };
    if (link.is_absolute()) leaves();
    // Works on the text alone, so the target need not be unpacked yet. For the entry "lib/x", the
    // target "../y" becomes "y" and passes, while "../../y" becomes "../y" and is refused.
    const fs::path resolved = (entry.parent_path() / link).lexically_normal();
    if (!resolved.empty() && *resolved.begin() == "..") leaves();
}

// Frees the handle however unpack() ends, including by an exception from refuse().
struct ArchiveReader {
    archive* handle = archive_read_new();
    ~ArchiveReader() { archive_read_free(handle); }
};
struct ArchiveWriter {
    archive* handle = archive_write_disk_new();
    ~ArchiveWriter() { archive_write_free(handle); }
};

}  // namespace

void StarNetInstaller::unpack(const fs::path& archivePath, const fs::path& folder) {
    unpack(archivePath, folder, UnpackLimits{});
}

void StarNetInstaller::unpack(const fs::path& archivePath, const fs::path& folder, UnpackLimits limits) {
    // mkdir fails when the folder exists, so unpacking starts in a new, empty folder.
    if (::mkdir(folder.c_str(), 0700) != 0) throwErrno("cannot create the unpack folder", folder);
    // Links in the folder's own path would otherwise count as links written through.
    const fs::path base = fs::canonical(folder);
    ArchiveReader reader;
    ArchiveWriter writer;
    if (!reader.handle || !writer.handle) throw std::bad_alloc();
    archive_read_support_format_zip(reader.handle);
    // The two SECURE flags make libarchive itself refuse writing through links and ".." parts, in
    // addition to the name checks here. Its flag against absolute paths cannot join them, because
    // entry names are made absolute under `base` below.
    archive_write_disk_set_options(writer.handle, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                      ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    const auto failed = [](archive* a, const char* what) {
        // libarchive may have no error text, and building a string from null would be undefined.
        const char* reason = archive_error_string(a);
        refuse(std::string(what) + (reason ? std::string(": ") + reason : std::string()) + ".");
    };
    if (archive_read_open_filename(reader.handle, archivePath.c_str(), 64 * 1024) != ARCHIVE_OK)
        failed(reader.handle, "The archive cannot be opened");
    std::int64_t entries = 0;
    std::int64_t unpackedBytes = 0;
    const auto tooLarge = [&] {
        refuse("The archive unpacks to more than " + std::to_string(limits.bytes) + " bytes.");
    };
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.handle, &entry);
        if (status == ARCHIVE_EOF) break;
        // Counted before anything is skipped, so "./" entries count too. With the default limit
        // the 20001st entry is refused.
        if (++entries > limits.entries)
            refuse("The archive holds more than " + std::to_string(limits.entries) + " entries.");
        // libarchive's codes fall with severity: warnings are accepted here, while ARCHIVE_FAILED
        // and ARCHIVE_FATAL lie below ARCHIVE_WARN and end the unpacking.
        if (status < ARCHIVE_WARN) failed(reader.handle, "The archive cannot be read");
        const char* name = archive_entry_pathname(entry);
        // The first call gives null when the name cannot be converted to the current locale; the
        // UTF-8 form may still exist.
        if (!name) name = archive_entry_pathname_utf8(entry);
        const fs::path relative = safeEntryName(name);
        if (relative.empty()) continue;  // the archive's own top folder, "./"
        if (archive_entry_hardlink(entry)) refuse("The archive entry \"" + relative.string() + "\" is a hard link.");
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            checkLinkTarget(relative, archive_entry_symlink(entry));
        } else if (type == AE_IFDIR) {
            // The mask drops write access for group and others as well as setuid, setgid and
            // sticky bits; the owner keeps full access so that entries can be created inside. 0777
            // and 0555 both become 0755.
            archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | 0700);
        } else if (type == AE_IFREG) {
            // Same mask, but execute bits are kept as they are and not added: 0777 becomes 0755
            // and 0444 becomes 0644. The later search for an executable program depends on them.
            archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | 0600);
        } else {
            refuse("The archive entry \"" + relative.string() + "\" is not a file, folder or link.");
        }
        // The writer gets the cleaned name under `base`, not the archive's own spelling.
        archive_entry_set_pathname(entry, (base / relative).c_str());
        if (archive_write_header(writer.handle, entry) < ARCHIVE_WARN)
            failed(writer.handle, ("The archive entry \"" + relative.string() + "\" cannot be unpacked").c_str());
        if (type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int r = archive_read_data_block(reader.handle, &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r < ARCHIVE_WARN) failed(reader.handle, "The archive cannot be read");
                // Counted as it arrives, whatever the entry's header claims; an
                // offset far ahead would make a large sparse file, so it counts too.
                const auto bytes = static_cast<std::int64_t>(size);
                // Subtracting from the limit avoids sums that could overflow. With a limit of 100
                // and 60 bytes written, a block of 50 exceeds the remaining 40; a block of 10 at
                // offset 95 exceeds 90. Both are refused before the write.
                if (offset < 0 || bytes > limits.bytes - unpackedBytes || offset > limits.bytes - bytes) tooLarge();
                unpackedBytes += bytes;
                if (archive_write_data_block(writer.handle, block, size, offset) < ARCHIVE_WARN)
                    failed(writer.handle, "The archive cannot be unpacked");
            }
        }
        if (archive_write_finish_entry(writer.handle) < ARCHIVE_WARN) failed(writer.handle, "The archive cannot be unpacked");
    }
    // Closing applies delayed folder permissions and times, and can fail. The destructor's free
    // would close too, but its result is not looked at.
    if (archive_write_close(writer.handle) < ARCHIVE_WARN) failed(writer.handle, "The archive cannot be unpacked");
}

}  // namespace velnor
