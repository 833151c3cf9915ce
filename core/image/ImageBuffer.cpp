#include "core/image/ImageBuffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/Error.hpp"
#include "core/image/Parallel.hpp"
#include "core/util/LargePages.hpp"

namespace velnor {

namespace {

/// From this size on, an image's fresh pages are faulted in side by side.
constexpr std::size_t populatedFromBytes = std::size_t{16} << 20;

/// From this size on, an image is copied side by side, in slices of a
/// mebibyte: the copy's fresh pages are faulted in on the row loop's workers.
constexpr std::size_t copiedSideBySideFromBytes = std::size_t{2} << 20;

/// From this size on, a fresh scratch block (a file's bytes, read in by the
/// kernel) has its pages faulted in side by side: faults taken inside a read
/// always lock the process's mappings.
constexpr std::size_t scratchPopulatedFromBytes = std::size_t{4} << 20;

/// From this size on, blocks are mapped on their own, as the C library maps
/// its own large blocks in this program, and a frame lane keeps the ones it
/// frees for its next frame.
constexpr std::size_t mappedFromBytes = static_cast<std::size_t>(LargePages::mappedBlockBytes);

/// Mappings are whole large pages long, so the system places them on large
/// page boundaries and backs all of each with large pages.
constexpr std::size_t largePageBytes = std::size_t{2} << 20;

/// Blocks kept at most for each lane at work with more to come: a frame's
/// file, mosaic and colour samples, and the sky match's lists.
constexpr std::size_t keptBlocksAtMost = 4;

/// Side-by-side work on [data, data + bytes) in slices of 4 MiB.
template <class Slice>
void inSlicesSideBySide(void* data, std::size_t bytes, Slice slice) {
    constexpr std::size_t sliceBytes = std::size_t{4} << 20;
    auto* base = static_cast<std::byte*>(data);
    const auto slices = static_cast<std::int64_t>((bytes + sliceBytes - 1) / sliceBytes);
    ParallelRows::forRows(slices, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        const std::size_t from = static_cast<std::size_t>(begin) * sliceBytes;
        const std::size_t to = std::min(bytes, static_cast<std::size_t>(end) * sliceBytes);
        slice(base + from, to - from);
    });
}

/// Faults in the pages of [data, data + bytes) on the row loop's workers, a
/// slice each, instead of one page fault at a time on the thread that first
/// writes them. Each page is touched with the zero it already holds: a
/// fault takes only its own mapping's lock, where asking the kernel to fill
/// a range would hold the whole process's mappings while it clears pages and
/// stall every other lane that maps or unmaps a frame meanwhile.
void populateSideBySide(void* data, std::size_t bytes) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (bytes == 0) return;
    // The first fault of a mapping sets up what all its pages share, and
    // that takes the process-wide lock: done once here, before the workers
    // fault in the rest.
    *static_cast<volatile char*>(data) = 0;
    inSlicesSideBySide(data, bytes, [](std::byte* from, std::size_t length) {
        for (std::size_t at = 0; at < length; at += page) *reinterpret_cast<volatile char*>(from + at) = 0;
    });
}

std::size_t mappingLength(std::size_t bytes) { return (bytes + largePageBytes - 1) / largePageBytes * largePageBytes; }

/// A fresh mapping of `length` bytes (whole large pages) for a block of `bytes`.
void* mapFresh(std::size_t length, std::size_t bytes) {
    void* data = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    // With ordinary pages, a frame's many page-table walks cost more than
    // the work done on it. The block's last part short of a large page keeps
    // ordinary pages: a large one there would hold up to 2 MiB the block
    // never uses.
#if defined(MADV_HUGEPAGE)
    const std::size_t whole = bytes / largePageBytes * largePageBytes;
    if (whole > 0) (void)::madvise(data, whole, MADV_HUGEPAGE);
#endif
    return data;
}

/// Lanes whose blocks are kept from one pass to the next, on any thread (see
/// `BlocksKeptBetweenPasses`).
std::atomic<int> keptBetweenPasses{0};

