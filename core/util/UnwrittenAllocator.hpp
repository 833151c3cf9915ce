#pragma once
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace velnor {

/// An allocator whose new elements, made without a value, are left as the
/// memory holds them instead of being written by the one thread that grows
/// the container. `Memory` says where the memory comes from and what it
/// holds: `static void* allocate(std::size_t bytes)` (throws
/// `std::bad_alloc`) and `static void release(void*, std::size_t bytes)`.
///
/// An array shrunk and then grown again within its capacity keeps the values
/// its tail had: grow such an array with an explicit value.
template <class T, class Memory>
class UnwrittenAllocator {
public:
    static_assert(std::is_trivially_copyable_v<T>);
    using value_type = T;

    UnwrittenAllocator() = default;
    template <class U>
    UnwrittenAllocator(const UnwrittenAllocator<U, Memory>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(Memory::allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { Memory::release(p, n * sizeof(T)); }

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const UnwrittenAllocator<U, Memory>&) const noexcept {
        return true;
    }
};

}  // namespace velnor
