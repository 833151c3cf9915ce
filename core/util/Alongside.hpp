#pragma once
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace velnor {

/// Runs `background` on a thread of its own while `foreground` runs on the
/// caller's, and returns what `foreground` returned once both have ended. A
/// failure of `background` is thrown first, whatever `foreground` did, as if
/// it had run before it; then `foreground`'s. Without a thread to spare the
/// two run one after the other.
template <class Background, class Foreground>
std::invoke_result_t<Foreground&> alongside(Background&& background, Foreground&& foreground) {
    using Result = std::invoke_result_t<Foreground&>;
    std::exception_ptr backgroundFailure;
    std::thread thread;
    try {
        thread = std::thread([&] {
            try {
                background();
            } catch (...) {
                backgroundFailure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        background();
        return foreground();
    }
    std::optional<Result> result;
    std::exception_ptr foregroundFailure;
    try {
        result.emplace(foreground());
    } catch (...) {
        foregroundFailure = std::current_exception();
    }
    thread.join();
    if (backgroundFailure) std::rethrow_exception(backgroundFailure);
    if (foregroundFailure) std::rethrow_exception(foregroundFailure);
    return std::move(*result);
}

}  // namespace velnor
