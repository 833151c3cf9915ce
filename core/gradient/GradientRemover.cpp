/*
 * Takes a smooth sky background off a picture. The other remove overloads lead to the one that
 * takes a luminance: it spreads the grid's boxes into parallel arrays indexed by box, applies the
 * hand-placed samples, drops boxes on structure, fits a surface to the rest and accepts the result
 * only if deepestPush stays within pushLimit. Too few boxes or too deep a push returns the input
 * picture with a report instead of an error. removePerChannel builds its surface in layers, each
 * fitted to what the earlier ones leave: polynomial, colour cast, boundary.
 */
#include "core/gradient/GradientRemover.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/gradient/GradientSurface.hpp"

namespace velnor {

// Defined out here because SampleReport is still an incomplete type inside its own declaration.
const GradientRemover::SampleReport GradientRemover::SampleReport::empty{};

namespace {

// Twice the number of polynomial terms, never fewer than 12.
int minimumSkyBoxes(int degree) { return std::max(12, (degree + 1) * (degree + 2)); }

}  // namespace

GradientRemover::GradientRemover(int boxSize, double clipSigma, int iterations, int degree, ColorFreedom colorFreedom)
    : boxSize(boxSize),
      clipSigma(clipSigma),
      iterations(iterations),
      degree(degree < 2 ? 1 : std::min(degree, 6)),
      colorFreedom(colorFreedom) {}

std::string_view GradientRemover::toString(SampleStatus status) {
    switch (status) {
        case SampleStatus::sky: return "sky";
        case SampleStatus::object: return "object";
        case SampleStatus::forcedSky: return "forcedSky";
        case SampleStatus::forcedObject: return "forcedObject";
    }
    return "sky";
}

// Compares against toString, so the spellings are kept in one place. A new status must be added to
// this list as well as to the switch.
std::optional<GradientRemover::SampleStatus> GradientRemover::sampleStatusFromString(std::string_view text) {
    for (auto status : {SampleStatus::sky, SampleStatus::object, SampleStatus::forcedSky, SampleStatus::forcedObject})
        if (text == toString(status)) return status;
    return std::nullopt;
}

// Starts at the median and moves to the middle of the values within one sigma until the window
// stops changing it or six passes are done. For 10, 11, 12, 13, 14, 40, 50, 60, 70 it starts at
// 14; the lower half's median is 12, so sigma is 2.97, the window holds 12, 13 and 14, and the
// level becomes 13, where it stays. The input must be sorted, since the searches are binary.
double GradientRemover::skyLevel(std::span<const float> s) {
    if (s.empty()) throw PreconditionError("The sky level of an empty list is undefined.");
    const std::size_t n = s.size();
    float m = s[n / 2];
    for (int pass = 0; pass < 6; ++pass) {
        const std::size_t k = static_cast<std::size_t>(std::upper_bound(s.begin(), s.end(), m) - s.begin());
        const float sigma = (m - s[k / 2]) * 1.4826f;
        // Zero when at least half of the values at or below m equal it; the negated test also
        // stops on NaN.
        if (!(sigma > 0)) break;
        const float low = m - sigma;
        const float high = m + sigma;
        const std::size_t lo = static_cast<std::size_t>(std::lower_bound(s.begin(), s.end(), low) - s.begin());
        const std::size_t hi = static_cast<std::size_t>(std::upper_bound(s.begin(), s.end(), high) - s.begin());
        if (lo >= hi) break;
        m = s[(lo + hi) / 2];
    }
    return static_cast<double>(m);
}

SkyBoxGrid GradientRemover::skyBoxes(const ImageBuffer& image, const CancellationToken& cancellation) const {
    return skyBoxes(image, image.luminance(), cancellation);
}

SkyBoxGrid GradientRemover::skyBoxes(const ImageBuffer& image, std::span<const float> luminance,
                                     const CancellationToken& cancellation) const {
    // The box is clamped to the picture just as in remove, so a grid measured here can be passed
    // there and its cells still match.
    return SkyBoxGrid(image, luminance, std::min<std::int64_t>(boxSize, image.width),
                      std::min<std::int64_t>(boxSize, image.height), cancellation, Parallelism::full);
}

GradientRemover::Removal GradientRemover::remove(const ImageBuffer& image, const std::vector<SkySample>& samples,
                                                 Origin origin, const std::optional<SkyBoxGrid>& boxes,
                                                 const Log& log, const CancellationToken& cancellation) const {
    return remove(image, image.luminance(), samples, origin, boxes, log, cancellation);
}

GradientRemover::Removal GradientRemover::remove(const ImageBuffer& image, std::span<const float> lum,
                                                 const std::vector<SkySample>& samples, Origin origin,
                                                 const std::optional<SkyBoxGrid>& boxes, const Log& log,
                                                 const CancellationToken& cancellation) const {
    const std::int64_t W = image.width;
    const std::int64_t H = image.height;
    if (W <= 0 || H <= 0) throw PreconditionError("Gradient removal needs a non-empty picture.");
    if (boxSize <= 0) throw PreconditionError("Sky boxes must have a positive size.");
    if (static_cast<std::int64_t>(lum.size()) != W * H)
        throw PreconditionError("Gradient removal needs one luminance value per pixel.");
    auto say = [&](const std::string& line) {
        if (log) log(line);
    };

    // Preparation.
    const std::int64_t bw = std::min<std::int64_t>(boxSize, W);
    // Sample lookup and report rectangles both divide the picture by bw and bh, so a grid passed
    // in must have been measured with these same sizes.
    const std::int64_t bh = std::min<std::int64_t>(boxSize, H);
    const SkyBoxGrid grid = boxes ? *boxes : SkyBoxGrid(image, lum, bw, bh, cancellation, Parallelism::full);

    const std::size_t n = grid.boxes.size();
    std::vector<GridCell> cells(n);
    std::vector<double> us(n), vs(n);
    Channels medians(3, std::vector<double>(n));
    IndexOfCell indexOfCell;
    indexOfCell.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        const auto& box = grid.boxes[k];
        cells[k] = box.cell;
        us[k] = box.u;
        vs[k] = box.v;
        for (std::size_t c = 0; c < 3; ++c) medians[c][k] = box.levels[c];
        indexOfCell[box.cell] = static_cast<int>(k);
    }

