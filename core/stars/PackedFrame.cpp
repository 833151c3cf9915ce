#include "core/stars/PackedFrame.hpp"

#include "core/Error.hpp"
#include "core/image/Parallel.hpp"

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
// Reads of up to sixteen bytes at the last run's end stay inside the buffer.
constexpr std::int64_t slackBytes = 16;

// The smallest key of the `n` samples at `in` (every `stride`-th) and the
// bits their distances from it need.
struct RunShape {
    std::uint32_t lowest;
    int bits;
};

// The shape of a run whose keys span `lowest` to `highest`.
RunShape shapeFrom(std::uint32_t lowest, std::uint32_t highest) {
    return {lowest, highest == lowest ? 0 : 32 - __builtin_clz(highest - lowest)};
}

RunShape shapeOf(const float* in, int stride, int n) {
    std::uint32_t lo = ordered(in[0]), hi = lo;
    for (int i = 1; i < n; ++i) {
        const std::uint32_t key = ordered(in[i * stride]);
        lo = std::min(lo, key);
        hi = std::max(hi, key);
    }
    return shapeFrom(lo, hi);
}

std::int64_t runBytes(int bits, int n) { return runHeaderBytes + (static_cast<std::int64_t>(bits) * n + 7) / 8; }

// Packs the distances of `n` samples (every `stride`-th) from `lowest`,
// `bits` wide each: they gather in a register and leave it 32 bits at a
// time, the last part word byte by byte.
[[gnu::always_inline]] inline void packDistances(const float* in, int stride, int n, int bits, std::uint32_t lowest,
                                                 std::uint8_t* packed) {
    std::uint64_t gathered = 0;
    int held = 0;
#pragma GCC unroll 32
    for (int i = 0; i < n; ++i) {
        gathered |= static_cast<std::uint64_t>(ordered(in[i * stride]) - lowest) << held;
        held += bits;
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

[[gnu::always_inline]] inline void unpackDistances(const std::uint8_t* packed, int stride, int n, int bits,
                                                   std::uint32_t lowest, float* out) {
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
#pragma GCC unroll 32
    for (int i = 0; i < n; ++i) {
        const std::uint64_t at = static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(bits);
        const auto distance = static_cast<std::uint32_t>((load64(packed + (at >> 3)) >> (at & 7)) & mask);
        out[i * stride] = fromOrdered(lowest + distance);
    }
}

// A whole run of 32 samples, `Bits` wide: with the width and the stride
// known, every shift and offset is a constant and the loops unroll.
template <int Stride, int Bits>
void packWhole(const float* in, std::uint32_t lowest, std::uint8_t* packed) {
    packDistances(in, Stride, PackedFrame::runLength, Bits, lowest, packed);
}

template <int Stride, int Bits>
void unpackWhole(const std::uint8_t* packed, std::uint32_t lowest, float* out) {
    unpackDistances(packed, Stride, PackedFrame::runLength, Bits, lowest, out);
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
    // For sample j of a group: byte b of its 32-bit lane is byte
    // `picks[4j + b]` of the group's two 16-byte reads (the first at the
    // group's start, the second `secondRead` bytes on), within its half.
    alignas(32) std::uint8_t picks[32];
    alignas(32) std::int32_t shifts[8];
    int secondRead;
};

constexpr std::array<GroupLayout, widestGathered + 1> groupLayouts = [] {
    std::array<GroupLayout, widestGathered + 1> layouts{};
    for (int bits = 0; bits <= widestGathered; ++bits) {
        GroupLayout& layout = layouts[static_cast<std::size_t>(bits)];
        layout.secondRead = (4 * bits) >> 3;
        for (int j = 0; j < 8; ++j) {
            const int first = ((j * bits) >> 3) - (j < 4 ? 0 : layout.secondRead);
            for (int b = 0; b < 4; ++b) layout.picks[4 * j + b] = static_cast<std::uint8_t>(first + b);
            layout.shifts[j] = (j * bits) & 7;
        }
    }
    return layouts;
}();

[[gnu::target("avx2")]] inline __m256i orderedEight(__m256i bits) {
    const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x8000'0000u));
    return _mm256_xor_si256(bits, _mm256_or_si256(_mm256_srai_epi32(bits, 31), sign));
}

[[gnu::target("avx2")]] inline std::uint32_t smallestOf(__m256i v) {
    __m128i m = _mm_min_epu32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_min_epu32(m, _mm_shuffle_epi32(m, 0x4e));
    m = _mm_min_epu32(m, _mm_shuffle_epi32(m, 0xb1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(m));
}

[[gnu::target("avx2")]] inline std::uint32_t largestOf(__m256i v) {
    __m128i m = _mm_max_epu32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_max_epu32(m, _mm_shuffle_epi32(m, 0x4e));
    m = _mm_max_epu32(m, _mm_shuffle_epi32(m, 0xb1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(m));
}

// The shape of a whole run of one-sample pixels.
[[gnu::target("avx2")]] RunShape shapeEight(const float* in) {
    __m256i lo = _mm256_set1_epi32(-1), hi = _mm256_setzero_si256();
    for (int g = 0; g < 4; ++g) {
        const __m256i keys = orderedEight(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 8 * g)));
        lo = _mm256_min_epu32(lo, keys);
        hi = _mm256_max_epu32(hi, keys);
    }
    return shapeFrom(smallestOf(lo), largestOf(hi));
}

// The shapes of the three channels' whole runs over 32 pixels of three
// samples. Read straight, every third vector holds the channels in the same
// lanes; the second and third patterns are moved onto the first's, so that
// channel c lies in the lanes i with i mod 3 = c (some lanes twice over,
// which a smallest or largest allows).
[[gnu::target("avx2")]] void shapeThreeEight(const float* in, RunShape (&shapes)[3]) {
    __m256i lo[3], hi[3];
    for (int p = 0; p < 3; ++p) {
        lo[p] = _mm256_set1_epi32(-1);
        hi[p] = _mm256_setzero_si256();
    }
    for (int v = 0; v < 12; ++v) {
        const __m256i keys = orderedEight(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 8 * v)));
        lo[v % 3] = _mm256_min_epu32(lo[v % 3], keys);
        hi[v % 3] = _mm256_max_epu32(hi[v % 3], keys);
    }
    // Two moves of each pattern, between them reaching every lane of it.
    const __m256i moves[2][2] = {{_mm256_setr_epi32(1, 2, 0, 4, 5, 3, 7, 2), _mm256_setr_epi32(4, 5, 6, 7, 2, 6, 1, 5)},
                                 {_mm256_setr_epi32(2, 0, 1, 5, 3, 4, 2, 6), _mm256_setr_epi32(5, 3, 7, 2, 6, 7, 5, 0)}};
    __m256i lowest = lo[0], highest = hi[0];
    for (int p = 1; p < 3; ++p)
        for (const __m256i& move : moves[p - 1]) {
            lowest = _mm256_min_epu32(lowest, _mm256_permutevar8x32_epi32(lo[p], move));
            highest = _mm256_max_epu32(highest, _mm256_permutevar8x32_epi32(hi[p], move));
        }
    alignas(32) std::uint32_t los[8], his[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(los), lowest);
    _mm256_store_si256(reinterpret_cast<__m256i*>(his), highest);
    for (int c = 0; c < 3; ++c) {
        std::uint32_t l = los[c], h = his[c];
        for (int i = c + 3; i < 8; i += 3) {
            l = std::min(l, los[i]);
            h = std::max(h, his[i]);
        }
        shapes[c] = shapeFrom(l, h);
    }
}

