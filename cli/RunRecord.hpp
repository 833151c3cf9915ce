#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "cli/StackSettings.hpp"
#include "core/project/StackRecord.hpp"
#include "core/stacking/StackingPipeline.hpp"
#include "core/util/AtomicFile.hpp"
#include "core/util/IsoDate.hpp"

namespace velnor {

/// The stack record a plain stack leaves beside a project's version master,
/// so that the window, taking the master into the project, records what was
/// stacked and how.
namespace RunRecord {

/// The calibration files a run used, as its record lists them: the FITS
/// masters given or chosen from the library, and the camera RAW frames of the
/// calibration folders.
struct Calibration {
    std::vector<std::filesystem::path> darks;
    std::vector<std::filesystem::path> flats;
    std::vector<std::filesystem::path> biases;
};

/// The record of a plain stack of `settings.inputs` into a master of
/// `width` × `height`, as the pipeline reported it.
StackRecord of(const StackSettings& settings, const Calibration& calibration, const StackingPipeline::Report& report,
               std::int64_t width, std::int64_t height, Date stackedAt);

/// Stages the record's text as `place` in the folder `master` opened, to be
/// published with it. Numbers JSON cannot hold are left out, each with a line
/// to `warn`. Throws `std::filesystem::filesystem_error` when the file cannot
/// be staged or written.
std::unique_ptr<AtomicFile::Staged> stage(const StackRecord& record, const std::filesystem::path& place,
                                          const AtomicFile::Staged& master,
                                          const std::function<void(std::string_view)>& warn);

}  // namespace RunRecord
}  // namespace velnor
