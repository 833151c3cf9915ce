// Feeds arbitrary bytes to the stack-record reader. Only its own coding error
// may come out; a record it reads writes and reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/project/JSONFile.hpp"
#include "core/project/StackRecord.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    velnor::StackRecord record;
    try {
        record = velnor::StackRecord::fromJSON(velnor::JSONFile::parse(text, "stack record file"));
    } catch (const velnor::RecordCodingError&) {
        return 0;
    }
    std::string written;
    try {
        written = velnor::JSONFile::prettyText(record.toJSON(), "stack record");
    } catch (const velnor::RecordCodingError& e) {
        // Only a date that an offset carried out of the years 0 to 9999 may refuse to be written.
        if (e.kind() != velnor::RecordCodingError::Kind::invalidValue) std::abort();
        return 0;
    }
    const velnor::StackRecord back = velnor::StackRecord::fromJSON(velnor::JSONFile::parse(written, "stack record file"));
    if (!(back == record)) std::abort();
    return 0;
}
