#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/gradient/ObjectBoxPicker.hpp"
#include "core/gradient/SkyBoxGrid.hpp"
#include "core/gradient/SkySample.hpp"
#include "core/image/CropRect.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"

namespace velnor {

/// Background gradient removal: measures the sky of a linear picture in a grid
/// of boxes, leaves out the boxes on objects, fits a smooth sky surface by
/// quantile regression and takes it off down to a pedestal.
///
/// The value itself holds the settings of a removal; the static functions are
/// the numerical tools every sky surface is fitted with. Surfaces are written in
/// normalised frame coordinates u = 2x/W − 1, v = 2y/H − 1 (see `SkyBoxGrid`)
/// and in the bases described at `GradientSurface`.
class GradientRemover {
public:
    using GridCell = SkyBoxGrid::Cell;
    /// Receives one finished log line per message; an empty function logs nothing.
    using Log = std::function<void(std::string_view)>;
    /// Per-channel arrays (red, green, blue), each indexed by box.
    using Channels = std::vector<std::vector<double>>;
    /// Design rows, one per box.
    using Rows = std::vector<std::vector<double>>;
    using IndexOfCell = std::unordered_map<GridCell, int>;

    /// The kind of sky surface.
    struct Surface {
        enum class Kind { thinPlate, polynomial };
        Kind kind = Kind::polynomial;
        /// Smoothing of a thin-plate surface; not part of a polynomial surface.
        double smoothing = 0.0;

        /// A smoothed thin-plate surface.
        static Surface thinPlate(double smoothing) { return Surface{Kind::thinPlate, smoothing}; }
        /// A polynomial of the remover's degree.
        static Surface polynomial() { return Surface{Kind::polynomial, 0.0}; }
        bool operator==(const Surface& o) const {
            return kind == o.kind && (kind != Kind::thinPlate || smoothing == o.smoothing);
        }
    };

    /// How freely the three channels of a polynomial surface are fitted.
    struct ColorFreedom {
        enum class Kind { sharedShape, perChannel };
        Kind kind = Kind::perChannel;
        /// With a shared shape: each channel also gets a plane of its own.
        bool plane = false;

        /// One shape shared by the channels, scaled per channel.
        static ColorFreedom sharedShape(bool plane) { return ColorFreedom{Kind::sharedShape, plane}; }
        /// An independent polynomial per channel.
        static ColorFreedom perChannel() { return ColorFreedom{Kind::perChannel, false}; }
        bool operator==(const ColorFreedom& o) const {
            return kind == o.kind && (kind != Kind::sharedShape || plane == o.plane);
        }
    };

    /// What remains of the background colour after the per-channel fit.
    struct ColorCast {
        /// Per channel, the cast polynomial's coefficients; empty when no cast was fitted.
        std::array<std::vector<double>, 3> models;
        /// Per channel, the mean of the cast polynomial over the sky boxes.
        std::array<double, 3> means{0, 0, 0};
        /// Per channel, the largest minus the smallest cast value over the sky boxes.
        std::array<double, 3> spans{0, 0, 0};
        bool operator==(const ColorCast&) const = default;
    };

    /// A box's status in a sample report.
    enum class SampleStatus { sky, object, forcedSky, forcedObject };
    /// "sky", "object", "forcedSky", "forcedObject".
    static std::string_view toString(SampleStatus status);
    /// The status of one of those texts; none for any other text.
    static std::optional<SampleStatus> sampleStatusFromString(std::string_view text);

    /// One box of a sample report.
    struct SampleBox {
        /// The box's rectangle in the samples' pixel coordinates.
        CropRect rect;
        /// The status shown to the user, forced statuses included.
        SampleStatus status = SampleStatus::sky;
        /// `object` or `sky` as the structure search alone decided.
        SampleStatus automaticStatus = SampleStatus::sky;
        bool operator==(const SampleBox&) const = default;
    };

    /// The sky boxes of a removal as the sky-sample editor sees them.
    struct SampleReport {
        /// One entry per grid box, in the grid's order.
        std::vector<SampleBox> boxes;
        /// The inputs of the structure search; index k matches `boxes[k]`.
        std::optional<ObjectBoxPicker> picker;
        /// Set when the fit was not taken off because it would push a region
        /// further below the sky than `pushLimit` allows: how far, in sigma.
        std::optional<double> refusedPush;
        bool operator==(const SampleReport&) const = default;
        /// No boxes and no picker.
        static const SampleReport empty;
    };

    /// The result of a structure search.
    struct StructureMask {
        /// Indices of the boxes judged to lie on structure.
        std::set<int> boxes;
        /// True when masking would leave too few boxes; `boxes` is then empty.
        bool coversFrame = false;
        bool operator==(const StructureMask&) const = default;
    };