    // Forced boxes: a later sample in the same box overrides an earlier one.
    std::set<int> forcedSky, forcedObject;
    for (const auto& sample : samples) {
        const std::int64_t dx = sample.x - origin.x;
        const std::int64_t dy = sample.y - origin.y;
        // The sign is tested before dividing because integer division rounds towards zero: dx = -5
        // would otherwise land in column 0.
        if (dx < 0 || dx >= W || dy < 0 || dy >= H) continue;
        auto it = indexOfCell.find(GridCell{dx / bw, dy / bh});
        // A cell without a box in the grid has no levels to fit, so a sample there has no effect.
        if (it == indexOfCell.end()) continue;
        if (sample.kind == SkySample::Kind::sky) {
            // Inserting into one set and erasing from the other keeps the two disjoint, which
            // makes the later order of applying them irrelevant.
            forcedSky.insert(it->second);
            forcedObject.erase(it->second);
        } else {
            forcedObject.insert(it->second);
            forcedSky.erase(it->second);
        }
    }

    const int d = degree;
    // Degree 2 needs 12 boxes, degree 3 needs 20; degree 1 would give 6 and is raised to 12.
    const int minimum = minimumSkyBoxes(d);

    auto buildReport = [&](const std::set<int>& structure) {
        SampleReport report;
        report.boxes.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            const GridCell cell = cells[k];
            SampleBox box;
            // Boxes at the right and bottom edges are cut to the picture: with W = 1000 and bw =
            // 96, column 10 starts at 960 and is 40 wide.
            box.rect = CropRect{origin.x + cell.column * bw, origin.y + cell.row * bh,
                                std::min(W - cell.column * bw, bw), std::min(H - cell.row * bh, bh)};
            const int index = static_cast<int>(k);
            box.automaticStatus = structure.count(index) ? SampleStatus::object : SampleStatus::sky;
            box.status = forcedSky.count(index)      ? SampleStatus::forcedSky
                         : forcedObject.count(index) ? SampleStatus::forcedObject
                                                     : box.automaticStatus;
            report.boxes.push_back(box);
        }
        report.picker = ObjectBoxPicker{cells, us, vs, medians, minimum};
        return report;
    };

    // Checked before the structure search, so this report shows no automatic objects, though
    // forced boxes still appear in it.
    if (static_cast<std::int64_t>(n) < minimum) {
        say(fmt::format("Gradient removal skipped: only {} usable sky boxes (need {} for degree {})", n, minimum, d));
        return Removal{image, buildReport({})};
    }

    // Objects.
    const StructureMask structure = structureBoxes(cells, us, vs, medians, minimum, 1.0);
    std::set<int> objects;
    if (masksStructure) {
        objects = structure.boxes;
        if (structure.coversFrame) say("Sky structure covers the frame: the fit uses every box");
    }
    // Samples are applied after the search so that the user's choice wins over the automatic one.
    for (int k : forcedSky) objects.erase(k);
    objects.insert(forcedObject.begin(), forcedObject.end());

    // Must come before the arrays are compacted below: buildReport reads us, vs and medians by
    // reference and pairs them with cells by index, which holds only while they cover the whole
    // grid.
    SampleReport report = buildReport(structure.boxes);

    // Sky boxes.
    if (!objects.empty()) {
        std::vector<std::size_t> sky;
        for (std::size_t k = 0; k < n; ++k)
            if (!objects.count(static_cast<int>(k))) sky.push_back(k);
        // Counted again because masking and samples may have removed boxes; with no objects the
        // first check on n already suffices.
        if (static_cast<std::int64_t>(sky.size()) < minimum) {
            say(fmt::format("Gradient removal skipped: only {} sky boxes beside {} on objects (need {} for degree {})",
                            sky.size(), objects.size(), minimum, d));
            return Removal{image, std::move(report)};
        }
        std::string suffix;
        if (!forcedSky.empty() || !forcedObject.empty())
            suffix = fmt::format(", {} forced in and {} forced out by hand", forcedSky.size(), forcedObject.size());
        say(fmt::format("Gradient fit leaves {} boxes on objects out (islands of bright boxes inside the frame{})",
                        objects.size(), suffix));
        // From here on index k counts sky boxes only and no longer matches cells, indexOfCell or
        // the forced sets.
        std::vector<double> skyUs, skyVs;
        Channels skyMedians(3);
        for (std::size_t k : sky) {
            skyUs.push_back(us[k]);
            skyVs.push_back(vs[k]);
            for (std::size_t c = 0; c < 3; ++c) skyMedians[c].push_back(medians[c][k]);
        }
        us = std::move(skyUs);
        vs = std::move(skyVs);
        medians = std::move(skyMedians);
    }

    // Fit and subtraction; the corrected picture is checked before it is taken.
    ImageBuffer corrected = [&] {
        // The thin plate is tested first, so colorFreedom matters only for polynomial surfaces.
        if (surface.kind == Surface::Kind::thinPlate)
            return removeThinPlate(image, lum, us, vs, medians, surface.smoothing, log, cancellation);
        if (colorFreedom.kind == ColorFreedom::Kind::sharedShape)
            return removeSharedShape(image, lum, us, vs, medians, colorFreedom.plane, log, cancellation);
        return removePerChannel(image, lum, us, vs, medians, log, cancellation);
    }();
    // Blocks are much finer than the sky boxes, 12 pixels for the default 96, so that a small dark
    // hole is not averaged away.
    const std::int64_t block = std::max<std::int64_t>(8, boxSize / 8);
    const double push = deepestPush(lum, corrected.luminance(), W, H, block, cancellation);
    if (push > pushLimit) {
        say(fmt::format("Gradient fit not applied: it would push a region {:.0f} sigma below the sky", push));
        // The report tells the caller that the picture came back unchanged because of the push,
        // and by how much it exceeded what is allowed.
        report.refusedPush = push;
        return Removal{image, std::move(report)};
    }
    return Removal{std::move(corrected), std::move(report)};
}

