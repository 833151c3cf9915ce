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
/// Returns (does nothing) when the setting is already present, including a
/// user's own choice of it, under the sanitizers, off glibc, or when the
/// executable cannot be started again.
void relaunchWithLargePages(char** argv);

/// The GLIBC_TUNABLES value to start again with, given the present one
/// (null when unset); nothing when it already names the setting.
std::optional<std::string> tunablesWithLargePages(const char* present);

} // namespace velnor::LargePages
