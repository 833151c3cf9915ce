#include "core/util/LargePages.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#if defined(__linux__) && defined(__GLIBC__)
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace velnor::LargePages {

namespace {

bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

} // namespace

std::optional<std::string> tunablesWithLargePages(const char* present) {
    const std::string before = present != nullptr ? present : "";
    std::string after = before;
    const auto add = [&](const std::string& name, const std::string& value) {
        if (before.find(name + "=") != std::string::npos) return;
        if (!after.empty()) after += ':';
        after += name + "=" + value;
    };
    add("glibc.malloc.hugetlb", "1");
    add("glibc.malloc.mmap_threshold", std::to_string(mappedBlockBytes));
    add("glibc.malloc.trim_threshold", std::to_string(heapTopKeptBytes));
    if (after == before) return std::nullopt;
    return after;
}

void relaunchWithLargePages(char** argv) {
#if defined(__linux__) && defined(__GLIBC__)
    if (argv == nullptr || argv[0] == nullptr || underSanitizer()) return;
    // Started through /proc/self/exe the process would be listed as "exe";
    // it keeps the name it was started by, so ps, pgrep and killall find it.
    const std::string name = std::filesystem::path(argv[0]).filename().string();
    if (!name.empty()) (void)::prctl(PR_SET_NAME, name.substr(0, 15).c_str(), 0, 0, 0);
    const char* present = std::getenv("GLIBC_TUNABLES");
    const std::string before = present != nullptr ? present : "";
    const auto after = tunablesWithLargePages(present);
    if (!after) return;
    if (::setenv("GLIBC_TUNABLES", after->c_str(), 1) != 0) return;
    ::execv("/proc/self/exe", argv);

    // Not started again: carry on as we are, with the environment as it was.
    if (present != nullptr)
        ::setenv("GLIBC_TUNABLES", before.c_str(), 1);
    else
        ::unsetenv("GLIBC_TUNABLES");
#else
    (void)argv;
#endif
}

} // namespace velnor::LargePages
