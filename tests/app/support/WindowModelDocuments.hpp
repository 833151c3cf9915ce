/*
 * Builds the documents that window model tests open, along with the small helpers those tests
 * share. Constructing `Documents` writes its files straight away, so a model can open the paths it
 * holds as soon as it exists. `waitUntil` keeps the event loop turning while a test waits for an
 * answer.
 */
#pragma once
#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QTest>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/develop/Recipe.hpp"
#include "core/project/ProjectPackage.hpp"
#include "core/project/StackRecord.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app::testing {

namespace fs = std::filesystem;

// The light paths are mere names that nothing here creates: `record(12, 15, 187)` lists
// `/lights/l0.fits` to `/lights/l14.fits` and counts 12 of them as aligned.
inline StackRecord record(std::int64_t aligned, std::int64_t lights, std::optional<double> seconds) {
    StackRecord result;
    result.masterWidth = 64;
    result.masterHeight = 48;
    result.alignedCount = aligned;
    for (std::int64_t i = 0; i < lights; ++i) result.lights.push_back("/lights/l" + std::to_string(i) + ".fits");
    result.stackSeconds = seconds;
    result.integration = 600;
    return result;
}

/// Handles events until `condition` holds or `limitMs` of real time passed.
inline bool waitUntil(const std::function<bool()>& condition, int limitMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        // The limit is checked after a failed test of the condition, so a condition that already
        // holds returns true without handling events.
        if (timer.elapsed() > limitMs) return false;
        QTest::qWait(5);
    }
    return true;
}

/// Writes like an editor or agent: a temporary file renamed over the old one.
inline void replaceFile(const fs::path& file, const std::string& text) {
    // The temporary file lies in the same folder, which keeps the rename within one file system,
    // where it replaces the old file in one step.
    const fs::path temporary = file.parent_path() / (".edit-" + file.filename().string());
    velnor::test::writeFile(temporary, text);
    fs::rename(temporary, file);
}

inline QImage solid(int width, int height, QColor color) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

/// The documents of the opening tests: M31.velnor (v1 without recipe, v2 with
/// one, masters/v2.tiff, previews/v2.jpg), M42.tiff with its recipe sidecar,
/// and bad.velnor whose project file is corrupt.
struct Documents {
    fs::path root;
    ProjectPackage m31;
    Recipe v1Sidecar, v2Recipe, m42Recipe;
    fs::path m42;
    fs::path bad;

    explicit Documents(const fs::path& folder) : root(folder), m31(folder / "M31.velnor"), m42(folder / "M42.tiff"),
                                                bad(folder / "bad.velnor") {
        fs::create_directories(m31.mastersURL());
        v2Recipe.saturation = 0.35;
        m31.write(VelnorProject({ProjectVersion(1, record(0, 0, std::nullopt), std::nullopt),
                                 ProjectVersion(2, record(12, 15, 187), v2Recipe)}));
        for (std::int64_t n : {1, 2}) velnor::test::writeFile(m31.masterURL(n), "II*\0 master");
        fs::create_directories(m31.previewsURL());
        // `save` reports failure by its return value, so without this check a missing preview
        // would surface later as a puzzling test failure.
        if (!solid(64, 48, QColor(10, 200, 10)).save(QString::fromStdString(m31.previewURL(2).string()), "JPG"))
            throw std::runtime_error("fixture preview not written");
        // The project gives version 1 no recipe, so this contrast can reach a reader through the
        // sidecar alone.
        v1Sidecar.contrast = 1.6;
        v1Sidecar.write(Recipe::sidecarURL(m31.masterURL(1)));

        velnor::test::writeFile(m42, "II*\0 master");
        m42Recipe.blackLevel = 0.05;
        m42Recipe.write(Recipe::sidecarURL(m42));

        fs::create_directories(bad / "masters");
        velnor::test::writeFile(ProjectPackage(bad).projectFileURL(), "{\"versions\": [ garbage");
    }
};

}  // namespace velnor::app::testing
