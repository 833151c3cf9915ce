#include "core/image/PictureBudget.hpp"

#include <algorithm>
#include <atomic>

#include "core/image/ResourceLimits.hpp"

namespace velnor::PictureBudget {

namespace {

// A budget set by `Scoped`; below 0: none.
std::atomic<std::int64_t> setBudget{-1};

}  // namespace

std::int64_t bytes() {
    const std::int64_t set = setBudget.load(std::memory_order_relaxed);
    if (set >= 0) return set;
    // The limit, not what is free now: a picture that fitted once fits for the
    // whole process, so a run that holds much already never refuses a light
    // it read before as too large. Running short is a memory error of its own.
    return ResourceLimits::detectMemoryLimit() / 2;
}

bool fits(std::uint64_t width, std::uint64_t height, std::uint64_t bytesPerPixel) {
    const std::uint64_t budget = static_cast<std::uint64_t>(std::max<std::int64_t>(0, bytes()));
    if (width == 0 || height == 0 || bytesPerPixel == 0) return true;
    // Divisions instead of a product, which could overflow.
    return width <= budget / bytesPerPixel / height;
}

std::string tooLarge(std::uint64_t width, std::uint64_t height) {
    return "its " + std::to_string(width) + " \u00D7 " + std::to_string(height) +
           " pixels need more memory than is available";
}

Scoped::Scoped(std::int64_t bytes) : previous_(setBudget.exchange(bytes)) {}

Scoped::~Scoped() { setBudget.store(previous_); }

}  // namespace velnor::PictureBudget
