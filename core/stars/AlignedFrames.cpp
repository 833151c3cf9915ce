/*
 * Keeps the aligned frames of a stack by index and hands them out as bands of rows, with sky
 * offsets, gains and weights per frame and channel. A store holds raw floats in a locked cache
 * folder, or in memory a mix of packed frames and borrowed pointers. Each way of adding a frame
 * ends in record, which keeps the per-frame lists in step. Readers size a band with bandRows, then
 * call bandViews, which reuses one scratch area from call to call. The footprint code finds the
 * columns of a row that a frame covers, and the stale-folder sweep relies on the folder names and
 * locks the constructor makes.
 */
#include "core/stars/AlignedFrames.hpp"

#include "core/image/ResourceLimits.hpp"

#include "core/util/FolderSweep.hpp"
#include "core/util/Uuid.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>
#include <system_error>

namespace velnor {

namespace fs = std::filesystem;

namespace {

// The constructor builds folder names from this prefix and cacheFolderProcess recognises them by
// it; change the naming in both places or old folders are no longer found.
constexpr std::string_view folderPrefix = "velnor-aligned-";
constexpr const char* lockFileName = ".lock";

std::string describe(AlignedFramesError::Kind kind, const fs::path& file) {
    return (kind == AlignedFramesError::Kind::cannotOpenCache ? "Cannot open aligned-frame cache: "
                                                              : "Cannot read aligned-frame cache: ") +
           file.string();
}

// Takes the error number as an argument because clean-up calls between the failure and the throw
// may overwrite errno.
[[noreturn]] void throwErrno(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The process number of a folder whose whole name is
// "velnor-aligned-" + decimal pid + "-" + UUID; absent for any other name.
std::optional<pid_t> cacheFolderProcess(std::string_view name) {
    if (!name.starts_with(folderPrefix)) return std::nullopt;
    name.remove_prefix(folderPrefix.size());
    // The UUID has dashes of its own, so the first dash is the one that ends the process number.
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || !Uuid::isUpperCaseText(name.substr(dash + 1))) return std::nullopt;
    const std::string_view digits = name.substr(0, dash);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::int32_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // An overflowing number such as 2147483648 sets error, and 0 is refused because it names no
    // single process. "velnor-aligned-4121-" followed by a valid UUID gives 4121.
    if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Removes the entry `name` of the folder open as `parent`, and everything in it
// when it is a folder. Links are removed, never followed.
bool removeTree(int parent, const char* name) {
    // Plain removal is tried first, which also takes a symbolic link itself. Only EISDIR or EPERM,
    // the answers for a folder, lead on to the recursive part; an entry that is already gone
    // counts as removed.
    if (::unlinkat(parent, name, 0) == 0) return true;
    if (errno != EISDIR && errno != EPERM) return errno == ENOENT;
    const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return false;
    // On success the listing owns the descriptor: it stays usable for the nested calls until
    // closedir, which closes it too.
    DIR* listing = ::fdopendir(folder);
    if (!listing) {
        ::close(folder);
        return false;
    }
    // The names are collected before anything is deleted, so the folder does not change while it
    // is being listed.
    std::vector<std::string> entries;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view entryName = entry->d_name;
        if (entryName != "." && entryName != "..") entries.emplace_back(entryName);
    }
    bool ok = true;
    // The recursive call stands before "&& ok" so that one failure does not stop the remaining
    // entries from being removed.
    for (const auto& entry : entries) ok = removeTree(folder, entry.c_str()) && ok;
    ::closedir(listing);
    return ok && ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

bool removeFolder(const fs::path& folder) {
    const int parent = ::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return false;
    const bool ok = removeTree(parent, folder.filename().c_str());
    ::close(parent);
    return ok;
}

// Reads exactly `bytes` bytes at `offset`; false on an error or a short file.
bool readFully(int fd, char* destination, std::size_t bytes, off_t offset) {
    // pread may deliver fewer bytes than asked for, so the loop advances all three values until
    // nothing is left. A result of 0 is the end of the file and means it is too short.
    while (bytes > 0) {
        const ssize_t got = ::pread(fd, destination, bytes, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        destination += got;
        bytes -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

// Takes a copy because nth_element reorders it. The list must not be empty. With an even count the
// higher of the two middle values wins: {1, 2, 3, 4} has k = 2 and gives 3.
double upperMedian(std::vector<double> values) {
    const auto k = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

}  // namespace

// The base class is initialised first, so describe reads the path before it is moved into file_.
AlignedFramesError::AlignedFramesError(Kind kind, fs::path file)
    : Error(describe(kind, file)), kind_(kind), file_(std::move(file)) {}

// MARK: Footprint

bool AlignedFrames::Footprint::covers(std::int64_t x, std::int64_t y) const {
    // Maps an output pixel into the source frame, where both edges count as covered: a source 100
    // pixels wide accepts x from 0 to 99. A NaN coordinate fails the comparisons and is not
    // covered.
    const PixelPoint p = transform.apply({static_cast<double>(x), static_cast<double>(y)});
    return p.x >= 0 && p.y >= 0 && p.x <= static_cast<double>(sourceWidth - 1) && p.y <= static_cast<double>(sourceHeight - 1);
}

// Solves for the columns whose mapped point lies in the source widened by margin, leaving
// distortion out. Along one row both source coordinates are linear in x, so each gives an interval
// and the result is their overlap, as a half-open range. With a = 1, b = 0, tx = -10.5, a source
// width of 100 and no margin, x runs from 10.5 to 109.5, which gives start 11 and end 110 if the
// frame is wide enough and the row fits.
AlignedFrames::ColumnRange AlignedFrames::Footprint::straightColumns(std::int64_t row, std::int64_t width,
                                                                     double margin) const {
    constexpr double epsilon = 2.220446049250313e-16;
    const double y = static_cast<double>(row);
    const double last = static_cast<double>(width - 1);
    double lower = 0, upper = last;
    // Narrows [lower, upper] to the columns x with lo ≤ slope·x + intercept ≤ hi.
    auto limit = [&](double slope, double intercept, double lo, double hi) {
        // With a slope this close to zero the division is useless: the coordinate is practically
        // the same in every column, so the intercept alone accepts or rejects the whole row.
        if (std::fabs(slope) > epsilon) {
            const double x1 = (lo - intercept) / slope, x2 = (hi - intercept) / slope;
            // A negative slope swaps the two solutions, hence the min and max of the pair.
            lower = std::max(lower, std::min(x1, x2));
            upper = std::min(upper, std::max(x1, x2));
            // max and min can let a NaN slip by and leave the old bound standing, so it is
            // reported here and the row counts as empty.
            return !(std::isnan(x1) || std::isnan(x2));
        }
        return intercept >= lo && intercept <= hi;
    };
    const double a = transform.a, b = transform.b;
    if (!limit(a, transform.tx - b * y, -margin, static_cast<double>(sourceWidth - 1) + margin)) return {};
    if (!limit(b, a * y + transform.ty, -margin, static_cast<double>(sourceHeight - 1) + margin)) return {};
    if (!(upper >= lower)) return {};
    auto start = static_cast<std::int64_t>(std::max(std::ceil(lower), 0.0));
    auto end = std::min(static_cast<std::int64_t>(std::floor(upper)) + 1, width);
    // The solved bounds can sit one rounding error off the mapped point at an
    // exact edge; settle the ends by mapping them as `covers` does.
    const double sxMax = static_cast<double>(sourceWidth - 1) + margin;
    const double syMax = static_cast<double>(sourceHeight - 1) + margin;
    auto inside = [&](std::int64_t column) {
        const double x = static_cast<double>(column);
        const double sx = a * x - b * y + transform.tx, sy = b * x + a * y + transform.ty;
        return sx >= -margin && sy >= -margin && sx <= sxMax && sy <= syMax;
    };
    // Each end moves by at most two columns in either direction, since only rounding is being
    // corrected. The second loop does not ask for a non-empty range, so a single column lost to
    // rounding can still be regained.
    for (int k = 0; k < 2 && start < end && !inside(start); ++k) ++start;
    for (int k = 0; k < 2 && start > 0 && inside(start - 1); ++k) --start;
    for (int k = 0; k < 2 && end > start && !inside(end - 1); ++k) --end;
    for (int k = 0; k < 2 && end < width && end > start && inside(end); ++k) ++end;
    if (start < end) return {start, end};
    return {};
}

std::vector<AlignedFrames::ColumnRange> AlignedFrames::Footprint::columns(std::int64_t row, std::int64_t width) const {
    std::vector<ColumnRange> ranges;
    if (width < 1) return ranges;
    // Without distortion the covered part of a row is one unbroken interval, so the solved range
    // is the whole answer.
    if (!transform.distortion) {
        const ColumnRange range = straightColumns(row, width, 0);
        if (range.start < range.end) ranges.push_back(range);
        return ranges;
    }
    // The straight range is widened by the distortion's offset plus one pixel, so columns that
    // only the distortion brings into the source are still tested below.
    const double margin = transform.distortion->largestOffsetAlongRow(row, width) + 1;
    const ColumnRange span = straightColumns(row, width, margin);
    // A value of -1 means that no run is open. Distortion can break a row into several runs, and
    // each is closed at the first column that is not covered.
    std::int64_t runStart = -1;
    for (std::int64_t x = span.start; x < span.end; ++x) {
        if (covers(x, row)) {
            if (runStart < 0) runStart = x;
        } else if (runStart >= 0) {
            ranges.push_back({runStart, x});
            runStart = -1;
        }
    }
    if (runStart >= 0) ranges.push_back({runStart, span.end});
    return ranges;
}

// MARK: Store

std::int64_t AlignedFrames::defaultBudgetBytes() {
    // A quarter of the memory this process may use now: what the machine has
    // available, within a cgroup memory limit and the address-space limit.
    return ResourceLimits::detectUsableMemory() / 4;
}

// Size of unpacked colour frames, three 4-byte floats per pixel: 10 frames of 6000 × 4000 need
// 2,880,000,000 bytes. Packed frames are counted by their real size in appendPacked instead.
std::int64_t AlignedFrames::bytesNeeded(std::int64_t frames, std::int64_t width, std::int64_t height) {
    return frames * width * height * 3 * 4;
}

AlignedFrames::AlignedFrames(std::int64_t width, std::int64_t height)
    : width_(width), height_(height), samplesPerRow_(width * 3), frameBytes_(width * height * 3 * 4) {}

AlignedFrames::AlignedFrames(std::int64_t width, std::int64_t height, const fs::path& cachedIn)
    : AlignedFrames(width, height) {
    fs::create_directories(cachedIn);
    const fs::path folder =
        cachedIn / (std::string(folderPrefix) + std::to_string(::getpid()) + "-" + Uuid::random());
    // mkdir fails when the name exists, so the folder is ours alone.
    if (::mkdir(folder.c_str(), 0700) != 0) throwErrno("Cannot create the aligned-frame cache folder", folder, errno);
    const fs::path lockFile = folder / lockFileName;
    // The lock belongs to this open descriptor and the system drops it when the process ends,
    // however it ends. That is how removeStaleCaches tells a folder in use from an abandoned one.
    const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close and removeFolder can change errno.
        const int error = errno;
        if (lock >= 0) ::close(lock);
        removeFolder(folder);
        throwErrno("Cannot lock the aligned-frame cache folder", folder, error);
    }
    // Set only once folder and lock are both held. As this constructor delegates, a throw above
    // still runs the destructor, which must not find a folder to remove a second time.
    lockDescriptor_ = lock;
    cacheDirectory_ = folder;
}

AlignedFrames::~AlignedFrames() {
    packedFrames_.clear();
    // Files and memory go first, and the lock is released only after the folder has been removed.
    scratch_.reset();
    if (cacheDirectory_) removeFolder(*cacheDirectory_);
    if (lockDescriptor_ >= 0) ::close(lockDescriptor_);
}

// An excluded frame keeps its index and its list entries. bandViews gives it an empty span, and
// normalization leaves it out of the medians and keeps its weight at 1.
void AlignedFrames::exclude(std::int64_t index) {
    if (index < 0 || index >= count()) throw PreconditionError("Excluded frame index is out of range.");
    excluded_.insert(index);
}

void AlignedFrames::append(ImageBuffer frame, const std::optional<Footprint>& footprint,
                           const std::optional<std::array<double, 3>>& skyDifference,
                           const std::optional<std::array<double, 3>>& skyScale,
                           const std::optional<std::array<double, 3>>& skyNoise) {
    if (frame.width != width_ || frame.height != height_ ||
        static_cast<std::int64_t>(frame.pixels.size()) != width_ * height_ * 3)
        throw PreconditionError("An aligned frame does not have the store's size.");
    // The frame is stored first, so a failed write leaves every list as it was.
    if (cacheDirectory_) {
        // The number is the frame's index. It advances only after a complete write, and a failed
        // file is deleted, so a retry can create the same name despite O_EXCL.
        const fs::path file = *cacheDirectory_ / ("frame-" + std::to_string(files_.size()) + ".f32");
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throwErrno("Cannot write the aligned-frame cache", file, errno);
        const char* data = reinterpret_cast<const char*>(frame.pixels.data());
        std::size_t left = static_cast<std::size_t>(frameBytes_);
        int error = 0;
        while (left > 0) {
            const ssize_t wrote = ::write(fd, data, left);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                // A write of 0 bytes sets no errno, so it is reported as a full disk.
                error = wrote < 0 ? errno : ENOSPC;
                break;
            }
            data += wrote;
            left -= static_cast<std::size_t>(wrote);
        }
        // close can be the first call to report a failed write; an earlier error takes precedence.
        if (::close(fd) != 0 && error == 0) error = errno;
        if (error != 0) {
            ::unlink(file.c_str());
            throwErrno("Cannot write the aligned-frame cache", file, error);
        }
        files_.push_back(file);
    } else {
        // appendPacked calls record itself, so this branch returns; a second record would shift
        // the per-frame lists against the frames.
        appendPacked(PackedFrame::pack(frame.pixels, width_, height_, 3), footprint, skyDifference, skyScale, skyNoise);
        return;
    }
    record(footprint, skyDifference, skyScale, skyNoise, 3);
}

void AlignedFrames::appendGrey(Samples plane, const std::optional<Footprint>& footprint,
                               const std::optional<std::array<double, 3>>& skyDifference,
                               const std::optional<std::array<double, 3>>& skyScale,
                               const std::optional<std::array<double, 3>>& skyNoise) {
    // A cache store takes no one-channel frames, because bandViews reads its files as three
    // samples per pixel.
    if (static_cast<std::int64_t>(plane.size()) != width_ * height_ || cacheDirectory_)
        throw PreconditionError("An aligned frame does not have the store's size.");
    appendPacked(PackedFrame::pack(plane, width_, height_, 1), footprint, skyDifference, skyScale, skyNoise);
}

void AlignedFrames::appendPacked(PackedFrame frame, const std::optional<Footprint>& footprint,
                                 const std::optional<std::array<double, 3>>& skyDifference,
                                 const std::optional<std::array<double, 3>>& skyScale,
                                 const std::optional<std::array<double, 3>>& skyNoise) {
    if (frame.width() != width_ || frame.height() != height_ || cacheDirectory_)
        throw PreconditionError("An aligned frame does not have the store's size.");
    // Read before the frame is moved from on the next line.
    const int samplesPerPixel = frame.samplesPerPixel();
    auto held = std::make_unique<PackedFrame>(std::move(frame));
    memoryBytes_ += held->bytes();
    packedBytes_ += held->bytes();
    ++packedCount_;
    packedFrames_.push_back(std::move(held));
    // The null entry keeps both lists indexed by frame. For each index exactly one of them holds a
    // pointer, and readers test packedFrames_ first.
    memoryFrames_.push_back(nullptr);
    record(footprint, skyDifference, skyScale, skyNoise, samplesPerPixel);
}

// Borrowed frames do not count, and the division drops the fraction: 25 bytes over 2 frames give
// 12.
std::optional<std::int64_t> AlignedFrames::meanPackedFrameBytes() const {
    if (packedCount_ == 0) return std::nullopt;
    return packedBytes_ / packedCount_;
}

// Returns scratch after unpacking into it, or for a borrowed frame a pointer into the caller's own
// pixels with scratch untouched. Scratch needs room for one row at the frame's own samples per
// pixel, and callers must use the returned pointer.
const float* AlignedFrames::row(std::int64_t index, std::int64_t y, float* scratch) const {
    if (cacheDirectory_ || index < 0 || index >= count() || y < 0 || y >= height_)
        throw PreconditionError("A row lies outside the store's frames.");
    const auto i = static_cast<std::size_t>(index);
    if (const PackedFrame* packed = packedFrames_[i].get()) {
        packed->unpackRow(y, scratch);
        return scratch;
    }
    return memoryFrames_[i] + y * width_ * samplesPerPixel_[i];
}

// Keeps only a pointer to the pixels: the frame must outlive its use here, and its pixel buffer
// must not be reallocated meanwhile.
void AlignedFrames::appendBorrowed(const ImageBuffer& frame, const std::optional<Footprint>& footprint) {
    if (frame.width != width_ || frame.height != height_ ||
        static_cast<std::int64_t>(frame.pixels.size()) != width_ * height_ * 3 || cacheDirectory_)
        throw PreconditionError("An aligned frame does not have the store's size.");
    memoryFrames_.push_back(frame.pixels.data());
    packedFrames_.push_back(nullptr);
    memoryBytes_ += frameBytes_;
    record(footprint, std::nullopt, std::nullopt, std::nullopt, 3);
}

void AlignedFrames::appendBorrowedGrey(std::span<const float> plane, const std::optional<Footprint>& footprint) {
    if (static_cast<std::int64_t>(plane.size()) != width_ * height_ || cacheDirectory_)
        throw PreconditionError("An aligned frame does not have the store's size.");
    memoryFrames_.push_back(plane.data());
    packedFrames_.push_back(nullptr);
    // One channel takes a third of a colour frame. The bytes are counted although the store does
    // not own them.
    memoryBytes_ += frameBytes_ / 3;
    record(footprint, std::nullopt, std::nullopt, std::nullopt, 1);
}

void AlignedFrames::record(const std::optional<Footprint>& footprint,
                           const std::optional<std::array<double, 3>>& skyDifference,
                           const std::optional<std::array<double, 3>>& skyScale,
                           const std::optional<std::array<double, 3>>& skyNoise, int samplesPerPixel) {
    // A missing value gets a neutral stand-by: no difference, a scale of 1 that is harmless as a
    // divisor, and a noise of 0, which normalization reads as not measured.
    footprints_.push_back(footprint);
    skyDifferences_.push_back(skyDifference.value_or(std::array<double, 3>{0, 0, 0}));
    skyScales_.push_back(skyScale.value_or(std::array<double, 3>{1, 1, 1}));
    skyNoises_.push_back(skyNoise.value_or(std::array<double, 3>{0, 0, 0}));
    samplesPerPixel_.push_back(static_cast<std::uint8_t>(samplesPerPixel));
}

std::int64_t AlignedFrames::bandRows() const {
    // Frames read where they lie are read as one band; frames read from
    // files or unpacked go through the scratch area.
    if ((!cacheDirectory_ && !readsRows()) || count() == 0 || samplesPerRow_ <= 0) return height_;
    const std::int64_t frames = count();
    // One row of every frame must fit together: 100 frames 6000 pixels wide take 100 × 18000 × 4 =
    // 7,200,000 bytes per row. If even that exceeds the budget, the band is still one row.
    const std::int64_t rows = bandScratchBudgetBytes / (frames * samplesPerRow_ * 4);
    return std::max<std::int64_t>(1, std::min(rows, height_));
}

float* AlignedFrames::scratchBuffer(std::int64_t rows) {
    if (scratch_ && scratchRows_ >= rows) return scratch_.get();
    // The old area is freed before the new one is requested, so the two never take up memory
    // together. If the allocation throws, the empty pointer keeps the old row count from being
    // trusted.
    scratch_.reset();
    scratch_.reset(new float[static_cast<std::size_t>(count() * rows * samplesPerRow_)]);
    scratchRows_ = rows;
    return scratch_.get();
}

// Gives one span per frame in index order for rows r0 up to but not including r1. The spans and
// the list itself are reused, so they hold only until the next call.
const std::vector<std::span<const float>>& AlignedFrames::bandViews(std::int64_t r0, std::int64_t r1) {
    if (r0 < 0 || r1 < r0 || r1 > height_) throw PreconditionError("Band rows lie outside the frame.");
    // Both values count colour samples: at width 100, rows 10 to 20 give n = 3000 and first =
    // 3000. A one-channel frame divides them by its share of 3 and reads 1000 samples from sample
    // 1000.
    const std::int64_t n = (r1 - r0) * samplesPerRow_;
    const std::int64_t first = r0 * samplesPerRow_;
    views_.assign(static_cast<std::size_t>(count()), std::span<const float>());
    if (!cacheDirectory_) {
        float* scratch = readsRows() && n > 0 ? scratchBuffer(r1 - r0) : nullptr;
        for (std::size_t i = 0; i < memoryFrames_.size(); ++i) {
            if (!isIncluded(static_cast<std::int64_t>(i)) || n == 0) continue;
            // A frame kept as one channel has a third of the samples.
            const std::int64_t share = samplesPerPixel_[i] == 3 ? 1 : 3;
            if (const PackedFrame* packed = packedFrames_[i].get()) {
                // Every frame has a slot of n floats at its index, so a one-channel frame fills
                // just the first third of its slot.
                float* destination = scratch + static_cast<std::int64_t>(i) * n;
                for (std::int64_t y = r0; y < r1; ++y)
                    packed->unpackRow(y, destination + (y - r0) * samplesPerRow_ / share);
                views_[i] = std::span<const float>(destination, static_cast<std::size_t>(n / share));
            } else {
                views_[i] = std::span<const float>(memoryFrames_[i] + first / share, static_cast<std::size_t>(n / share));
            }
        }
        return views_;
    }
    if (n == 0) return views_;
    float* scratch = scratchBuffer(r1 - r0);
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (!isIncluded(static_cast<std::int64_t>(i))) continue;
        // Each file is open only while its band is read, so the number of open descriptors does
        // not grow with the number of frames.
        const int fd = ::open(files_[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) throw AlignedFramesError(AlignedFramesError::Kind::cannotOpenCache, files_[i]);
        float* destination = scratch + static_cast<std::int64_t>(i) * n;
        const bool ok = readFully(fd, reinterpret_cast<char*>(destination), static_cast<std::size_t>(n) * 4,
                                  static_cast<off_t>(first * 4));
        ::close(fd);
        if (!ok) throw AlignedFramesError(AlignedFramesError::Kind::cannotReadCache, files_[i]);
        views_[i] = std::span<const float>(destination, static_cast<std::size_t>(n));
    }
    return views_;
}

// MARK: Normalisation

AlignedFrames::Normalization AlignedFrames::normalization() const {
    // Non-finite sky values never reach a median: they count as no data.
    const std::size_t frames = footprints_.size();
    Normalization result;
    // Entries are laid out as frame × 3 + channel. Excluded frames get offsets and gains too,
    // measured against medians they had no part in.
    result.offsets.resize(frames * 3);
    result.gains.resize(frames * 3);
    result.weights.assign(frames * 3, 1.0);
    for (int c = 0; c < 3; ++c) {
        std::vector<double> scales, steps;
        for (std::size_t i = 0; i < frames; ++i) {
            if (!isIncluded(static_cast<std::int64_t>(i))) continue;
            // The step is the sky difference in units of the frame's own scale. Scales 1, 2, 4
            // with differences 10, 10, 12 give steps 10, 5, 3, so the medians are scale 2 and step
            // 5.
            const double scale = skyScales_[i][c], step = skyDifferences_[i][c] / skyScales_[i][c];
            if (std::isfinite(scale)) scales.push_back(scale);
            if (std::isfinite(step)) steps.push_back(step);
        }
        const double scale = scales.empty() ? 1.0 : upperMedian(std::move(scales));
        const double step = steps.empty() ? 0.0 : upperMedian(std::move(steps));
        std::vector<double> noises;
        auto counted = [&](std::size_t i, double e) {
            return skyNoises_[i][c] > 0 && isIncluded(static_cast<std::int64_t>(i)) && std::isfinite(e);
        };
        for (std::size_t i = 0; i < frames; ++i) {
            const std::size_t k = i * 3 + static_cast<std::size_t>(c);
            // With those numbers the offsets are 5, 0 and -8 and the gains 2, 1 and 0.5: the
            // middle frame is the reference and stays unchanged.
            result.offsets[k] = skyDifferences_[i][c] - skyScales_[i][c] * step;
            result.gains[k] = scale / skyScales_[i][c];
            // Noise is compared after the gain, since stretching a frame stretches its noise as
            // well.
            const double e = skyNoises_[i][c] * result.gains[k];
            if (counted(i, e)) noises.push_back(e);
        }
        if (noises.empty()) continue;
        const double typical = upperMedian(std::move(noises));
        const double m = typical * typical;
        // Without a usable typical noise the channel keeps its weights of 1.
        if (!(m > 0)) continue;
        for (std::size_t i = 0; i < frames; ++i) {
            const std::size_t k = i * 3 + static_cast<std::size_t>(c);
            const double e = skyNoises_[i][c] * result.gains[k];
            // The weight falls with the square of the noise: a frame at the typical level gets 1,
            // one with twice that noise gets 0.25.
            if (counted(i, e)) result.weights[k] = m / (e * e);
        }
    }
    return result;
}

// Each of these three accessors works out the whole normalisation again; call normalization() once
// when more than one list is needed.
std::vector<double> AlignedFrames::skyOffsets() const { return normalization().offsets; }
std::vector<double> AlignedFrames::skyGains() const { return normalization().gains; }
std::vector<double> AlignedFrames::skyWeights() const { return normalization().weights; }

// MARK: Stale folders

std::vector<fs::path> AlignedFrames::removeStaleCaches(const fs::path& directory) {
    std::vector<fs::path> removed;
    const auto sweep = FolderSweep::open(directory);
    if (!sweep) return removed;
    const int dirFd = sweep->descriptor();
    const uid_t me = ::geteuid();
    for (const auto& name : sweep->names()) {
        const auto pid = cacheFolderProcess(name);
        if (!pid) continue;
        struct stat info {};
        // The link itself is examined, not its target, so a link with a matching name fails the
        // folder test below.
        if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(info.st_mode) || info.st_uid != me) continue;
        if (FolderSweep::mayStillWrite(*pid)) continue;
        const int folder = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) continue;
        struct stat opened {};
        // The name may have come to mean another folder since the first look; device and inode
        // must match for it to be treated as the one checked.
        if (::fstat(folder, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino ||
            opened.st_uid != me) {
            ::close(folder);
            continue;
        }
        // A store that still holds its lock (a process of another process
        // namespace, say) keeps its folder.
        const int lock = ::openat(folder, lockFileName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        // A folder without a lock file counts as free, but any other failure to open the file
        // counts as in use. The attempt does not wait for a holder.
        const bool lockFree = lock >= 0 ? ::flock(lock, LOCK_EX | LOCK_NB) == 0 : errno == ENOENT;
        ::close(folder);
        // The lock is kept during the removal and closed afterwards. A folder that could be
        // emptied only in part is not reported as removed.
        if (lockFree && removeTree(dirFd, name.c_str())) removed.push_back(directory / name);
        if (lock >= 0) ::close(lock);
    }
    return removed;
}

}  // namespace velnor
