#pragma once

namespace velnor {

/// Insertion sort of a handful of values in place, ascending (for per-pixel neighbourhoods).
inline void sortSmall(float* v, int count) {
    for (int i = 1; i < count; ++i) {
        const float x = v[i];
        int j = i - 1;
        while (j >= 0 && v[j] > x) {
            v[j + 1] = v[j];
            --j;
        }
        v[j + 1] = x;
    }
}

}  // namespace velnor
