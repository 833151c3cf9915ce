#pragma once
#include <stdexcept>
#include <string>

namespace velnor {

/// Base of every error the library reports to a user. `what()` is one clear
/// English sentence, shown word for word.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

/// The error cancelled work ends with. It carries no data and is never shown
/// as a failure; it deliberately does not derive from `Error`.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "The work was cancelled."; }
};

/// A violated precondition: a programming error, never a user-facing failure.
class PreconditionError : public std::logic_error {
public:
    explicit PreconditionError(const std::string& message) : std::logic_error(message) {}
};

}  // namespace velnor
