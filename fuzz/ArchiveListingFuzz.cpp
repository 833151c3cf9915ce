// Feeds arbitrary bytes, as a downloaded zip archive, to the installer's
// unpacking and program search. Only their refusals may come out, and nothing
// may appear outside the unpack folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "core/tools/ExternalTool.hpp"
#include "core/tools/StarNetInstaller.hpp"

namespace fs = std::filesystem;

namespace {

// One folder per fuzzing process, removed with all it holds when the process
// ends, also when its time runs out.
const fs::path& workFolder() {
    struct Folder {
        fs::path path;
        Folder() : path(fs::temp_directory_path() / ("velnor-archive-fuzz-" + std::to_string(::getpid()))) {
            fs::create_directories(path);
        }
        ~Folder() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path base = workFolder();
    const fs::path archive = base / "tool.zip";
    const fs::path unpacked = base / "unpacked";
    std::error_code ignored;
    fs::remove_all(unpacked, ignored);
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        // Small limits keep each run quick; the checks are the same as the installer's.
        velnor::StarNetInstaller::unpack(archive, unpacked, {1 << 20, 200});
        velnor::StarNetInstaller::folderHoldingProgram(velnor::StarNetTool::starNet2, unpacked);
    } catch (const velnor::ExternalTool::Failure&) {
    } catch (const velnor::StarNetInstallError&) {
    }
    // Only the archive and the unpack folder may be in the work folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(base)) ++entries;
    if (entries > 2) std::abort();
    fs::remove_all(unpacked, ignored);
    return 0;
}
