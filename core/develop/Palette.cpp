/*
 * Matches palette names exactly and recolours interleaved RGB in place, in chunks that can run in
 * parallel because each pixel depends only on its own three values.
 */
#include "core/develop/Palette.hpp"

#include <algorithm>
#include <cstdint>

#include "core/image/Parallel.hpp"

namespace velnor::Palettes {

std::optional<Palette> fromString(std::string_view text) {
    if (text == "natural") return Palette::natural;
    if (text == "hubble") return Palette::hubble;
    return std::nullopt;
}

void apply(Palette palette, std::span<float> pixels, double oiiiStrength, double skyLevel) {
    if (palette == Palette::natural || pixels.size() < 3) return;
    // A NaN fails the comparison and so becomes 1.
    const float s = oiiiStrength >= 1 ? static_cast<float>(std::min(oiiiStrength, 3.0)) : 1.0f;
    const float sky = static_cast<float>(skyLevel);
    const auto count = static_cast<std::int64_t>(pixels.size() / 3);
    constexpr std::int64_t pixelsPerChunk = 1 << 16;
    // Rounds up to keep a short last chunk: 70000 pixels give 2.
    const std::int64_t chunks = (count + pixelsPerChunk - 1) / pixelsPerChunk;
    float* data = pixels.data();
    ParallelRows::chunkedPerform(chunks, 1, CancellationToken::none, Parallelism::full,
                                 [&](std::int64_t begin, std::int64_t end) {
                                     const std::int64_t first = begin * pixelsPerChunk;
                                     const std::int64_t last = std::min(count, end * pixelsPerChunk);
                                     for (std::int64_t i = first; i < last; ++i) {
                                         float* p = data + i * 3;
                                         // Green 0.3 and blue 0.5 average 0.4; with sky 0.2 and
                                         // strength 1.5 this gives 0.5.
                                         float o = ((p[1] + p[2]) * 0.5f - sky) * s + sky;
                                         // The negated test also turns a NaN into 0, which `o < 0`
                                         // would let through.
                                         if (!(o >= 0.0f)) o = 0.0f;
                                         p[1] = p[0] * 0.5f + o * 0.5f;
                                         p[2] = o;
                                     }
                                 });
}

}  // namespace velnor::Palettes
