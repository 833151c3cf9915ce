#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/stacking/StackFrame.hpp"

namespace velnor::app {

namespace FrameKinds {
/// The kind a folder name implies ("Lights", "darks", "Offsets" …), matched
/// after lower-casing; nothing for any other name.
std::optional<FrameKind> inferred(std::string_view folderName);
}  // namespace FrameKinds

/// Small stateless analyses of a set of frames, called by the stacking model
/// while its frame list is edited.
namespace FrameSetAnalysis {

/// The folder's direct entries that may be frame files, sorted by file name in
/// plain byte order: hidden entries and folders (also links to folders) are
/// left out; nothing is recursed into. An unreadable folder gives an empty list.
std::vector<std::filesystem::path> frameFiles(const std::filesystem::path& folder);

/// Where a new project package for lights in `lightsFolder` goes: beside the
/// folder, named after it, or after its parent when the folder is named for a
/// frame kind ("M31/lights" → "M31.velnor" next to "M31").
std::filesystem::path proposedPackageURL(const std::filesystem::path& lightsFolder);

/// The known camera model most of the frames name (normalised), or nothing.
std::optional<std::string> camera(std::span<const StackFrame> frames);
/// The sensor key of `camera(frames)`, or nothing.
std::optional<std::string> cameraSensor(std::span<const StackFrame> frames);

/// The most frequent text; equal counts go to the smaller text in byte order.
std::optional<std::string> mostCommon(std::span<const std::string> texts);
/// The most frequent value after rounding to hundredths (halves away from
/// zero); equal counts go to the smaller value. Values that are not finite are
/// left out.
std::optional<double> dominant(std::span<const double> values);
/// The median (mean of the two middle values for an even count). Values that
/// are not finite are left out.
std::optional<double> median(std::span<const double> values);

/// The row's mismatch warning against the lights' dominant exposure and gain
/// and their median sensor temperature, or nothing.
std::optional<std::string> warning(const StackFrame& frame, std::optional<double> lightExposure,
                                   std::optional<double> lightGain, std::optional<double> lightTemperature);

/// The first included light present on disk: the frame the crop size and the
/// default preview are taken from.
std::optional<StackFrame> referenceLight(std::span<const StackFrame> frames);

}  // namespace FrameSetAnalysis

}  // namespace velnor::app
