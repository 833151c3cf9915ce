#include "core/stars/PackedFrame.hpp"

#include "core/Error.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velnor {

namespace {

// Bits of a float as an unsigned number in the floats' own order: negative
// values below positive ones, −0 just below +0.
inline std::uint32_t ordered(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits ^ (static_cast<std::uint32_t>(static_cast<std::int32_t>(bits) >> 31) | 0x8000'0000u);
}

inline float fromOrdered(std::uint32_t key) {
    const std::uint32_t flip = static_cast<std::uint32_t>(static_cast<std::int32_t>(key ^ 0x8000'0000u) >> 31);
    const std::uint32_t bits = key ^ (flip | 0x8000'0000u);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

// A run: its width in bits, its smallest key, then the distances, packed.
constexpr std::int64_t runHeaderBytes = 5;
// Reads of eight bytes at the last run's end stay inside the buffer.
constexpr std::int64_t slackBytes = 8;

// The smallest key of the `n` samples at `in` (every `stride`-th) and the
// bits their distances from it need.
struct RunShape {
    std::uint32_t lowest;
    int bits;
};

RunShape shapeOf(const float* in, int stride, int n) {
    std::uint32_t lo = ordered(in[0]), hi = lo;
    for (int i = 1; i < n; ++i) {
        const std::uint32_t key = ordered(in[i * stride]);
        lo = std::min(lo, key);
        hi = std::max(hi, key);
    }
    return {lo, hi == lo ? 0 : 32 - __builtin_clz(hi - lo)};
}

std::int64_t runBytes(int bits, int n) { return runHeaderBytes + (static_cast<std::int64_t>(bits) * n + 7) / 8; }

// A whole run of 32 samples, `Bits` wide: with the width and the stride
// known, every shift and offset is a constant and the loops unroll.
template <int Stride, int Bits>
void packWhole(const float* in, std::uint32_t lowest, std::uint8_t* packed) {
    std::uint64_t gathered = 0;
    int held = 0;
#pragma GCC unroll 32
    for (int i = 0; i < PackedFrame::runLength; ++i) {
        gathered |= static_cast<std::uint64_t>(ordered(in[i * Stride]) - lowest) << held;
        held += Bits;
        if (held >= 32) {
            const auto word = static_cast<std::uint32_t>(gathered);
            std::memcpy(packed, &word, 4);
            packed += 4;
            gathered >>= 32;
            held -= 32;
        }
    }
}

template <int Stride, int Bits>
void unpackWhole(const std::uint8_t* packed, std::uint32_t lowest, float* out) {
    constexpr std::uint64_t mask = (std::uint64_t{1} << Bits) - 1;
#pragma GCC unroll 32
    for (int i = 0; i < PackedFrame::runLength; ++i) {
        const int at = i * Bits;
        const auto distance = static_cast<std::uint32_t>((load64(packed + (at >> 3)) >> (at & 7)) & mask);
        out[i * Stride] = fromOrdered(lowest + distance);
    }
}

using PackWhole = void (*)(const float*, std::uint32_t, std::uint8_t*);
using UnpackWhole = void (*)(const std::uint8_t*, std::uint32_t, float*);

template <int Stride, std::size_t... B>
constexpr std::array<PackWhole, sizeof...(B)> packTable(std::index_sequence<B...>) {
    return {&packWhole<Stride, static_cast<int>(B)>...};
}
template <int Stride, std::size_t... B>
constexpr std::array<UnpackWhole, sizeof...(B)> unpackTable(std::index_sequence<B...>) {
    return {&unpackWhole<Stride, static_cast<int>(B)>...};
}

// Widths 1 to 32, by stride (1, 3).
constexpr auto packers = std::array{packTable<1>(std::make_index_sequence<33>()),
                                    packTable<3>(std::make_index_sequence<33>())};
constexpr auto unpackers = std::array{unpackTable<1>(std::make_index_sequence<33>()),
                                      unpackTable<3>(std::make_index_sequence<33>())};

#if defined(__x86_64__)
// Eight samples at a time. A run's 32 samples fall in four groups of eight,
// each group `bits` bytes long, so every sample's first byte and shift
// within its group depend on the width alone. A sample starts at most 7
// bits into its first byte (6 for an even width), so up to a width of 26
// each is read whole from the four bytes there.
constexpr int widestGathered = 26;

struct GroupLayout {
    alignas(32) std::int32_t firstBytes[8];
    alignas(32) std::int32_t shifts[8];
};

constexpr std::array<GroupLayout, widestGathered + 1> groupLayouts = [] {
    std::array<GroupLayout, widestGathered + 1> layouts{};
    for (int bits = 0; bits <= widestGathered; ++bits)
        for (int j = 0; j < 8; ++j) {
            layouts[static_cast<std::size_t>(bits)].firstBytes[j] = (j * bits) >> 3;
            layouts[static_cast<std::size_t>(bits)].shifts[j] = (j * bits) & 7;
        }
    return layouts;
}();

[[gnu::target("avx2")]] inline __m256i orderedEight(__m256i bits) {
    const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x8000'0000u));
    return _mm256_xor_si256(bits, _mm256_or_si256(_mm256_srai_epi32(bits, 31), sign));
}

// The shape of a whole run read every `stride`-th float (1 or 3).
[[gnu::target("avx2")]] RunShape shapeEight(const float* in, int stride) {
    __m256i lo = _mm256_set1_epi32(-1), hi = _mm256_setzero_si256();
    const __m256i picks = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(stride));
    for (int g = 0; g < 4; ++g) {
        const __m256i bits =
            stride == 1 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 8 * g))
                        : _mm256_i32gather_epi32(reinterpret_cast<const int*>(in + 8 * g * stride), picks, 4);
        const __m256i keys = orderedEight(bits);
        lo = _mm256_min_epu32(lo, keys);
        hi = _mm256_max_epu32(hi, keys);
    }
    alignas(32) std::uint32_t los[8], his[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(los), lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(his), hi);
    std::uint32_t lowest = los[0], highest = his[0];
    for (int j = 1; j < 8; ++j) {
        lowest = std::min(lowest, los[j]);
        highest = std::max(highest, his[j]);
    }
    return {lowest, highest == lowest ? 0 : 32 - __builtin_clz(highest - lowest)};
}

// Unpacks a whole run of width 1 to 26 to every `stride`-th float of `out`.
[[gnu::target("avx2")]] void unpackEight(const std::uint8_t* packed, int bits, std::uint32_t lowest, float* out,
                                         int stride) {
    const GroupLayout& layout = groupLayouts[static_cast<std::size_t>(bits)];
    const __m256i firstBytes = _mm256_load_si256(reinterpret_cast<const __m256i*>(layout.firstBytes));
    const __m256i shifts = _mm256_load_si256(reinterpret_cast<const __m256i*>(layout.shifts));
    const __m256i mask = _mm256_set1_epi32(static_cast<int>((1u << bits) - 1));
    const __m256i low = _mm256_set1_epi32(static_cast<int>(lowest));
    const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x8000'0000u));
    alignas(32) float spread[PackedFrame::runLength];
    for (int g = 0; g < 4; ++g) {
        __m256i v = _mm256_i32gather_epi32(reinterpret_cast<const int*>(packed + g * bits), firstBytes, 1);
        v = _mm256_add_epi32(_mm256_and_si256(_mm256_srlv_epi32(v, shifts), mask), low);
        // Back from keys to bits: the inverse of `orderedEight`.
        v = _mm256_xor_si256(v, _mm256_or_si256(_mm256_srai_epi32(_mm256_xor_si256(v, sign), 31), sign));
        if (stride == 1)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * g), v);
        else
            _mm256_store_si256(reinterpret_cast<__m256i*>(spread + 8 * g), v);
    }
    if (stride != 1)
        for (int i = 0; i < PackedFrame::runLength; ++i) out[i * stride] = spread[i];
}

const bool wideKernels = __builtin_cpu_supports("avx2") != 0;
#else
constexpr bool wideKernels = false;
#endif

RunShape shapeOfRun(const float* in, int stride, int n, bool wide) {
#if defined(__x86_64__)
    if (wide && n == PackedFrame::runLength) return shapeEight(in, stride);
#endif
    (void)wide;
    return shapeOf(in, stride, n);
}

// Packs a run of the shape found to `out`; returns the bytes written. The
// distances gather in a register and leave it 32 bits at a time.
std::int64_t packRun(const float* in, int stride, int n, RunShape shape, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(shape.bits);
    std::memcpy(out + 1, &shape.lowest, 4);
    std::uint8_t* packed = out + runHeaderBytes;
    if (shape.bits > 0 && n == PackedFrame::runLength) {
        packers[stride == 1 ? 0 : 1][static_cast<std::size_t>(shape.bits)](in, shape.lowest, packed);
    } else if (shape.bits > 0) {
        std::uint64_t gathered = 0;
        int held = 0;
        for (int i = 0; i < n; ++i) {
            gathered |= static_cast<std::uint64_t>(ordered(in[i * stride]) - shape.lowest) << held;
            held += shape.bits;
            if (held >= 32) {
                const auto word = static_cast<std::uint32_t>(gathered);
                std::memcpy(packed, &word, 4);
                packed += 4;
                gathered >>= 32;
                held -= 32;
            }
        }
        for (; held > 0; held -= 8, gathered >>= 8) *packed++ = static_cast<std::uint8_t>(gathered);
    }
    return runBytes(shape.bits, n);
}

// Unpacks a run of `n` samples to every `stride`-th float of `out`; returns the bytes read.
std::int64_t unpackRun(const std::uint8_t* in, int stride, int n, float* out, bool wide) {
    const int bits = in[0];
    std::uint32_t lo;
    std::memcpy(&lo, in + 1, 4);
    if (bits == 0) {
        const float value = fromOrdered(lo);
        for (int i = 0; i < n; ++i) out[i * stride] = value;
        return runBytes(0, n);
    }
    const std::uint8_t* packed = in + runHeaderBytes;
    if (n == PackedFrame::runLength) {
#if defined(__x86_64__)
        if (wide && bits <= widestGathered) {
            unpackEight(packed, bits, lo, out, stride);
            return runBytes(bits, n);
        }
#endif
        unpackers[stride == 1 ? 0 : 1][static_cast<std::size_t>(bits)](packed, lo, out);
        return runBytes(bits, n);
    }
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    std::uint64_t at = 0;
    for (int i = 0; i < n; ++i, at += static_cast<std::uint64_t>(bits)) {
        const auto distance = static_cast<std::uint32_t>((load64(packed + (at >> 3)) >> (at & 7)) & mask);
        out[i * stride] = fromOrdered(lo + distance);
    }
    return runBytes(bits, n);
}

}  // namespace

