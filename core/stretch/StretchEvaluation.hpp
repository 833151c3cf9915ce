#pragma once
#include "core/image/Parallel.hpp"

namespace velnor {

/// How a render evaluates its tone curve and how many cores it uses.
struct StretchEvaluation {
    /// Exact curve evaluation, or interpolation in a 16385-sample table.
    enum class Curve { exact, table };

    Curve curve = Curve::exact;
    Parallelism parallelism = Parallelism::full;

    bool operator==(const StretchEvaluation&) const = default;

    /// Full quality and speed: exact curve, all cores (the quick preview, exports).
    static const StretchEvaluation export_;
    /// Full-resolution canvas tiles and the make-black level: exact curve, half the cores.
    static const StretchEvaluation tile;
    /// The reduced proxy preview and its automatic black level: tabled curve, half the cores.
    static const StretchEvaluation proxy;
};

inline const StretchEvaluation StretchEvaluation::export_{StretchEvaluation::Curve::exact, Parallelism::full};
inline const StretchEvaluation StretchEvaluation::tile{StretchEvaluation::Curve::exact, Parallelism::half};
inline const StretchEvaluation StretchEvaluation::proxy{StretchEvaluation::Curve::table, Parallelism::half};

}  // namespace velnor