/// The large blocks frame lanes have freed, kept for the frames lanes have
/// yet to start: a night's frames are alike, so each frame finds the blocks
/// it needs among those of the frames before. Mapping and unmapping them
/// frame after frame would lock the process's mappings hundreds of times a
/// run while other lanes fault pages in, and the kernel would clear every
/// page again. The blocks are shared by the lanes, not kept per lane: near
/// the end of a pass the lanes take turns (one waits to make room while
/// another starts the next frame), and each frame still finds the blocks the
/// one before it freed. For each lane at work with more to come, at most one
/// block of each length and `keptBlocksAtMost` in all are kept, as a lane
/// keeping its own would; the rest go back to the system as lanes wait,
/// reach the last item or end.
class KeptBlocks {
public:
    KeptBlocks() { blocks_.reserve(64); }
    ~KeptBlocks() { trim(0); }

    void* take(std::size_t length) {
        const std::lock_guard lock(mutex_);
        // The block freed last first.
        for (auto at = blocks_.rbegin(); at != blocks_.rend(); ++at) {
            if (at->second == length) {
                void* data = at->first;
                blocks_.erase(std::next(at).base());
                return data;
            }
        }
        return nullptr;
    }

    void keep(void* data, std::size_t length) {
        {
            const std::lock_guard lock(mutex_);
            blocks_.emplace_back(data, length);
        }
        trim(ParallelRows::LaneAtWork::withMoreToCome());
    }

