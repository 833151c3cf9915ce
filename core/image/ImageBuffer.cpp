#include "core/image/ImageBuffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>

#include "core/Error.hpp"
#include "core/image/Parallel.hpp"

namespace velnor {

namespace {

/// From this size on, an image's fresh pages are faulted in side by side.
constexpr std::size_t populatedFromBytes = std::size_t{16} << 20;

/// Has the kernel map and clear the pages of [data, data + bytes) on the row
/// loop's workers, a slice each, instead of one page fault at a time on the
/// thread that first writes them. Pages already there are left as they are;
/// a kernel without the request leaves them all to be faulted in as usual.
void populateSideBySide(void* data, std::size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto last = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
    if (last <= first) return;
    constexpr std::uintptr_t slice = std::uintptr_t{4} << 20;
    const auto slices = static_cast<std::int64_t>((last - first + slice - 1) / slice);
    ParallelRows::forRows(slices, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        const std::uintptr_t from = first + static_cast<std::uintptr_t>(begin) * slice;
        const std::uintptr_t to = std::min(last, first + static_cast<std::uintptr_t>(end) * slice);
        (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    });
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace

void* ZeroedMemory::allocate(std::size_t bytes) {
    if (bytes < populatedFromBytes) {
        void* data = std::calloc(bytes > 0 ? bytes : 1, 1);
        if (data == nullptr) throw std::bad_alloc();
        return data;
    }
    // A fresh anonymous mapping reads as zeros. Like the C library's own large
    // blocks in this program, it is backed by large pages where the system
    // allows it: with ordinary pages, a frame's many page-table walks cost
    // more than the work done on it.
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
    (void)::madvise(data, bytes, MADV_HUGEPAGE);
#endif
    populateSideBySide(data, bytes);
    return data;
}

void ZeroedMemory::release(void* data, std::size_t bytes) noexcept {
    if (data == nullptr) return;
    if (bytes < populatedFromBytes)
        std::free(data);
    else
        ::munmap(data, bytes);
}

Samples zeroedFloats(std::size_t count) { return Samples(count); }

std::vector<float> zeroedFloatVector(std::size_t count) {
    std::vector<float> values;
    if (count * sizeof(float) >= populatedFromBytes) {
        values.reserve(count);
        populateSideBySide(values.data(), count * sizeof(float));
    }
    values.resize(count, 0.0f);
    return values;
}

ImageBuffer::ImageBuffer(std::int64_t w, std::int64_t h)
    : width(w), height(h), pixels(static_cast<std::size_t>(w > 0 && h > 0 ? w * h * 3 : 0)) {}

Samples copiedFloats(std::span<const float> values) {
    const std::size_t samples = values.size();
    Samples copy(samples);
    if (samples * sizeof(float) < populatedFromBytes) {
        if (samples > 0) std::memcpy(copy.data(), values.data(), samples * sizeof(float));
        return copy;
    }
    constexpr std::int64_t slice = std::int64_t{1} << 20;  // samples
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
    // Compared bit for bit, so a mono picture's missing (NaN) pixels count as equal.
    const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3)
        if (bits(pixels[i + 1]) != bits(pixels[i]) || bits(pixels[i + 2]) != bits(pixels[i])) return false;
    return true;
}

std::vector<float> ImageBuffer::luminance() const {
    const std::int64_t n = pixelCount();
    std::vector<float> out = zeroedFloatVector(static_cast<std::size_t>(n > 0 ? n : 0));
    const float* p = pixels.data();
    float* l = out.data();
    ParallelRows::forRows(height, 16, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin * width; i < end * width; ++i)
            l[i] = 0.2126f * p[3 * i] + 0.7152f * p[3 * i + 1] + 0.0722f * p[3 * i + 2];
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
