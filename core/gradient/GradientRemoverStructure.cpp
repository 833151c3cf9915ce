// The search for sky boxes that lie on extended structure (nebulae, galaxies,
// dust), judged from the boxes' robust levels alone.
#include <algorithm>
#include <cmath>

#include "core/gradient/GradientRemover.hpp"
#include "core/gradient/GradientSurface.hpp"
#include "core/image/Parallel.hpp"

namespace velnor {

namespace {

// Column and row offsets of the side neighbours; boxes that touch only at a corner are not
// connected.
constexpr std::array<std::array<std::int64_t, 2>, 4> kFourNeighbours{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};

// Returns -1 where the grid has no box, so callers must test the result before using it as an
// index.
int lookup(const GradientRemover::IndexOfCell& indexOfCell, std::int64_t column, std::int64_t row) {
    auto it = indexOfCell.find(GradientRemover::GridCell{column, row});
    return it == indexOfCell.end() ? -1 : it->second;
}

}  // namespace

// Measures how far a box stands above the median of square rings around it and returns the larger
// of the two differences. With a value of 0.05 and ring medians of 0.04 and 0.02 the excess is
// 0.03. It is never negative, so a dark box yields 0.
double GradientRemover::localExcess(int k, std::span<const double> x, const std::vector<GridCell>& cells,
                                    const IndexOfCell& indexOfCell) {
    const GridCell centre = cells[static_cast<std::size_t>(k)];
    double excess = 0.0;
    std::vector<double> ring;
    // Complete rings hold 24 and 48 boxes. The wider one still finds sky when the structure is
    // broad enough to cover the nearer one.
    for (std::int64_t distance : {3, 6}) {
        ring.clear();
        for (std::int64_t j = -distance; j <= distance; ++j) {
            for (std::int64_t i = -distance; i <= distance; ++i) {
                if (std::max(std::abs(i), std::abs(j)) != distance) continue;
                const int other = lookup(indexOfCell, centre.column + i, centre.row + j);
                if (other >= 0) ring.push_back(x[static_cast<std::size_t>(other)]);
            }
        }
        // At the picture's edge or among missing boxes a ring can be too thin for a dependable
        // median; it is then left out.
        if (ring.size() < 8) continue;
        const std::size_t mid = ring.size() / 2;
        std::nth_element(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(mid), ring.end());
        excess = std::max(excess, x[static_cast<std::size_t>(k)] - ring[mid]);
    }
    return excess;
}

// Estimates the noise between boxes from second differences along the rows, right + left - 2 ×
// centre, in which a level or a steady slope cancels out. Only boxes with both side neighbours
// contribute.
double GradientRemover::neighborScatter(std::span<const double> x, const std::vector<GridCell>& cells,
                                        const IndexOfCell& indexOfCell) {
    std::vector<double> d;
    for (std::size_t k = 0; k < cells.size(); ++k) {
        const int left = lookup(indexOfCell, cells[k].column - 1, cells[k].row);
        const int right = lookup(indexOfCell, cells[k].column + 1, cells[k].row);
        if (left < 0 || right < 0) continue;
        d.push_back(std::abs(x[static_cast<std::size_t>(right)] +
                             (x[static_cast<std::size_t>(left)] - 2.0 * x[k])));
    }
    // Without a single complete triple the noise is reported as 0; `structureBoxes` then relies on
    // its floor.
    if (d.empty()) return 0.0;
    // A low rank, the 30% point, is less disturbed by triples that cross structure than the middle
    // would be. Twelve differences give index 3, since 11 × 0.3 is cut down from 3.3.
    const std::size_t at = static_cast<std::size_t>(static_cast<double>(d.size() - 1) * 0.3);
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(at), d.end());
    // For normal noise 30% of absolute values lie below 0.385 sigma, and a second difference has
    // √6 = 2.449 times the noise of one box. Dividing by both recovers the noise of a single box:
    // 0.00943 becomes about 0.01.
    return d[at] / 0.385 / 2.449489742783178;
}

