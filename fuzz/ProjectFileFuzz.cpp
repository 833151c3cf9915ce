// Feeds arbitrary bytes to the project-file reader. Only its own coding errors
// may come out; a project it reads must write and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/project/JSONFile.hpp"
#include "core/project/ProjectPackage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    velnor::VelnorProject project;
    try {
        project = velnor::VelnorProject::fromJSON(velnor::JSONFile::parse(text, "project file"));
    } catch (const velnor::RecordCodingError&) {
        return 0;
    } catch (const velnor::RecipeCodingError&) {
        return 0;
    }
    std::string written;
    try {
        written = velnor::JSONFile::prettyText(project.toJSON(), "project");
    } catch (const velnor::RecordCodingError& e) {
        // Only a date that an offset carried out of the years 0 to 9999 may refuse to be written.
        if (e.kind() != velnor::RecordCodingError::Kind::invalidValue) std::abort();
        return 0;
    }
    const velnor::VelnorProject back = velnor::VelnorProject::fromJSON(velnor::JSONFile::parse(written, "project file"));
    if (!(back == project)) std::abort();
    return 0;
}
