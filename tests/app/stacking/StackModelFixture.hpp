#pragma once
#include <QUndoStack>

#include <sys/mount.h>
#include <unistd.h>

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

/// A folder the running user cannot write in (its content stays readable), with
/// the system's reason: a folder without write permission, or for root, who may
/// write anywhere, a read-only bind mount of it. No reason when this machine
/// cannot make one (root without the right to mount).
struct UnwritableFolder {
    std::filesystem::path path;
    std::string reason;
    bool mounted = false;
    explicit UnwritableFolder(const std::filesystem::path& at) : path(at) {
        namespace fs = std::filesystem;
        fs::create_directories(at);
        if (::geteuid() != 0) {
            fs::permissions(at, fs::perms::owner_read | fs::perms::owner_exec);
            reason = "Permission denied";
        } else if (::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0) {
            mounted = true;
            if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0)
                reason = "Read-only file system";
        }
    }
    ~UnwritableFolder() {
        if (mounted) ::umount(path.c_str());
        std::error_code error;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, error);
    }
};

/// A folder as a user may bring it: copies of the given good lights, the first
/// of them cut short inside its data ("truncated.fits"), a note named like a
/// FITS file ("fake.fits"), random bytes named ".fit" ("noise.fit"), and two
/// files that are no frames ("notes.txt", "photo.jpg").
inline void writeMixedFolder(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& lights) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    for (const auto& light : lights) fs::copy_file(light, folder / light.filename());
    std::string bytes = velnor::test::readFile(lights.front());
    // The header ends with the 2880-byte block that holds its END card.
    std::size_t end = 0;
    while (end + 80 <= bytes.size() && bytes.compare(end, 8, "END     ") != 0) end += 80;
    bytes.resize((end / 2880 + 1) * 2880 + 10);
    velnor::test::writeFile(folder / "truncated.fits", bytes);
    velnor::test::writeFile(folder / "fake.fits", "Notes of the night, not a FITS file.\n");
    std::string noise(5000, '\0');
    std::uint32_t state = 12345;
    for (char& c : noise) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    noise[0] = 'x';  // begins like no picture format
    velnor::test::writeFile(folder / "noise.fit", noise);
    velnor::test::writeFile(folder / "notes.txt", "clear sky");
    velnor::test::writeFile(folder / "photo.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + "not much of a picture");
}

inline std::vector<std::string> names(const std::vector<StackFrame>& frames) {
    std::vector<std::string> result;
    for (const auto& frame : frames) result.push_back(frame.url.filename().string());
    return result;
}

}  // namespace velnor::app::testing
