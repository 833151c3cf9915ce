#pragma once
#include <array>
#include <string>
#include <string_view>

namespace velnor {

/// The GPU preview program: one GLSL 4.30 compute source of eight kernels that
/// repeat, for one preview picture, the CPU stretches, star light, palette,
/// cosmetics, clipping counts, histogram and display encoding. Each kernel is
/// compiled on its own from the same text with `#define KERNEL_<name>` in front.
namespace MetalPreviewShaders {

/// Threads per work group of every kernel.
inline constexpr unsigned groupSize = 256;
/// Work groups of the statistics reduction.
inline constexpr unsigned reduceGroups = 512;
/// Black count, white count, then 128 bins per channel.
inline constexpr unsigned counterCount = 386;

/// The kernel names, in the order the renderer makes its programs.
inline constexpr std::array<std::string_view, 8> kernelNames = {
    "stretchLayer", "chromaSplit", "blurRows", "blurColumns", "chromaJoin", "combine", "reduceStatistics",
    "encodeDisplay"};

/// The program text (without a version line), built once on first use with the
/// CPU side's constants spliced in.
const std::string& source();

/// The complete text of one kernel: the version line, its `#define`, then `source()`.
std::string kernelSource(std::string_view kernel);

}  // namespace MetalPreviewShaders

}  // namespace velnor
