#pragma once
#include <utility>
#include <variant>
#include <vector>

#include "core/image/ImageBuffer.hpp"
#include "core/stretch/ContrastStretch.hpp"
#include "core/stretch/FlatStretch.hpp"
#include "core/stretch/GHS.hpp"
#include "core/stretch/StretchEvaluation.hpp"

namespace velnor {

/// The solved stretch of one recipe: a flat or GHS solution, or the contrast
/// statistics with the recipe's sky target and contrast (that family needs no
/// solving). A plain immutable value, derived afresh whenever it is needed.
class StretchSolution {
public:
    enum class Kind { flat, ghs, contrast };

    /// The payload of the contrast case.
    struct Contrast {
        Stretch::ContrastStats stats;
        double skyTarget = 0;
        double contrast = 1;

        bool operator==(const Contrast&) const = default;
    };

    static StretchSolution flat(Stretch::FlatSolution solution);
    static StretchSolution ghs(Stretch::GHSSolution solution);
    static StretchSolution contrast(Stretch::ContrastStats stats, double skyTarget, double contrast);

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    /// The payload of each case; null for the other cases.
    const Stretch::FlatSolution* flatSolution() const { return std::get_if<Stretch::FlatSolution>(&value_); }
    const Stretch::GHSSolution* ghsSolution() const { return std::get_if<Stretch::GHSSolution>(&value_); }
    const Contrast* contrastSolution() const { return std::get_if<Contrast>(&value_); }

    /// Stretches a linear picture into interleaved RGB display values of the same
    /// size, with the evaluation's curve kind and parallelism (the contrast family
    /// has no tabled form, so only its parallelism counts there); with
    /// `boundHighlights` the highlight shoulder is applied in the same pass.
    /// Fails only with `CancellationError`, when `cancellation` turns true.
    std::vector<float> apply(const ImageBuffer& image, const StretchEvaluation& evaluation, bool boundHighlights,
                             const CancellationToken& cancellation = CancellationToken::none) const;

    /// The display level the neutral sky lands on under this stretch: the
    /// solution's stretched neutral-sky luminance for flat and GHS; for contrast
    /// the output contrast curve at the clamped sky target, pivoting on the dark-sky
    /// display level.
    double neutralSkyDisplayLevel() const;

    bool operator==(const StretchSolution&) const = default;

private:
    using Value = std::variant<Stretch::FlatSolution, Stretch::GHSSolution, Contrast>;
    explicit StretchSolution(Value value) : value_(std::move(value)) {}
    Value value_;
};

}  // namespace velnor
