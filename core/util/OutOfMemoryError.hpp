#pragma once
#include <new>
#include <string>
#include <utility>

#include "core/Error.hpp"

namespace velnor {

/// Memory ran out while doing something for the user. `what()` is "Not
/// enough memory to " + the task + ".", for example "Not enough memory to
/// stack the frames.".
class OutOfMemoryError : public Error {
public:
    explicit OutOfMemoryError(const std::string& task) : Error("Not enough memory to " + task + ".") {}
};

/// Runs `work` and returns what it returns; a failed allocation inside it
/// (`std::bad_alloc`) becomes `OutOfMemoryError` naming `task`. Every other
/// error passes unchanged.
template <class Work>
decltype(auto) namingMemoryFailure(const std::string& task, Work&& work) {
    try {
        return std::forward<Work>(work)();
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError(task);
    }
}

}  // namespace velnor