    /// Gives back to the system the blocks beyond what `lanes` lanes keep,
    /// those freed first.
    void trim(int lanes) noexcept {
        const int held = keptBetweenPasses.load(std::memory_order_relaxed);
        const auto perLength = static_cast<std::size_t>(std::max({0, lanes, held}));
        const std::size_t most = keptBlocksAtMost * perLength;
        std::vector<std::pair<void*, std::size_t>> dropped;
        {
            const std::lock_guard lock(mutex_);
            // From the block freed last back, each kept while its length and
            // the whole have room; the kept ones stay in the order freed.
            std::vector<std::pair<void*, std::size_t>> kept;
            try {
                for (auto at = blocks_.rbegin(); at != blocks_.rend(); ++at) {
                    const auto sameLength = static_cast<std::size_t>(std::count_if(
                        kept.begin(), kept.end(), [&](const auto& block) { return block.second == at->second; }));
                    (kept.size() < most && sameLength < perLength ? kept : dropped).push_back(*at);
                }
            } catch (const std::bad_alloc&) {
                // No room to sort them: all go back.
                kept.clear();
                dropped = std::move(blocks_);
            }
            blocks_.assign(kept.rbegin(), kept.rend());
        }
        for (const auto& [data, length] : dropped) ::munmap(data, length);
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<void*, std::size_t>> blocks_;
};

KeptBlocks keptBlocks;

/// A mapped block of at least `bytes`, and whether it holds zeros. Fresh
/// blocks from `populateFrom` bytes on have their pages faulted in.
std::pair<void*, bool> mappedBlock(std::size_t bytes, std::size_t populateFrom) {
    const std::size_t length = mappingLength(bytes);
    if (ParallelRows::LaneAtWork::onThisThread() || keptBetweenPasses.load(std::memory_order_relaxed) > 0) {
        if (void* data = keptBlocks.take(length)) return {data, false};
    }
    void* data = mapFresh(length, bytes);
    if (bytes >= populateFrom) populateSideBySide(data, bytes);
    return {data, true};
}

/// Gives back a block of either memory: small ones to the heap, mapped ones
/// to the blocks kept for the lanes (unless `keepForLanes` is false) or the
/// system.
void releaseBlock(void* data, std::size_t bytes, bool keepForLanes = true) noexcept {
    if (data == nullptr) return;
    if (bytes < mappedFromBytes) {
        std::free(data);
        return;
    }
    const std::size_t length = mappingLength(bytes);
    if (keepForLanes &&
        (ParallelRows::LaneAtWork::moreToComeOnThisThread() || keptBetweenPasses.load(std::memory_order_relaxed) > 0)) {
        try {
            keptBlocks.keep(data, length);
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    ::munmap(data, length);
}

}  // namespace

void* ZeroedMemory::allocate(std::size_t bytes) {
    if (bytes < mappedFromBytes) {
        void* data = std::calloc(bytes > 0 ? bytes : 1, 1);
        if (data == nullptr) throw std::bad_alloc();
        return data;
    }
    // A fresh mapping reads as zeros; a kept one is cleared side by side.
    const auto [data, zeroed] = mappedBlock(bytes, populatedFromBytes);
    if (!zeroed) {
        if (bytes >= populatedFromBytes)
            inSlicesSideBySide(data, bytes, [](std::byte* from, std::size_t length) { std::memset(from, 0, length); });
        else
            std::memset(data, 0, bytes);
    }
    return data;
}

void ZeroedMemory::release(void* data, std::size_t bytes) noexcept { releaseBlock(data, bytes); }

void* ScratchMemory::allocate(std::size_t bytes) {
    if (bytes < mappedFromBytes) {
        void* data = std::malloc(bytes > 0 ? bytes : 1);
        if (data == nullptr) throw std::bad_alloc();
        return data;
    }
    return mappedBlock(bytes, scratchPopulatedFromBytes).first;
}

void ScratchMemory::release(void* data, std::size_t bytes) noexcept { releaseBlock(data, bytes); }

void* OwnScratchMemory::allocate(std::size_t bytes) { return ScratchMemory::allocate(bytes); }

void OwnScratchMemory::release(void* data, std::size_t bytes) noexcept { releaseBlock(data, bytes, false); }

void releaseKeptBlocksBeyond(int lanes) noexcept { keptBlocks.trim(lanes); }

void releaseKeptBlocks() noexcept { releaseKeptBlocksBeyond(ParallelRows::LaneAtWork::withMoreToCome()); }

BlocksKeptBetweenPasses::BlocksKeptBetweenPasses(int lanes) noexcept {
    lanes_ = std::max(0, lanes);
    keptBetweenPasses.fetch_add(lanes_, std::memory_order_relaxed);
}

void BlocksKeptBetweenPasses::end() noexcept {
    narrow(0);
    ended_ = true;
}

void BlocksKeptBetweenPasses::narrow(int lanes) noexcept {
    if (ended_) return;
    const int to = std::clamp(lanes, 0, lanes_);
    keptBetweenPasses.fetch_sub(lanes_ - to, std::memory_order_relaxed);
    lanes_ = to;
    releaseKeptBlocks();
}

Samples zeroedFloats(std::size_t count) { return Samples(count); }

void detail::faultInLargeArray(void* data, std::size_t bytes) {
    if (bytes >= populatedFromBytes) populateSideBySide(data, bytes);
}

ImageBuffer::ImageBuffer(std::int64_t w, std::int64_t h)
    : width(w), height(h), pixels(static_cast<std::size_t>(w > 0 && h > 0 ? w * h * 3 : 0)) {}

Samples copiedFloats(std::span<const float> values) {
    const std::size_t samples = values.size();
    Samples copy(samples);
    if (samples * sizeof(float) < copiedSideBySideFromBytes) {
        if (samples > 0) std::memcpy(copy.data(), values.data(), samples * sizeof(float));
        return copy;
    }
    constexpr std::int64_t slice = std::int64_t{1} << 18;  // samples
    const auto slices = static_cast<std::int64_t>((samples + slice - 1) / slice);
    const float* from = values.data();
    float* to = copy.data();
    ParallelRows::forRows(slices, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        const auto first = static_cast<std::size_t>(begin * slice);
        const auto last = std::min(samples, static_cast<std::size_t>(end * slice));
        std::memcpy(to + first, from + first, (last - first) * sizeof(float));
    });
    return copy;
}

ImageBuffer::ImageBuffer(const ImageBuffer& other)
    : width(other.width), height(other.height), pixels(copiedFloats(other.pixels)) {}

ImageBuffer& ImageBuffer::operator=(const ImageBuffer& other) {
    if (this != &other) *this = ImageBuffer(other);
    return *this;
}

ImageBuffer::ImageBuffer(std::int64_t w, std::int64_t h, Samples p) : width(w), height(h), pixels(std::move(p)) {
    const std::int64_t expected = (w > 0 && h > 0) ? w * h * 3 : 0;
    if (static_cast<std::int64_t>(pixels.size()) != expected)
        throw PreconditionError("ImageBuffer pixel array has " + std::to_string(pixels.size()) + " samples, expected " +
                                std::to_string(expected) + ".");
}

ImageBuffer::ImageBuffer(std::int64_t w, std::int64_t h, std::span<const float> p)
    : ImageBuffer(w, h, copiedFloats(p)) {}

bool ImageBuffer::isGrey() const {
    // Compared bit for bit, so a mono picture's missing (NaN) pixels count as
    // equal. Looked over side by side; a colour picture stops every piece
    // soon after the first colour pixel is found.
    const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    const auto n = static_cast<std::int64_t>(pixels.size() / 3);
    const float* samples = pixels.data();
    constexpr std::int64_t pixelsPerChunk = std::int64_t{1} << 16;
    std::atomic<bool> colour{false};
    ParallelRows::forRows(n, pixelsPerChunk, CancellationToken::none, Parallelism::full,
                          [&](std::int64_t begin, std::int64_t end) {
                              if (colour.load(std::memory_order_relaxed)) return;
                              for (std::int64_t p = begin; p < end; ++p) {
                                  const float* s = samples + p * 3;
                                  if (bits(s[1]) != bits(s[0]) || bits(s[2]) != bits(s[0])) {
                                      colour.store(true, std::memory_order_relaxed);
                                      return;
                                  }
                              }
                          });
    return !colour.load(std::memory_order_relaxed);
}

std::vector<float> ImageBuffer::luminance() const {
    const std::int64_t n = pixelCount();
    std::vector<float> out = zeroedFloatVector(static_cast<std::size_t>(n > 0 ? n : 0));
    float* l = out.data();
    ParallelRows::forRows(height, 16, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin * width; i < end * width; ++i) l[i] = luminanceAt(i);
    });
    return out;
}