PackedFrame PackedFrame::pack(std::span<const float> samples, std::int64_t width, std::int64_t height,
                              int samplesPerPixel, Kernels kernels) {
    const bool wide = wideKernels && kernels == Kernels::best;
    if (width < 0 || height < 0 || (samplesPerPixel != 1 && samplesPerPixel != 3) ||
        static_cast<std::int64_t>(samples.size()) != width * height * samplesPerPixel)
        throw PreconditionError("A packed frame's samples do not match its size.");
    PackedFrame frame;
    frame.width_ = width;
    frame.height_ = height;
    frame.samplesPerPixel_ = samplesPerPixel;
    frame.rowStarts_.resize(static_cast<std::size_t>(height + 1));
    // The runs are shaped first, so the frame takes a buffer of exactly its
    // size and never a second one as large as its samples.
    const std::int64_t runsPerRow = samplesPerPixel * ((width + runLength - 1) / runLength);
    std::vector<RunShape> shapes(static_cast<std::size_t>(runsPerRow * height));
    std::int64_t used = 0;
    for (std::int64_t y = 0, r = 0; y < height; ++y) {
        frame.rowStarts_[static_cast<std::size_t>(y)] = static_cast<std::uint64_t>(used);
        const float* row = samples.data() + y * width * samplesPerPixel;
        for (int c = 0; c < samplesPerPixel; ++c)
            for (std::int64_t x = 0; x < width; x += runLength, ++r) {
                const int n = static_cast<int>(std::min<std::int64_t>(runLength, width - x));
                const RunShape shape = shapeOfRun(row + x * samplesPerPixel + c, samplesPerPixel, n, wide);
                shapes[static_cast<std::size_t>(r)] = shape;
                used += runBytes(shape.bits, n);
            }
    }
    frame.rowStarts_[static_cast<std::size_t>(height)] = static_cast<std::uint64_t>(used);
    frame.dataBytes_ = used + slackBytes;
    frame.data_.reset(new std::uint8_t[static_cast<std::size_t>(frame.dataBytes_)]);
    std::memset(frame.data_.get() + used, 0, slackBytes);
    std::uint8_t* out = frame.data_.get();
    for (std::int64_t y = 0, r = 0; y < height; ++y) {
        const float* row = samples.data() + y * width * samplesPerPixel;
        for (int c = 0; c < samplesPerPixel; ++c)
            for (std::int64_t x = 0; x < width; x += runLength, ++r) {
                const int n = static_cast<int>(std::min<std::int64_t>(runLength, width - x));
                out += packRun(row + x * samplesPerPixel + c, samplesPerPixel, n, shapes[static_cast<std::size_t>(r)], out);
            }
    }
    return frame;
}

std::int64_t PackedFrame::bytes() const {
    return dataBytes_ + static_cast<std::int64_t>(rowStarts_.size() * sizeof(std::uint64_t));
}

void PackedFrame::unpackRow(std::int64_t row, float* out, Kernels kernels) const {
    const bool wide = wideKernels && kernels == Kernels::best;
    if (row < 0 || row >= height_) throw PreconditionError("A packed frame's row lies outside the frame.");
    const std::uint8_t* in = data_.get() + rowStarts_[static_cast<std::size_t>(row)];
    for (int c = 0; c < samplesPerPixel_; ++c)
        for (std::int64_t x = 0; x < width_; x += runLength) {
            const int n = static_cast<int>(std::min<std::int64_t>(runLength, width_ - x));
            in += unpackRun(in, samplesPerPixel_, n, out + x * samplesPerPixel_ + c, wide);
        }
}

}  // namespace velnor
