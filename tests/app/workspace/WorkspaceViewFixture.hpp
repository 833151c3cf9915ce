#pragma once
#include <QUrl>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/ground/FolderOpener.hpp"
#include "app/stacking/StackFrame.hpp"
#include "core/image/FrameMetadata.hpp"
#include "core/stars/FrameQuality.hpp"
#include "tests/app/stacking/StackModelFixture.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app::testing {

/// Capture data with an exposure and a gain.
inline FrameMetadata capture(double seconds, double gain, bool iso = false) {
    FrameMetadata metadata;
    metadata.exposureSeconds = seconds;
    metadata.gain = gain;
    metadata.gainIsISO = iso;
    return metadata;
}

inline FrameQuality quality(std::int64_t stars, double fwhm) {
    FrameQuality q;
    q.starCount = stars;
    q.fwhm = fwhm;
    q.eccentricity = 0.3;
    q.background = 0.1;
    return q;
}

/// An opener that keeps what it was asked to open.
struct RecordingOpener : FolderOpener {
    std::vector<QUrl> opened;
    bool openFolder(const QUrl& folder) override {
        opened.push_back(folder);
        return true;
    }
};

/// A file of these bytes (an empty frame file unless given), with its folders.
inline std::filesystem::path touch(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    test::writeFile(path, "x");
    return path;
}

}  // namespace velnor::app::testing
