#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/image/ImageBuffer.hpp"

namespace velnor {

/// The flat fitted from the light frames themselves (lens vignetting).
///
/// Every light is measured into a coarse grid of robust cell levels; the grids
/// of the night are fitted together as, per frame, a tilted plane (the sky's
/// own gradient) times one radial profile per colour channel (the lens),
/// T(r) = 1 + c1·r² + c2·r⁴ + c3·r⁶ with r = 0 at the centre and 1 at a
/// corner, sigma-clipping cells that carry stars or nebulae. A fit that does
/// not look like vignetting is refused. Stateless: every member is static.
struct SyntheticFlat {
    /// Grid cells across and down.
    static constexpr std::int64_t columns = 24;
    static constexpr std::int64_t rows = 16;
    /// A channel's corner must be at least this far below its centre (3 %)…
    static constexpr double minimumCornerFall = 0.03;
    /// …and keep at least this much of it (15 %).
    static constexpr double minimumCornerLevel = 0.15;

    /// What a flat built from the lights did, as the stack report and the stack record keep it.
    struct Summary {
        /// Transmission at the corners, one value per colour channel (red, green, blue).
        std::vector<double> cornerLevel;
        /// Number of lights the fit used.
        std::int64_t framesUsed = 0;

        Summary() = default;
        Summary(std::vector<double> cornerLevel, std::int64_t framesUsed)
            : cornerLevel(std::move(cornerLevel)), framesUsed(framesUsed) {}

        bool operator==(const Summary&) const = default;
    };

    /// One frame's measurement: per cell (row-major, rows from the top) the
    /// upper median of every fourth row and column of each channel.
    struct Grid {
        std::int64_t width = 0;
        std::int64_t height = 0;
        /// columns × rows × 3 values: cell index × 3 + channel (red, green, blue).
        std::vector<float> medians;

        Grid() = default;
        Grid(std::int64_t width, std::int64_t height, std::vector<float> medians)
            : width(width), height(height), medians(std::move(medians)) {}
        bool operator==(const Grid&) const = default;
    };

    /// The fitted vignetting of frames of the given size.
    struct Model {
        std::int64_t width = 0;
        std::int64_t height = 0;
        /// Per channel (red, green, blue) the radial coefficients c1, c2, c3.
        std::vector<std::vector<double>> coefficients;
        /// Number of grids the fit used.
        std::int64_t framesUsed = 0;

        /// T(r) = 1 + c1·r² + c2·r⁴ + c3·r⁶ of the channel (0, 1 or 2) at the
        /// normalised radius r (0 at the centre, 1 at a corner).
        double transmission(int channel, double r) const;
        /// The corner levels T(1) per channel and the frames used.
        Summary summary() const;
        bool operator==(const Model&) const = default;
    };

    /// Position of every cell's centre, in cell order: x and y relative to the
    /// half width and half height (−1…1), r relative to the half diagonal.
    struct CellGeometry {
        std::vector<double> x;
        std::vector<double> y;
        std::vector<double> r;
    };

    /// The frame's grid. Non-finite samples are no data; a cell without any
    /// sample gets 0.
    static Grid measure(const ImageBuffer& frame);

    /// The night's vignetting, or nothing: fewer than 2 grids, grids of
    /// different sizes, a channel that cannot be fitted, or a fit that does not
    /// look like vignetting (`isPlausible`). At most 60 grids are used (`thinned`).
    static std::optional<Model> fit(const std::vector<Grid>& grids);

    /// The model as a flat divisor (interleaved RGB, width × height × 3),
    /// normalised per channel to a mean of 1 (values at least 0.05).
    static Samples flatPixels(const Model& model);

    /// Up to 60 grids unchanged; of more, the 60 at indices ⌊i·count/60⌋.
    static std::vector<Grid> thinned(const std::vector<Grid>& grids);

    /// The cell centres of frames of the given size (columns × rows entries each).
    static CellGeometry cellGeometry(std::int64_t width, std::int64_t height);

    /// The three radial coefficients of one channel from the cell levels of
    /// every frame (one list of columns × rows levels per frame): 8 passes of
    /// per-frame plane, common radial profile and robust re-weighting (cells
    /// more than 2 sigma above or 3 sigma below the model drop out). Nothing
    /// when a frame has 5 or fewer usable cells, fewer than 12 radial rows
    /// remain, a system is singular, or the profile's centre term is not positive.
    static std::optional<std::vector<double>> fitChannel(const std::vector<std::vector<double>>& levels,
                                                         const CellGeometry& geometry);

    /// Weighted least squares through the normal equations: the coefficients
    /// minimising Σ wᵢ (aᵢ·c − bᵢ)². Nothing for no rows or a singular system.
    static std::optional<std::vector<double>> leastSquares(const std::vector<std::vector<double>>& design,
                                                           const std::vector<double>& targets,
                                                           const std::vector<double>& weights);

    /// Gaussian elimination with partial pivoting; nothing when a pivot is not
    /// above 1e-12 in size.
    static std::optional<std::vector<double>> solve(std::vector<std::vector<double>> matrix, std::vector<double> rhs);

    /// Every channel's corner level lies in [0.15, 0.97] and its profile never
    /// rises by more than 0.01 between 21 evenly spaced radii.
    static bool isPlausible(const Model& model);
};

/// JSON: {"cornerLevel": [numbers], "framesUsed": integer}; both keys are required
/// on reading (a missing key, null or a value of another kind throws a JSON error).
void to_json(nlohmann::json& j, const SyntheticFlat::Summary& summary);
void from_json(const nlohmann::json& j, SyntheticFlat::Summary& summary);

}  // namespace velnor
