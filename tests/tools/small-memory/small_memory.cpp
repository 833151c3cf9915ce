// Preloaded into a program under test, this makes the machine look as if it
// had 64 MiB of memory, so that a stack too large for that budget keeps its
// aligned frames in a cache folder on disk. Every other question to sysconf
// goes to the C library.
#include <dlfcn.h>
#include <unistd.h>

extern "C" long sysconf(int name) {
    using Sysconf = long (*)(int);
    static const Sysconf real = reinterpret_cast<Sysconf>(dlsym(RTLD_NEXT, "sysconf"));
    if (name == _SC_PHYS_PAGES) {
        const long pageSize = real ? real(_SC_PAGE_SIZE) : 4096;
        return (64L << 20) / (pageSize > 0 ? pageSize : 4096);
    }
    return real ? real(name) : -1;
}