// Splits the boxes into groups joined by their sides, using a flood fill with its own stack
// instead of recursion. The groups come out ordered by their lowest box index.
std::vector<std::vector<int>> GradientRemover::components(const std::set<int>& boxes,
                                                          const std::vector<GridCell>& cells,
                                                          const IndexOfCell& indexOfCell) {
    std::vector<std::vector<int>> result;
    std::set<int> visited;
    std::vector<int> stack;
    for (int start : boxes) {
        if (visited.count(start)) continue;
        visited.insert(start);
        std::vector<int> component;
        stack.assign(1, start);
        while (!stack.empty()) {
            const int k = stack.back();
            stack.pop_back();
            component.push_back(k);
            for (const auto& offset : kFourNeighbours) {
                const int other = lookup(indexOfCell, cells[static_cast<std::size_t>(k)].column + offset[0],
                                         cells[static_cast<std::size_t>(k)].row + offset[1]);
                if (other < 0 || !boxes.count(other) || visited.count(other)) continue;
                // Marked when pushed, not when popped; otherwise a box reached from two sides
                // would enter the component twice.
                visited.insert(other);
                stack.push_back(other);
            }
        }
        result.push_back(std::move(component));
    }
    return result;
}

// Collects the existing boxes that touch the group from outside; members of the group are left
// out, and a box touching several members appears once.
std::set<int> GradientRemover::neighbors(const std::set<int>& boxes, const std::vector<GridCell>& cells,
                                         const IndexOfCell& indexOfCell) {
    std::set<int> result;
    for (int k : boxes) {
        for (const auto& offset : kFourNeighbours) {
            const int other = lookup(indexOfCell, cells[static_cast<std::size_t>(k)].column + offset[0],
                                     cells[static_cast<std::size_t>(k)].row + offset[1]);
            if (other >= 0 && !boxes.count(other)) result.insert(other);
        }
    }
    return result;
}

