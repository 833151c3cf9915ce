#pragma once

#include <optional>
#include <string>

namespace velnor::LargePages {

/// Frames of a night are tens of megabytes each and are allocated and freed
/// hundreds of times in a run; with the kernel's ordinary 4 KiB pages most of
/// that time goes into faulting and zeroing fresh pages. The C library only
/// asks for transparent huge pages on its large allocations when told so in
/// GLIBC_TUNABLES before the process starts, so a program calls this first
/// thing in main(): it starts the same executable again with the setting
/// added (arguments, descriptors and the rest of the environment unchanged).
///
/// The same start fixes the size from which blocks are mapped on their own
/// at `mappedBlockBytes`. Left to itself the C library raises that size to
/// the largest block freed so far (up to 32 MiB), after which the file
/// samples, mosaics and detection planes of the frames that lanes prepare
/// side by side come from each lane's own heap, which keeps their freed room
/// for good: hundreds of megabytes the aligned frames need later in the run.
/// Mapped on their own, they go back to the system when freed. A fixed
/// mapping size would also fix the size from which a heap's free top is
/// given back at 128 KiB, so small frames would be given back and faulted in
/// afresh frame after frame: that size is fixed at `heapTopKeptBytes`.
///
/// Returns (does nothing) when every setting is already present, including
/// a user's own choice of them, under the sanitizers, off glibc, or when the
/// executable cannot be started again.
void relaunchWithLargePages(char** argv);

/// Blocks of this many bytes and more are mapped on their own: 4 MiB, above
/// a small frame's samples so that nights of small frames keep reusing them.
inline constexpr long mappedBlockBytes = 4L << 20;

/// A heap keeps up to this much free room at its top: 64 MiB, a lane's
/// working room for small frames.
inline constexpr long heapTopKeptBytes = 64L << 20;

/// The GLIBC_TUNABLES value to start again with, given the present one
/// (null when unset): the present settings with those missing added;
/// nothing when all are named already.
std::optional<std::string> tunablesWithLargePages(const char* present);

} // namespace velnor::LargePages