// Unpacks a whole run of width 1 to 26 to every `stride`-th float of `out`.
[[gnu::target("avx2")]] void unpackEight(const std::uint8_t* packed, int bits, std::uint32_t lowest, float* out,
                                         int stride) {
    const GroupLayout& layout = groupLayouts[static_cast<std::size_t>(bits)];
    const __m256i picks = _mm256_load_si256(reinterpret_cast<const __m256i*>(layout.picks));
    const __m256i shifts = _mm256_load_si256(reinterpret_cast<const __m256i*>(layout.shifts));
    const __m256i mask = _mm256_set1_epi32(static_cast<int>((1u << bits) - 1));
    const __m256i low = _mm256_set1_epi32(static_cast<int>(lowest));
    const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x8000'0000u));
    alignas(32) float spread[PackedFrame::runLength];
    for (int g = 0; g < 4; ++g) {
        const std::uint8_t* group = packed + g * bits;
        __m256i v = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(group + layout.secondRead)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(group)));
        v = _mm256_shuffle_epi8(v, picks);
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

// Weaves 32 pixels' red, green and blue planes into red-green-blue samples,
// eight pixels (three vectors) at a time: each plane is moved so that its
// samples sit where the three vectors want them, and the vectors are blended.
[[gnu::target("avx2")]] void weaveThree(const float (&planes)[3][PackedFrame::runLength], float* out) {
    const __m256i redMove = _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5);
    const __m256i greenMove = _mm256_setr_epi32(5, 0, 3, 6, 1, 4, 7, 2);
    const __m256i blueMove = _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7);
    for (int g = 0; g < 4; ++g) {
        const __m256 r = _mm256_permutevar8x32_ps(_mm256_load_ps(planes[0] + 8 * g), redMove);
        const __m256 gr = _mm256_permutevar8x32_ps(_mm256_load_ps(planes[1] + 8 * g), greenMove);
        const __m256 b = _mm256_permutevar8x32_ps(_mm256_load_ps(planes[2] + 8 * g), blueMove);
        // Lanes {0, 3, 6}, {1, 4, 7} and {2, 5} of each output vector.
        float* pixels = out + 24 * g;
        _mm256_storeu_ps(pixels, _mm256_blend_ps(_mm256_blend_ps(r, gr, 0x92), b, 0x24));
        _mm256_storeu_ps(pixels + 8, _mm256_blend_ps(_mm256_blend_ps(b, r, 0x92), gr, 0x24));
        _mm256_storeu_ps(pixels + 16, _mm256_blend_ps(_mm256_blend_ps(gr, b, 0x92), r, 0x24));
    }
}

