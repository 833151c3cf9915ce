/*
 * Turns a linear picture into a finished display file in one call. The chosen family measures
 * statistics, solves where it needs to and renders into `pixels`; star corrections and chroma
 * smoothing then edit that buffer in place before it is written. The linear image itself stays
 * untouched, which lets star detection read it after the stretch.
 */
#include "core/stretch/StretchedPreviewWriter.hpp"

#include <algorithm>
#include <vector>

#include "core/image/TIFFWriter.hpp"
#include "core/stars/StarDetector.hpp"
#include "core/stretch/ContrastStretch.hpp"
#include "core/stretch/Cosmetics.hpp"
#include "core/stretch/FlatStretch.hpp"
#include "core/stretch/GHS.hpp"

namespace velnor {

namespace fs = std::filesystem;

void StretchedPreviewWriter::writeStretchedPreview(const ImageBuffer& image, const fs::path& url, double shadowSigma,
                                                   double highPercentile, double skyTarget, StretchMode mode,
                                                   double colorGrip, double blackPoint, const LuminanceWeights& weights,
                                                   bool defringe, bool dehalo, std::int64_t smoothColorRadius) const {
    // Checked first, so a size the writer rejects costs no statistics or render.
    TIFFWriter::checkSize(image.width, image.height, image.pixels.size());
    const std::vector<double> neutralTrim{1, 1, 1};
    const StretchEvaluation evaluation = StretchEvaluation::export_;
    std::vector<float> pixels;
    switch (mode) {
        case StretchMode::contrast: {
            const auto stats = Stretch::collectContrastStats(image, shadowSigma, highPercentile, neutralTrim);
            pixels = stats ? Stretch::applyContrast(image, *stats, skyTarget, 1, evaluation, true)
                           : std::vector<float>(image.pixels.begin(), image.pixels.end());
            break;
        }
        case StretchMode::flat: {
            const auto stats = Stretch::collectFlatStats(image, nullptr, neutralTrim);
            if (stats) {
                Stretch::FlatSolution solution = Stretch::solveFlat(*stats, skyTarget, colorGrip, blackPoint, weights);
                // Set after solving, so whatever contrast the solution carries, the render skips
                // the output contrast step.
                solution.contrast = 1;
                pixels = Stretch::applyFlat(image, solution, evaluation, true);
            } else {
                pixels.assign(image.pixels.begin(), image.pixels.end());
            }
            break;
        }
        case StretchMode::ghs: {
            const auto stats = Stretch::collectGHSStats(image, nullptr, weights, neutralTrim);
            if (stats) {
                // The luminance weights enter through the statistics here, whereas the flat family
                // takes them when solving.
                Stretch::GHSSolution solution = Stretch::solveGHS(*stats, skyTarget, colorGrip, 0, 0);
                solution.contrast = 1;
                pixels = Stretch::applyGHS(image, solution, evaluation, true);
            } else {
                pixels.assign(image.pixels.begin(), image.pixels.end());
            }
            break;
        }
    }

    const int width = static_cast<int>(image.width);
    const int height = static_cast<int>(image.height);
    if (defringe || dehalo) {
        // Detection runs once, only when a correction needs it, and both corrections share the
        // list.
        const auto stars = StarDetector(4.0, 1500, 2, 1'000'000, false).detect(image);
        if (defringe) Cosmetics::defringe(pixels, width, height, stars, 24, 1.5f);
        if (dehalo) Cosmetics::dehalo(pixels, width, height, stars, 32, 0.7f);
    }
    // The radius is capped at the longer side before it is narrowed to int: 10,000,000,000 on a
    // 6000 x 4000 picture becomes 6000, where a bare cast could not hold the value.
    if (smoothColorRadius >= 1)
        Cosmetics::smoothChroma(pixels, width, height,
                                static_cast<int>(std::min<std::int64_t>(smoothColorRadius, std::max(width, height))));
    TIFFWriter().writeStretched(pixels, image.width, image.height, url, PictureType::tiff);
}

}  // namespace velnor
