#pragma once
#include <functional>
#include <utility>

namespace velnor::app {

/// A two-way binding to a value that lives elsewhere (usually a recipe field of
/// the application model): `get` reads it, `set` writes it.
template <class T>
struct Binding {
    std::function<T()> get;
    std::function<void(T)> set;

    /// A binding to a plain variable, which must outlive the binding.
    static Binding to(T& variable) {
        return {[&variable] { return variable; }, [&variable](T value) { variable = std::move(value); }};
    }
};

}  // namespace velnor::app
