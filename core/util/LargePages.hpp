#pragma once

#include <optional>

namespace velnor::LargePages {

/// Frames of a night are tens of megabytes each and are allocated and freed
/// hundreds of times in a run. A program calls this first thing in main(),
/// before any thread starts, to fix two sizes of the C library's heap that it
/// would otherwise pick on its own:
///
/// - Blocks of `mappedBlockBytes` and more are mapped on their own. Left to
///   itself the C library raises that size to the largest block freed so far
///   (up to 32 MiB), after which the file samples, mosaics and detection
///   planes of the frames that lanes prepare side by side come from each
///   lane's own heap, which keeps their freed room for good: hundreds of
///   megabytes the aligned frames need later in the run. Mapped on their own,
///   they go back to the system when freed. (The large blocks of images are
///   mapped by the image buffers themselves, on large pages.)
/// - Fixing the mapping size would also fix the size from which a heap's free
///   top is given back at 128 KiB, so small frames would be given back and
///   faulted in afresh frame after frame: that size is fixed at
///   `heapTopKeptBytes`.
/// - Under an address-space limit (RLIMIT_AS) every heap of its own that a
///   thread takes reserves 64 MiB of address space however little it holds,
///   so a few threads use up a limit of hundreds of megabytes before any frame
///   is loaded: the threads then share `limitedHeaps` heaps.
///
/// A size the user already chose in GLIBC_TUNABLES stands. Does nothing off
/// glibc.
void settleHeap();

/// Returns to the system the heap pages that freed blocks leave unused, in
/// every part of the heap (a no-op where the C library cannot).
void giveBackFreedHeap() noexcept;

/// Blocks of this many bytes and more are mapped on their own: 4 MiB, above
/// a small frame's samples so that nights of small frames keep reusing them.
inline constexpr long mappedBlockBytes = 4L << 20;

/// A heap keeps up to this much free room at its top: 64 MiB, a lane's
/// working room for small frames.
inline constexpr long heapTopKeptBytes = 64L << 20;

/// The sizes `settleHeap` sets, given GLIBC_TUNABLES (null when unset): each
/// absent when the user named it there already.
struct HeapSizes {
    std::optional<long> mappedFrom;
    std::optional<long> topKept;
    /// The most heaps the threads share; absent: as many as the C library likes.
    std::optional<long> heaps = std::nullopt;
    bool operator==(const HeapSizes&) const = default;
};
/// `addressSpaceLimited` tells whether the process runs under RLIMIT_AS.
HeapSizes heapSizesToSet(const char* tunables, bool addressSpaceLimited = false);

/// The heaps threads share under an address-space limit.
inline constexpr long limitedHeaps = 2;

} // namespace velnor::LargePages
