#pragma once
#include <tiffio.h>

namespace velnor {

/// Keeps libtiff's own warnings and errors off the console, once for the
/// process: every reader and writer tells failures in its own results.
inline void silenceLibtiff() {
    static const bool once = [] {
        TIFFSetWarningHandler(nullptr);
        TIFFSetErrorHandler(nullptr);
        return true;
    }();
    (void)once;
}

}  // namespace velnor