// Repeatedly fits a sky surface to the unmasked boxes, looks for boxes standing above it and adds
// them to the mask. The second value of the result is true when masking would leave fewer than
// `minimumBoxes`; the mask is then returned empty instead of partly filled.
GradientRemover::StructureMask GradientRemover::structureBoxes(const std::vector<GridCell>& cells,
                                                               std::span<const double> us, std::span<const double> vs,
                                                               const Channels& medians, int minimumBoxes,
                                                               double limitScale) {
    const std::size_t n = cells.size();
    if (us.size() != n || vs.size() != n || medians.size() != 3 || medians[0].size() != n ||
        medians[1].size() != n || medians[2].size() != n)
        throw PreconditionError("A structure search needs a centre and three channel levels per box.");

    // 1. Box luminance, cell index and grid extent.
    std::vector<double> lum(n);
    IndexOfCell indexOfCell;
    indexOfCell.reserve(n);
    std::int64_t maxColumn = 0, maxRow = 0;
    for (std::size_t k = 0; k < n; ++k) {
        lum[k] = 0.2126 * medians[0][k] + 0.7152 * medians[1][k] + 0.0722 * medians[2][k];
        // If two boxes share a cell the later one is found by lookups, so cells are expected to be
        // unique.
        indexOfCell[cells[k]] = static_cast<int>(k);
        maxColumn = std::max(maxColumn, cells[k].column);
        maxRow = std::max(maxRow, cells[k].row);
    }
    const std::int64_t columns = n == 0 ? 1 : maxColumn + 1;
    const std::int64_t rows = n == 0 ? 1 : maxRow + 1;
    std::vector<std::int64_t> edgeDistance(n);
    for (std::size_t k = 0; k < n; ++k) {
        const auto& c = cells[k];
        // Counts the boxes to the nearest side of the grid: column 1, row 5 in a 10 × 10 grid
        // gives min(1, 8, 5, 4) = 1.
        edgeDistance[k] = std::min({c.column, columns - 1 - c.column, c.row, rows - 1 - c.row});
    }

    // 2. Too few boxes to mask anything.
    if (static_cast<std::int64_t>(n) < minimumBoxes) return {};

    // 3. Reference luminance: the upper median.
    std::vector<double> sorted = lum;
    std::sort(sorted.begin(), sorted.end());
    const double L = sorted[n / 2];

    // The design rows: degree-2 polynomial followed by the boundary terms.
    Rows allRows(n);
    // The rows depend only on position, so they are built once and each pass just selects the free
    // ones. The six polynomial terms must come first, because the coefficients are split at 6
    // below.
    for (std::size_t k = 0; k < n; ++k) {
        allRows[k] = terms(us[k], vs[k], 2);
        const auto edge = GradientSurface::boundaryTerms(us[k], vs[k]);
        allRows[k].insert(allRows[k].end(), edge.begin(), edge.end());
    }

    std::set<int> mask;
    std::vector<double> r(n), e(n);
    // Unmasked structure pulls the surface up and hides its own fainter parts, so each new fit
    // without the boxes found so far can reveal more. The mask only grows, and four passes are the
    // limit.
    for (int pass = 1; pass <= 4; ++pass) {
        // 4.1 Free boxes.
        Rows rowsFree;
        std::vector<double> zFree;
        for (std::size_t k = 0; k < n; ++k) {
            if (mask.count(static_cast<int>(k))) continue;
            rowsFree.push_back(allRows[k]);
            zFree.push_back(lum[k]);
        }
        // Boxes masked in earlier passes are given up too, since the fit could no longer rest on
        // enough sky.
        if (static_cast<std::int64_t>(rowsFree.size()) < minimumBoxes) return StructureMask{{}, true};

        // 4.2 Sky fit of the free boxes.
        const std::vector<double> beta = fitQuantile(rowsFree, zFree, 0.25, 8, 1e-9);
        const std::span<const double> poly(beta.data(), std::min<std::size_t>(6, beta.size()));
        const std::span<const double> edge =
            beta.size() > 6 ? std::span<const double>(beta.data() + 6, beta.size() - 6) : std::span<const double>();

        // 4.3 Residuals of every box.
        for (std::size_t k = 0; k < n; ++k)
            r[k] = lum[k] - GradientSurface::polynomial(poly, 2, us[k], vs[k]) - evalBoundary(edge, us[k], vs[k]);

        // 4.4 Noise scale and threshold.
        const double s = neighborScatter(r, cells, indexOfCell);
        // The floor of 0.05% of the reference luminance stops a very smooth picture from giving a
        // threshold near zero. With L 0.1, noise 0.0002 and scale 1, t is 0.0002: seeds need an
        // excess above 0.0006, a lone strong box 0.0012, and growth a residual above 0.0004.
        const double t = std::max(s, 0.0005 * L) * limitScale;

        // 4.5 Local excess, each box on its own, side by side.
        ParallelRows::forRows(static_cast<std::int64_t>(n), 32, CancellationToken::none, Parallelism::full,
                              [&](std::int64_t begin, std::int64_t end) {
                                  // Each box writes only its own slot of `e` and the shared
                                  // residuals are just read, so no lock is needed.
                                  for (std::int64_t k = begin; k < end; ++k)
                                      e[static_cast<std::size_t>(k)] =
                                          localExcess(static_cast<int>(k), r, cells, indexOfCell);
                              });

        // 4.6 Seeds.
        std::set<int> seeds;
        // Seeds are judged by local excess, so a broad misfit of the surface alone does not start
        // one. Boxes in the two outer rings of the grid are excluded, as their surroundings are
        // one-sided.
        for (std::size_t k = 0; k < n; ++k)
            if (edgeDistance[k] >= 2 && e[k] > 3 * t) seeds.insert(static_cast<int>(k));

        // 4.7 Keep components with a strong box or of at least two boxes.
        std::set<int> grown;
        for (const auto& component : components(seeds, cells, indexOfCell)) {
            bool strong = component.size() >= 2;
            // A single box is as likely noise as structure, so alone it needs twice the seed
            // threshold; two connected seeds confirm each other.
            for (int k : component) strong = strong || e[static_cast<std::size_t>(k)] > 6 * t;
            if (strong) grown.insert(component.begin(), component.end());
        }

        // 4.8 Grow through raised neighbours.
        for (;;) {
            // New boxes are collected first and merged afterwards, since `grown` is what the loop
            // is derived from. Growth uses the residual against the surface, not the local excess,
            // which fades inside wide structure. It ends once no neighbour qualifies, as every
            // round adds at least one box.
            std::set<int> added;
            for (int k : neighbors(grown, cells, indexOfCell))
                if (edgeDistance[static_cast<std::size_t>(k)] >= 2 && r[static_cast<std::size_t>(k)] > 2 * t)
                    added.insert(k);
            if (added.empty()) break;
            grown.insert(added.begin(), added.end());
        }

        // 4.9 Widen once.
        const std::set<int> rim = neighbors(grown, cells, indexOfCell);
        grown.insert(rim.begin(), rim.end());

        // 4.10 Stop when nothing new was found.
        bool anyNew = false;
        // If every box found is already masked, the next fit would use the same free boxes and
        // repeat this result.
        for (int k : grown)
            if (!mask.count(k)) {
                anyNew = true;
                break;
            }
        if (!anyNew) break;
        // The number of free boxes is tested at the start of the next pass; after the fourth pass
        // only the check behind the loop does it.
        mask.insert(grown.begin(), grown.end());
    }

    // 5. Masking must leave enough boxes.
    if (static_cast<std::int64_t>(n - mask.size()) < minimumBoxes) return StructureMask{{}, true};
    return StructureMask{std::move(mask), false};
}

}  // namespace velnor