ImageBuffer GradientRemover::removePerChannel(const ImageBuffer& image, std::span<const float> lum,
                                              std::span<const double> us, std::span<const double> vs,
                                              const Channels& medians, const Log& log,
                                              const CancellationToken& cancellation) const {
    auto say = [&](const std::string& line) {
        if (log) log(line);
    };
    const std::size_t m = us.size();
    const int d = degree;

    cancellation.checkCancellation();
    // The default of 4 iterations therefore runs as 8 here.
    const int it = std::max(8, iterations);

    Rows rows(m);
    for (std::size_t k = 0; k < m; ++k) rows[k] = terms(us[k], vs[k], d);
    Channels model(3);
    // The 0.25 quantile puts the surface near the lower quarter of the box levels, so boxes still
    // brightened by faint light pull it up less than they would a mean. All three channels share
    // the same design rows.
    for (std::size_t c = 0; c < 3; ++c) model[c] = fitQuantile(rows, medians[c], 0.25, it, 0.0);

    std::vector<double> pedestal(3, 0.0);
    double maxSpan = 0.0;
    for (std::size_t c = 0; c < 3; ++c) {
        std::vector<double> values(m);
        for (std::size_t k = 0; k < m; ++k) values[k] = evalPoly(model[c], us[k], vs[k]);
        std::sort(values.begin(), values.end());
        // The pedestal is the median of the fitted surface over the boxes, not of the measured
        // levels, so it is the level the surface itself is taken down to.
        pedestal[c] = values[m / 2];
        // A channel with a zero or negative pedestal has no meaningful relative span and is left
        // out.
        if (pedestal[c] > 0) maxSpan = std::max(maxSpan, (values.back() - values.front()) / pedestal[c]);
    }
    say(fmt::format("Gradient removed ({} sky boxes, pedestal {:.4f}/{:.4f}/{:.4f})", m, pedestal[0], pedestal[1],
                    pedestal[2]));
    // Only a message: the surface is still subtracted. A span of 0.00004 on a pedestal of 0.01 is
    // 0.4 %, under the 0.5 % limit.
    if (maxSpan < flatSkyFraction)
        say(fmt::format("Sky surface spans {:.2f} % of the sky: nearly flat, little to remove", maxSpan * 100.0));

    if (levelsColorCast) {
        // The cast may bend more than the main surface, two degrees higher up to 6, as it is
        // fitted only to the colour part of the remainder.
        const ColorCast cast =
            fitColorCast(us, vs, medians, model, pedestal, std::min(d + 2, 6), 0.25, it);
        for (std::size_t c = 0; c < 3; ++c) {
            if (cast.models[c].empty()) continue;
            // The coefficients are added index by index, which relies on the lower degree's terms
            // coming first in the basis. Degree 2 has 6 and its cast of degree 4 has 15, so 9
            // zeros are appended; evalPoly then reads the new degree from the length.
            if (model[c].size() < cast.models[c].size()) model[c].resize(cast.models[c].size(), 0.0);
            for (std::size_t i = 0; i < cast.models[c].size(); ++i) model[c][i] += cast.models[c][i];
            // Raising the pedestal by the cast's mean makes up for the mean the enlarged model now
            // takes off, so levelling the colour does not shift the channel's average sky.
            pedestal[c] += cast.means[c];
        }
        say(fmt::format("Background color cast leveled (span {:.5f}/{:.5f}/{:.5f})", cast.spans[0], cast.spans[1],
                        cast.spans[2]));
    }

    cancellation.checkCancellation();

    // Without the correction these lists stay empty, which evalBoundary treats as 0.
    Channels boundary(3);
    if (correctsBoundary) {
        Rows edgeRows(m);
        for (std::size_t k = 0; k < m; ++k) edgeRows[k] = boundaryTerms(us[k], vs[k]);
        std::array<double, 3> spans{};
        for (std::size_t c = 0; c < 3; ++c) {
            std::vector<double> z(m);
            // The model already includes the cast here, so the edge terms see only what both
            // leave; fitting them earlier would count the cast twice.
            for (std::size_t k = 0; k < m; ++k) z[k] = medians[c][k] - evalPoly(model[c], us[k], vs[k]);
            // The small ridge steadies the solve when few boxes constrain some of the edge terms.
            boundary[c] = fitQuantile(edgeRows, z, 0.25, it, 1e-9);
            double lo = 0.0, hi = 0.0;
            for (std::size_t k = 0; k < m; ++k) {
                const double value = evalBoundary(boundary[c], us[k], vs[k]);
                // The first box sets both limits; starting from 0 would widen the span when all
                // values share a sign.
                if (k == 0 || value < lo) lo = value;
                if (k == 0 || value > hi) hi = value;
            }
            spans[c] = hi - lo;
        }
        say(fmt::format("Boundary corrected (corner/edge span {:.5f}/{:.5f}/{:.5f})", spans[0], spans[1], spans[2]));
    }

    // The boundary correction is held at its value on the outermost sky boxes
    // beyond them: a corner term fitted on one box could otherwise run away.
    GradientSurface fitted{std::move(model), std::move(boundary), std::move(pedestal)};
    return fitted.subtracted(image, lum, cancellation, GradientSurface::Extent::of(us, vs));
}

ImageBuffer GradientRemover::remove(const ImageBuffer& image, const Log& log,
                                    const CancellationToken& cancellation) const {
    // The report is dropped, so a caller of this form learns of a skipped or refused fit only
    // through the log.
    return remove(image, {}, Origin{}, std::nullopt, log, cancellation).image;
}

ImageBuffer GradientRemover::remove(const ImageBuffer& image, const Log& log) const {
    return remove(image, log, CancellationToken::none);
}

}  // namespace velnor