    /// Position of the picture's top-left pixel in the samples' coordinates.
    struct Origin {
        std::int64_t x = 0;
        std::int64_t y = 0;
    };

    /// What a removal returns.
    struct Removal {
        ImageBuffer image;
        SampleReport report;
    };

    /// A knot of the thin-plate surface in normalised coordinates.
    struct Knot {
        double u = 0;
        double v = 0;
        bool operator==(const Knot&) const = default;
    };

    /// The default polynomial degree.
    static constexpr int defaultDegree = 2;
    /// Below this relative span the fitted sky is reported as nearly flat.
    static constexpr double flatSkyFraction = 0.005;
    /// A corrected picture with a block pushed further below the sky than this
    /// many sigmas of the sky noise (`deepestPush`) is not accepted.
    static constexpr double pushLimit = 10.0;

    /// Edge of a sky box in pixels.
    int boxSize = 96;
    /// Kept with the settings; no step of the removal reads it.
    double clipSigma = 1.5;
    /// Reweighting passes of the robust fits (each path runs at least 8).
    int iterations = 4;
    /// Degree of the polynomial surface, 1 … 6.
    int degree = defaultDegree;
    ColorFreedom colorFreedom = ColorFreedom::perChannel();
    /// Level a colour cast of the background after the per-channel fit.
    bool levelsColorCast = true;
    /// Add a correction for the frame's edges and corners.
    bool correctsBoundary = true;
    /// Leave boxes on extended structure out of the fit.
    bool masksStructure = true;
    Surface surface = Surface::polynomial();

    /// Stores the values; `degree` below 2 becomes 1 and above 6 becomes 6.
    GradientRemover(int boxSize, double clipSigma, int iterations, int degree, ColorFreedom colorFreedom);

    // MARK: Sky boxes

    /// The sky-box grid of `image` with boxes of min(boxSize, W) × min(boxSize, H),
    /// live where the Rec. 709 luminance is above 0, at full parallelism.
    /// Throws `CancellationError`.
    SkyBoxGrid skyBoxes(const ImageBuffer& image, const CancellationToken& cancellation) const;
    /// The same from the image's luminance (`ImageBuffer::luminance`), for a
    /// caller that has it already.
    SkyBoxGrid skyBoxes(const ImageBuffer& image, std::span<const float> luminance,
                        const CancellationToken& cancellation) const;

    /// The robust level of a non-empty ascending list: an iterated median of a
    /// window whose width comes from the values at or below the median only, so
    /// bright outliers do not widen it. Single-precision arithmetic.
    static double skyLevel(std::span<const float> sorted);

    // MARK: Robust surface fitting

    /// The (d + 1)(d + 2)/2 polynomial basis values at (u, v). Precondition: degree ≥ 0.
    static std::vector<double> terms(double u, double v, int degree);
    /// The polynomial of the coefficient list at (u, v), its degree read from the
    /// list's length; an empty list gives 0.
    static double evalPoly(std::span<const double> coefficients, double u, double v);
    /// The eight boundary basis values at (u, v).
    static std::vector<double> boundaryTerms(double u, double v);
    /// The boundary value; 0 unless 8 coefficients and |u| > 0.75 or |v| > 0.75.
    static double evalBoundary(std::span<const double> coefficients, double u, double v);
    /// Solves the n × n system (row-major) by Gaussian elimination with partial
    /// pivoting. A pivot of magnitude ≤ 1e-12 gives the flat fallback: zeros but
    /// for rhs[0] / max(ata(0, 0), 1e-12).
    static std::vector<double> solveNormal(std::vector<double> ata, std::vector<double> atb, int n);
    /// Weighted least squares (weights absent: all 1) with `ridge` added to the diagonal.
    static std::vector<double> fitLinear(const Rows& rows, std::span<const double> z,
                                         const std::optional<std::vector<double>>& weights, double ridge);
    /// The tau-quantile fit by iteratively reweighted least squares.
    static std::vector<double> fitQuantile(const Rows& rows, std::span<const double> z, double tau, int iterations,
                                           double ridge);
    /// Quantile fit of a polynomial to points (u, v, z).
    static std::vector<double> fitPolyQuantile(std::span<const std::array<double, 3>> points, int degree, double tau,
                                               int iterations);
    /// Fits the colour part of what the per-channel models leave at the sky boxes.
    static ColorCast fitColorCast(std::span<const double> us, std::span<const double> vs, const Channels& medians,
                                  const Channels& models, std::span<const double> pedestal, int degree, double tau,
                                  int iterations);

    // MARK: Structure search

