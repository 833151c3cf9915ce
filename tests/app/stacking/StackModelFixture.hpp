#pragma once
#include <QUndoStack>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/stacking/StackModel.hpp"
#include "tests/app/support/ManualClock.hpp"
#include "tests/app/support/SmallStackNight.hpp"
#include "tests/support/FitsFileWriter.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app::testing {

/// A small FITS light of 4 × 3 pixels with the given extra cards.
inline void writeFrame(const std::filesystem::path& path, const velnor::test::FitsHeader& cards = {}) {
    std::filesystem::create_directories(path.parent_path());
    const std::vector<std::uint16_t> samples(12, 1000);
    velnor::test::FitsFileWriter::writeUInt16(path, 4, 3, samples, cards);
}

/// A row as the list holds it, for lists built by hand.
inline StackFrame row(const std::filesystem::path& url, FrameKind kind = FrameKind::light, bool included = true) {
    StackFrame frame;
    frame.url = url;
    frame.kind = kind;
    frame.included = included;
    return frame;
}

/// A model on a manual clock with its own undo stack, previews that never read a file.
struct ModelFixture {
    ManualClock clock;
    QUndoStack undo;
    std::unique_ptr<StackModel> model;

    ModelFixture() {
        StackModel::Services services;
        services.clock = &clock;
        services.previewLoader = [](const std::filesystem::path&, const CancellationToken&) {
            return std::optional<StackPreview>();
        };
        model = std::make_unique<StackModel>(services);
        model->setUndoStack(&undo);
    }
};

inline std::vector<std::string> names(const std::vector<StackFrame>& frames) {
    std::vector<std::string> result;
    for (const auto& frame : frames) result.push_back(frame.url.filename().string());
    return result;
}

}  // namespace velnor::app::testing
