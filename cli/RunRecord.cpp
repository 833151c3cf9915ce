/*
 * Makes the stack record in two steps: of() gathers settings, calibration files and the pipeline's
 * report into one value, and stage() writes that value as JSON to a temporary file. The caller
 * publishes the staged file together with the master, so a run that fails earlier puts no record
 * in place.
 */
#include "cli/RunRecord.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/project/JSONFile.hpp"

namespace velnor::RunRecord {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> texts(const std::vector<fs::path>& paths) {
    std::vector<std::string> result;
    result.reserve(paths.size());
    for (const fs::path& path : paths) result.push_back(path.string());
    return result;
}

// Turns an empty container into an absent value, so the record tells "nothing to list" by absence
// and not by an empty list.
template <typename Values>
std::optional<Values> unlessEmpty(Values values) {
    if (values.empty()) return std::nullopt;
    return values;
}

[[noreturn]] void failed(const char* what, const fs::path& file, int error) {
    throw fs::filesystem_error(what, file, std::error_code(error, std::generic_category()));
}

}  // namespace

StackRecord of(const StackSettings& s, const Calibration& calibration, const StackingPipeline::Report& report,
               std::int64_t width, std::int64_t height, Date stackedAt) {
    // The arguments go by position, and several neighbours share a type, so a swapped pair would
    // still compile. The auto-crop share is passed only when auto-crop is on, because autoCropFrac
    // keeps a value even when it is off.
    return StackRecord(texts(s.inputs), texts(calibration.darks), texts(calibration.flats), texts(calibration.biases),
                       s.cropRect, s.autoCrop ? std::optional<double>(s.autoCropFrac) : std::nullopt, width, height,
                       report.aligned, stackedAt, unlessEmpty(report.quality), report.qualityMedians,
                       unlessEmpty(report.autoExcluded), unlessEmpty(report.flaggedKept), std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt, unlessEmpty(report.skipped), report.syntheticFlat, s.flatFromLights,
                       std::nullopt, report.geometry, std::nullopt);
}

std::unique_ptr<AtomicFile::Staged> stage(const StackRecord& record, const fs::path& place,
                                          const AtomicFile::Staged& master,
                                          const std::function<void(std::string_view)>& warn) {
    // The text is complete before the temporary file is made, so a failure to convert the record
    // leaves no file behind.
    const std::string text = JSONFile::prettyText(record.withFiniteNumbers(warn).toJSON(), "stack record");
    auto staged = std::make_unique<AtomicFile::Staged>(master, place);
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(staged->descriptor(), at, left);
        if (n < 0) {
            // A signal that arrives before any byte is written is no failure; the same bytes are
            // tried again.
            if (errno == EINTR) continue;
            failed("cannot write file", staged->temporary(), errno);
        }
        // write may take fewer bytes than asked: if 4096 of 10000 are taken, the next call starts
        // at byte 4096 with 5904 left.
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    return staged;
}

}  // namespace velnor::RunRecord