    /// The boxes that lie on extended structure, judged from their levels alone.
    static StructureMask structureBoxes(const std::vector<GridCell>& cells, std::span<const double> us,
                                        std::span<const double> vs, const Channels& medians, int minimumBoxes,
                                        double limitScale);
    /// How far box k stands above the medians of the rings at distance 3 and 6 (never negative).
    static double localExcess(int k, std::span<const double> luminance, const std::vector<GridCell>& cells,
                              const IndexOfCell& indexOfCell);
    /// Per-box noise estimated from horizontal second differences.
    static double neighborScatter(std::span<const double> values, const std::vector<GridCell>& cells,
                                  const IndexOfCell& indexOfCell);
    /// 4-connected components of a set of boxes, in the order they were started.
    static std::vector<std::vector<int>> components(const std::set<int>& boxes, const std::vector<GridCell>& cells,
                                                    const IndexOfCell& indexOfCell);
    /// The present 4-neighbours of a set of boxes that are not in the set.
    static std::set<int> neighbors(const std::set<int>& boxes, const std::vector<GridCell>& cells,
                                   const IndexOfCell& indexOfCell);

    // MARK: Thin-plate surface

    /// One knot interval per four box columns and rows; (kc + 1)(kr + 1) knots
    /// in rows of constant v from v = −1, corners included.
    static std::vector<Knot> thinPlateKnots(int columns, int rows);
    /// Robust (25th percentile) fit of one channel's thin-plate model: constant,
    /// u and v slopes, then one weight per knot.
    static std::vector<double> fitThinPlate(std::span<const double> us, std::span<const double> vs,
                                            std::span<const double> z, std::span<const Knot> knots, double smoothing,
                                            double kernelScale, double floor);
    /// Weighted least squares with a ridge of `lambda` times the mean of the
    /// masked diagonal entries, added to those entries only.
    static std::vector<double> fitLinearRidged(const Rows& rows, std::span<const double> z,
                                               const std::optional<std::vector<double>>& weights,
                                               const std::vector<bool>& ridgeMask, double lambda);

    // MARK: Checking a subtraction

    /// How far the subtraction that turned luminance `before` into `after`
    /// (one value per pixel of a `width` × `height` picture) pushed its worst
    /// block below the sky, in sigmas of the sky noise of `after`. Blocks are
    /// `blockSize` pixels square and count when at least 30 % of their pixels
    /// are live (`before` above 0). A block's depth is how far its mean lies
    /// below the median of the live pixels, before and after; it was pushed by
    /// its depth after less the size of its depth before, so a region that was
    /// dark already, or bright and brought down no further below the sky than it
    /// stood above it, does not count. The sigma is 1.4826 times the median absolute deviation of `after`
    /// over the live pixels (a sample of at most about a million), never below
    /// 0.1 % of its median level nor 1e-7. Returns 0 or more; 0 for a picture
    /// without live blocks. Throws `CancellationError`.
    static double deepestPush(std::span<const float> before, std::span<const float> after, std::int64_t width,
                              std::int64_t height, std::int64_t blockSize, const CancellationToken& cancellation);

    // MARK: Removal

    /// Removes the sky gradient. `samples` force boxes into (sky) or out of
    /// (object) the fit; `boxes` is a grid measured earlier on this image with
    /// the same box size, measured here when absent. Too few usable boxes is not
    /// an error: the picture comes back unchanged with a full report.
    /// Throws only `CancellationError`. Precondition: a non-empty picture.
    Removal remove(const ImageBuffer& image, const std::vector<SkySample>& samples, Origin origin,
                   const std::optional<SkyBoxGrid>& boxes, const Log& log,
                   const CancellationToken& cancellation) const;
    /// The same with the image's luminance (`ImageBuffer::luminance`), for a
    /// caller that has it already.
    Removal remove(const ImageBuffer& image, std::span<const float> luminance, const std::vector<SkySample>& samples,
                   Origin origin, const std::optional<SkyBoxGrid>& boxes, const Log& log,
                   const CancellationToken& cancellation) const;
    /// No samples, origin (0, 0), grid measured here.
    ImageBuffer remove(const ImageBuffer& image, const Log& log, const CancellationToken& cancellation) const;
    /// As above with the token that never cancels.
    ImageBuffer remove(const ImageBuffer& image, const Log& log) const;

private:
    ImageBuffer removePerChannel(const ImageBuffer& image, std::span<const float> lum, std::span<const double> us,
                                 std::span<const double> vs, const Channels& medians, const Log& log,
                                 const CancellationToken& cancellation) const;
    ImageBuffer removeThinPlate(const ImageBuffer& image, std::span<const float> lum, std::span<const double> us,
                                std::span<const double> vs, const Channels& medians, double smoothing, const Log& log,
                                const CancellationToken& cancellation) const;
    ImageBuffer removeSharedShape(const ImageBuffer& image, std::span<const float> lum, std::span<const double> us,
                                  std::span<const double> vs, const Channels& medians, bool plane, const Log& log,
                                  const CancellationToken& cancellation) const;
};

}  // namespace velnor
