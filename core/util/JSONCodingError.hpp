#pragma once
#include <string>

#include "core/Error.hpp"

namespace velnor {

/// A JSON text that cannot be read as the value it should hold, or a value that
/// cannot be written as JSON. `what()` names the key at fault.
class JSONCodingError : public Error {
public:
    enum class Kind {
        /// Not JSON, not an object, or a value outside its set (an unknown enumeration text, a date in another form).
        dataCorrupted,
        /// A value of the wrong kind (a string where a number belongs, a fraction where an integer belongs).
        typeMismatch,
        /// An object without one of its required keys.
        keyNotFound,
        /// A value that JSON cannot hold (a number that is not finite, text that is not UTF-8).
        invalidValue,
    };

    JSONCodingError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

}  // namespace velnor
