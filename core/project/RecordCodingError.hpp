#pragma once
#include "core/util/JSONCodingError.hpp"

namespace velnor {

/// A stack record or project file that cannot be read as JSON of its form, or
/// a value that cannot be written as JSON. `what()` names the key at fault.
class RecordCodingError : public JSONCodingError {
public:
    using JSONCodingError::JSONCodingError;
};

}  // namespace velnor
