#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/util/UnwrittenAllocator.hpp"

namespace velnor {

/// Memory that holds zeros when handed out. Blocks of 4 MiB and more are
/// mapped on their own; a block of 16 MiB and more has its pages faulted in,
/// or its zeros written, on the row loop's workers. Frame lanes keep the
/// blocks they free for the frames they have yet to start (see `releaseKeptBlocks`).
struct ZeroedMemory {
    /// Throws `std::bad_alloc`.
    static void* allocate(std::size_t bytes);
    static void release(void* data, std::size_t bytes) noexcept;
};

/// As `ZeroedMemory`, for buffers filled before they are read: what a block
/// holds when handed out is unspecified.
struct ScratchMemory {
    /// Throws `std::bad_alloc`.
    static void* allocate(std::size_t bytes);
    static void release(void* data, std::size_t bytes) noexcept;
};

/// As `ScratchMemory`, for a buffer its owner keeps for reuse on its own:
/// once freed, a block goes back to the system, not to the frame lanes.
struct OwnScratchMemory {
    /// Throws `std::bad_alloc`.
    static void* allocate(std::size_t bytes);
    static void release(void* data, std::size_t bytes) noexcept;
};

/// An array filled before it is read: new elements are left unwritten, and
/// a frame lane gets back the blocks of the frames before.
template <class T>
using ScratchArray = std::vector<T, UnwrittenAllocator<T, ScratchMemory>>;

/// Gives back to the system the blocks kept beyond what `lanes` lanes at
/// work with more to come may use: called by a lane that waits so that the
/// `lanes` lanes a pass lets work have room.
void releaseKeptBlocksBeyond(int lanes) noexcept;

/// `releaseKeptBlocksBeyond` the lanes now at work with more to come: called
/// by a lane that starts the last item or ends.
void releaseKeptBlocks() noexcept;

/// Keeps the large blocks freed on any thread, for as many as `lanes` lanes,
/// from one pass of frames to the next for as long as it lives: the next
/// pass's frames find the blocks the last one freed instead of faulting in
/// fresh ones. Ending (or `end()`) leaves only what lanes at work keep.
class BlocksKeptBetweenPasses {
public:
    explicit BlocksKeptBetweenPasses(int lanes) noexcept;
    ~BlocksKeptBetweenPasses() { end(); }
    BlocksKeptBetweenPasses(const BlocksKeptBetweenPasses&) = delete;
    BlocksKeptBetweenPasses& operator=(const BlocksKeptBetweenPasses&) = delete;
    void end() noexcept;
    /// Keeps blocks for no more than `lanes` lanes from now on; the rest go back.
    void narrow(int lanes) noexcept;

private:
    int lanes_ = 0;
    bool ended_ = false;
};

/// Arrays that already hold zeros, so a sample made without a value is left
/// as the allocation has it instead of being written again: a large image's
/// zeros cost only its side-by-side page faults.
template <class T>
using SampleAllocator = UnwrittenAllocator<T, ZeroedMemory>;

/// An image's samples.
using Samples = std::vector<float, SampleAllocator<float>>;

/// Whether the samples equal a plain array's values, one by one.
inline bool operator==(const Samples& samples, const std::vector<float>& values) {
    return samples.size() == values.size() && std::equal(samples.begin(), samples.end(), values.begin());
}

/// The one image type of the library: interleaved red, green, blue 32-bit
/// floats, rows from the top, no alpha, no padding. Values are linear light
/// and never clamped. A mono frame is carried as three equal channels.
/// Invariant: `pixels.size() == width * height * 3`.
class ImageBuffer {
public:
    ImageBuffer() = default;
    /// An image of the given size with every sample 0. A size of 0 gives no pixels.
    ImageBuffer(std::int64_t width, std::int64_t height);
    /// Adopts the array. Precondition: its length is `width * height * 3`.
    ImageBuffer(std::int64_t width, std::int64_t height, Samples pixels);
    /// Copies the values. Precondition: there are `width * height * 3` of them.
    ImageBuffer(std::int64_t width, std::int64_t height, std::span<const float> pixels);
    /// A large image is copied on the row loop's workers.
    ImageBuffer(const ImageBuffer& other);
    ImageBuffer& operator=(const ImageBuffer& other);
    ImageBuffer(ImageBuffer&&) noexcept = default;
    ImageBuffer& operator=(ImageBuffer&&) noexcept = default;

    std::int64_t width = 0;
    std::int64_t height = 0;
    Samples pixels;

    std::int64_t pixelCount() const { return width * height; }
    /// Position of the red sample of pixel (x, y). No bounds check.
    std::int64_t index(std::int64_t x, std::int64_t y) const { return (x + y * width) * 3; }

    /// Whether every pixel's three channels are equal (a mono picture).
    bool isGrey() const;

    /// Rec. 709 luminance per pixel, in single precision.
    std::vector<float> luminance() const;
    /// The same for one pixel (numbered in row order). No bounds check.
    float luminanceAt(std::int64_t pixel) const {
        const float* p = pixels.data() + 3 * pixel;
        return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
    }

    bool canCrop(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) const;
    /// Copy of the rectangle with top-left pixel (x, y). Precondition: `canCrop`.
    ImageBuffer cropped(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) const&;
    /// The same, cut out where the samples are instead of in a new image.
    ImageBuffer cropped(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) &&;
    /// Box average by an integer factor; trailing columns/rows that do not fill a
    /// box are dropped. Preconditions: factor >= 1 and at least one output pixel.
    ImageBuffer downsampled(std::int64_t factor) const;

    bool operator==(const ImageBuffer&) const = default;
};

/// `count` zeros; an array of 16 MiB and more has its pages faulted in on the
/// row loop's workers instead of one at a time by the thread that fills it.
Samples zeroedFloats(std::size_t count);

namespace detail {
/// Faults in the pages of an array of 16 MiB and more on the row loop's workers.
void faultInLargeArray(void* data, std::size_t bytes);
}  // namespace detail

/// `count` zeros in a plain array, for pictures and counts that leave the
/// image type; an array of 16 MiB and more has its pages faulted in on the
/// row loop's workers (its zeros are then written by the calling thread).
template <class T>
std::vector<T> zeroedVector(std::size_t count) {
    std::vector<T> values;
    values.reserve(count);
    detail::faultInLargeArray(values.data(), count * sizeof(T));
    values.resize(count);
    return values;
}

inline std::vector<float> zeroedFloatVector(std::size_t count) { return zeroedVector<float>(count); }

/// A copy of `values`; an array of 16 MiB and more is copied on the row
/// loop's workers.
Samples copiedFloats(std::span<const float> values);

}  // namespace velnor