// Parts 32 pixels of red-green-blue samples into their three planes: the
// inverse of `weaveThree`.
[[gnu::target("avx2")]] void unweaveThree(const float* in, float (&planes)[3][PackedFrame::runLength]) {
    const __m256i redBack = _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5);
    const __m256i greenBack = _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6);
    const __m256i blueBack = _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7);
    for (int g = 0; g < 4; ++g) {
        const float* pixels = in + 24 * g;
        const __m256 v0 = _mm256_loadu_ps(pixels), v1 = _mm256_loadu_ps(pixels + 8), v2 = _mm256_loadu_ps(pixels + 16);
        const __m256 r = _mm256_blend_ps(_mm256_blend_ps(v0, v1, 0x92), v2, 0x24);
        const __m256 gr = _mm256_blend_ps(_mm256_blend_ps(v2, v0, 0x92), v1, 0x24);
        const __m256 b = _mm256_blend_ps(_mm256_blend_ps(v1, v2, 0x92), v0, 0x24);
        _mm256_store_ps(planes[0] + 8 * g, _mm256_permutevar8x32_ps(r, redBack));
        _mm256_store_ps(planes[1] + 8 * g, _mm256_permutevar8x32_ps(gr, greenBack));
        _mm256_store_ps(planes[2] + 8 * g, _mm256_permutevar8x32_ps(b, blueBack));
    }
}

const bool wideKernels = __builtin_cpu_supports("avx2") != 0;
#else
constexpr bool wideKernels = false;
#endif