bool ImageBuffer::canCrop(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) const {
    return x >= 0 && y >= 0 && w >= 1 && h >= 1 && w <= width - x && h <= height - y;
}

ImageBuffer ImageBuffer::cropped(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) const& {
    if (!canCrop(x, y, w, h)) throw PreconditionError("Crop rectangle lies outside the image.");
    ImageBuffer out(w, h);
    for (std::int64_t row = 0; row < h; ++row) {
        std::memcpy(out.pixels.data() + row * w * 3, pixels.data() + index(x, y + row),
                    static_cast<std::size_t>(w * 3) * sizeof(float));
    }
    return out;
}

ImageBuffer ImageBuffer::cropped(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) && {
    if (!canCrop(x, y, w, h)) throw PreconditionError("Crop rectangle lies outside the image.");
    // Each row moves to the same or an earlier place, so moving them top to
    // bottom never overwrites a row still to move.
    for (std::int64_t row = 0; row < h; ++row) {
        std::memmove(pixels.data() + row * w * 3, pixels.data() + index(x, y + row),
                     static_cast<std::size_t>(w * 3) * sizeof(float));
    }
    pixels.resize(static_cast<std::size_t>(w * h * 3));
    width = w;
    height = h;
    return std::move(*this);
}

ImageBuffer ImageBuffer::downsampled(std::int64_t factor) const {
    if (factor < 1 || width / factor < 1 || height / factor < 1)
        throw PreconditionError("Downsampling factor leaves no output pixel.");
    if (factor == 1) return *this;
    const std::int64_t ow = width / factor, oh = height / factor;
    ImageBuffer out(ow, oh);
    const double scale = 1.0 / static_cast<double>(factor * factor);
    const std::int64_t sw = width;
    std::span<const float> src(pixels);
    std::span<float> dst(out.pixels);
    ParallelRows::map(src, dst, oh, 64, Parallelism::full,
                      [&](std::span<const float> s, std::span<float> d, std::int64_t begin, std::int64_t end) {
                          for (std::int64_t Y = begin; Y < end; ++Y) {
                              for (std::int64_t X = 0; X < ow; ++X) {
                                  double sum[3] = {0, 0, 0};
                                  for (std::int64_t dy = 0; dy < factor; ++dy) {
                                      const float* row = s.data() + ((Y * factor + dy) * sw + X * factor) * 3;
                                      for (std::int64_t dx = 0; dx < factor; ++dx) {
                                          sum[0] += row[dx * 3];
                                          sum[1] += row[dx * 3 + 1];
                                          sum[2] += row[dx * 3 + 2];
                                      }
                                  }
                                  float* o = d.data() + (Y * ow + X) * 3;
                                  o[0] = static_cast<float>(sum[0] * scale);
                                  o[1] = static_cast<float>(sum[1] * scale);
                                  o[2] = static_cast<float>(sum[2] * scale);
                              }
                          }
                      });
    return out;
}

}  // namespace velnor