// Packs a run of the shape found to `out`; returns the bytes written.
std::int64_t packRun(const float* in, int stride, int n, RunShape shape, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(shape.bits);
    std::memcpy(out + 1, &shape.lowest, 4);
    std::uint8_t* packed = out + runHeaderBytes;
    if (shape.bits > 0 && n == PackedFrame::runLength) {
        packers[stride == 1 ? 0 : 1][static_cast<std::size_t>(shape.bits)](in, shape.lowest, packed);
    } else if (shape.bits > 0) {
        packDistances(in, stride, n, shape.bits, shape.lowest, packed);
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
    unpackDistances(packed, stride, n, bits, lo, out);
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
    const std::int64_t runsPerChannel = (width + runLength - 1) / runLength, whole = width / runLength;
    const auto runSamples = [&](std::int64_t i) {
        return static_cast<int>(std::min<std::int64_t>(runLength, width - i * runLength));
    };
    // Rows are shaped and then packed side by side, a quarter of a million
    // samples a chunk (a small frame is one or two); a lane whose neighbours
    // fill the cores does it alone.
    const std::int64_t rowsPerChunk =
        std::max<std::int64_t>(1, 262144 / std::max<std::int64_t>(1, width * samplesPerPixel));
    ParallelRows::forRows(height, rowsPerChunk, CancellationToken::none, Parallelism::full,
                          [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t y = begin; y < end; ++y) {
            const float* row = samples.data() + y * width * samplesPerPixel;
            RunShape* rowShapes = shapes.data() + y * runsPerRow;
            std::int64_t i = 0;
#if defined(__x86_64__)
            if (wide && samplesPerPixel == 1) {
                for (; i < whole; ++i) rowShapes[i] = shapeEight(row + i * runLength);
            } else if (wide) {
                for (; i < whole; ++i) {
                    RunShape three[3];
                    shapeThreeEight(row + i * runLength * 3, three);
                    for (int c = 0; c < 3; ++c) rowShapes[c * runsPerChannel + i] = three[c];
                }
            }
#endif
            for (; i < runsPerChannel; ++i)
                for (int c = 0; c < samplesPerPixel; ++c)
                    rowShapes[c * runsPerChannel + i] =
                        shapeOf(row + i * runLength * samplesPerPixel + c, samplesPerPixel, runSamples(i));
            std::uint64_t bytes = 0;
            for (int c = 0; c < samplesPerPixel; ++c)
                for (std::int64_t k = 0; k < runsPerChannel; ++k)
                    bytes += static_cast<std::uint64_t>(runBytes(rowShapes[c * runsPerChannel + k].bits, runSamples(k)));
            frame.rowStarts_[static_cast<std::size_t>(y + 1)] = bytes;
        }
    });
    for (std::int64_t y = 0; y < height; ++y)
        frame.rowStarts_[static_cast<std::size_t>(y + 1)] += frame.rowStarts_[static_cast<std::size_t>(y)];
    const auto used = static_cast<std::int64_t>(frame.rowStarts_[static_cast<std::size_t>(height)]);
    frame.data_.resize(static_cast<std::size_t>(used + slackBytes));
    std::memset(frame.data_.data() + used, 0, slackBytes);
    ParallelRows::forRows(height, rowsPerChunk, CancellationToken::none, Parallelism::full,
                          [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t y = begin; y < end; ++y) {
            const float* row = samples.data() + y * width * samplesPerPixel;
            const RunShape* rowShapes = shapes.data() + y * runsPerRow;
            std::uint8_t* out = frame.data_.data() + frame.rowStarts_[static_cast<std::size_t>(y)];
#if defined(__x86_64__)
            if (wide && samplesPerPixel == 3) {
                // 32 pixels at a time are parted into their three planes, and
                // each plane's run goes where its channel's runs lie.
                std::uint8_t* channels[3] = {out, nullptr, nullptr};
                for (int c = 1; c < 3; ++c) {
                    channels[c] = channels[c - 1];
                    for (std::int64_t i = 0; i < runsPerChannel; ++i)
                        channels[c] += runBytes(rowShapes[(c - 1) * runsPerChannel + i].bits, runSamples(i));
                }
                alignas(32) float planes[3][runLength];
                for (std::int64_t i = 0; i < whole; ++i) {
                    unweaveThree(row + i * runLength * 3, planes);
                    for (int c = 0; c < 3; ++c)
                        channels[c] += packRun(planes[c], 1, runLength, rowShapes[c * runsPerChannel + i], channels[c]);
                }
                if (whole < runsPerChannel)
                    for (int c = 0; c < 3; ++c)
                        packRun(row + whole * runLength * 3 + c, 3, runSamples(whole),
                                rowShapes[c * runsPerChannel + whole], channels[c]);
                continue;
            }
#endif
            for (int c = 0; c < samplesPerPixel; ++c)
                for (std::int64_t i = 0; i < runsPerChannel; ++i)
                    out += packRun(row + i * runLength * samplesPerPixel + c, samplesPerPixel, runSamples(i),
                                   rowShapes[c * runsPerChannel + i], out);
        }
    });
    return frame;
}

std::int64_t PackedFrame::bytes() const {
    return static_cast<std::int64_t>(data_.size() + rowStarts_.size() * sizeof(std::uint64_t));
}

void PackedFrame::unpackRow(std::int64_t row, float* out, Kernels kernels) const {
    const bool wide = wideKernels && kernels == Kernels::best;
    if (row < 0 || row >= height_) throw PreconditionError("A packed frame's row lies outside the frame.");
    const std::uint8_t* in = data_.data() + rowStarts_[static_cast<std::size_t>(row)];
#if defined(__x86_64__)
    if (wide && samplesPerPixel_ == 3) {
        // The three channels' runs over the same 32 pixels are unpacked side
        // by side and woven into pixels in registers.
        const std::int64_t runsPerChannel = (width_ + runLength - 1) / runLength, whole = width_ / runLength;
        const std::uint8_t* channels[3] = {in, nullptr, nullptr};
        for (int c = 1; c < 3; ++c) {
            const std::uint8_t* next = channels[c - 1];
            for (std::int64_t i = 0; i < runsPerChannel; ++i)
                next += runBytes(next[0], static_cast<int>(std::min<std::int64_t>(runLength, width_ - i * runLength)));
            channels[c] = next;
        }
        alignas(32) float planes[3][runLength];
        for (std::int64_t i = 0; i < whole; ++i) {
            for (int c = 0; c < 3; ++c) channels[c] += unpackRun(channels[c], 1, runLength, planes[c], true);
            weaveThree(planes, out + i * runLength * 3);
        }
        if (whole < runsPerChannel)
            for (int c = 0; c < 3; ++c)
                unpackRun(channels[c], 3, static_cast<int>(width_ - whole * runLength), out + whole * runLength * 3 + c,
                          true);
        return;
    }
#endif
    for (int c = 0; c < samplesPerPixel_; ++c)
        for (std::int64_t x = 0; x < width_; x += runLength) {
            const int n = static_cast<int>(std::min<std::int64_t>(runLength, width_ - x));
            in += unpackRun(in, samplesPerPixel_, n, out + x * samplesPerPixel_ + c, wide);
        }
}

}  // namespace velnor
