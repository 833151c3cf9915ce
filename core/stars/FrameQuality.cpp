/*
 * Turns a detector's star list and a frame's green samples into one quality record, and gives that
 * record its JSON form and hash. The public measuring calls differ only in where the green samples
 * start and how far apart they lie; both end in `measureSamples`, which takes medians over the
 * measured stars and asks `unevennessOf` for the sky's spread. The calls share no state, so they
 * may come in any order. The `fieldMove` value has its own constructor, working from a transform
 * instead of pixels.
 */
#include "core/stars/FrameQuality.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "core/Error.hpp"
#include "core/stars/UpperMedian.hpp"
#include "core/util/JSONNumbers.hpp"

namespace velnor {

namespace {

// Degrees in one radian: multiplying by it gives degrees, dividing gives radians.
constexpr double kDegrees = 180 / std::numbers::pi;

// Folds one more value into `seed`. The shifted seed enters the sum, so the order of calls
// matters: the same numbers in swapped fields generally hash differently.
template <class T>
void hashCombine(std::size_t& seed, const T& value) {
    seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// A value of the wrong type still throws; just a missing or null key clears `out`. The library
// dumps a non-finite number as null, so such a number reads back as absent here.
template <class T>
void readOptional(const nlohmann::json& j, const char* key, std::optional<T>& out) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null())
        out.reset();
    else
        out = it->template get<T>();
}

}  // namespace

std::optional<FrameQuality::Trail> FrameQuality::Trail::typical(std::span<const Star> stars) {
    if (stars.empty()) return std::nullopt;
    std::vector<double> lengths;
    lengths.reserve(stars.size());
    double s = 0, c = 0;
    for (const Star& star : stars) {
        lengths.push_back(star.trailLength);
        // A star without a finite angle still counts towards the median length; adding its angle
        // would turn both sums, and so the mean, into NaN.
        if (!std::isfinite(star.trailAngle)) continue;
        // Doubling makes directions 180 degrees apart coincide. Trails at 80 and -80 degrees
        // become 160 and -160, whose mean direction is 180, halved to 90; a plain average would
        // give 0, at right angles to both.
        const double twice = 2 * star.trailAngle / kDegrees;
        s += std::sin(twice);
        c += std::cos(twice);
    }
    Trail trail;
    trail.length = upperMedian(lengths).value_or(0);
    // With no finite angle both sums stay 0 and atan2(0, 0) yields an angle of 0.
    trail.angle = std::atan2(s, c) * 0.5 * kDegrees;
    return trail;
}

FrameQuality::FieldMove::FieldMove(const SimilarityTransform& transform, std::int64_t width, std::int64_t height) {
    const double cx = static_cast<double>(width) / 2;
    const double cy = static_cast<double>(height) / 2;
    const PixelPoint moved = transform.apply({cx, cy});
    dx = moved.x - cx;
    dy = moved.y - cy;
    // A common scale in a and b cancels in the quotient, leaving the pure turn: a = 1, b = 0.001
    // gives about 3.44 arcminutes.
    turnArcmin = std::atan2(transform.b, transform.a) * kDegrees * 60;
}

FrameQuality FrameQuality::measure(std::span<const Star> stars, double background, std::int64_t detected,
                                   const ImageBuffer& frame) {
    // Pixels are interleaved red, green, blue, so green starts at offset 1 and recurs every 3
    // floats.
    return measureSamples(stars, background, detected, frame.pixels.data() + 1, 3, frame.width, frame.height);
}

FrameQuality FrameQuality::measurePlane(std::span<const Star> stars, double background, std::int64_t detected,
                                        std::span<const float> plane, std::int64_t width, std::int64_t height) {
    // A size of 0 or less passes whatever the plane holds, because `unevennessOf` returns 0 for it
    // before reading a sample.
    if (width > 0 && height > 0 && static_cast<std::int64_t>(plane.size()) != width * height)
        throw PreconditionError("A plane to measure does not have its frame's size.");
    return measureSamples(stars, background, detected, plane.data(), 1, width, height);
}

// Stars with a `fwhm` of 0 or NaN drop out of the medians and the trail, yet `starCount` stays the
// detector's own count. Unevenness is set even for a tiny frame, as 0.
FrameQuality FrameQuality::measureSamples(std::span<const Star> stars, double background, std::int64_t detected,
                                          const float* green, std::int64_t stride, std::int64_t width,
                                          std::int64_t height) {
    std::vector<Star> measured;
    measured.reserve(stars.size());
    for (const Star& star : stars)
        if (star.fwhm > 0) measured.push_back(star);
    std::vector<double> fwhms, eccentricities;
    fwhms.reserve(measured.size());
    eccentricities.reserve(measured.size());
    for (const Star& star : measured) {
        fwhms.push_back(star.fwhm);
        eccentricities.push_back(star.eccentricity);
    }
    FrameQuality q;
    q.starCount = detected;
    q.fwhm = upperMedian(fwhms).value_or(0);
    q.eccentricity = upperMedian(eccentricities).value_or(0);
    q.background = background;
    q.unevenness = unevennessOf(green, stride, width, height);
    q.trail = Trail::typical(measured);
    return q;
}

double FrameQuality::unevennessOf(const ImageBuffer& frame) {
    return unevennessOf(frame.pixels.data() + 1, 3, frame.width, frame.height);
}

double FrameQuality::unevennessOf(const float* green, std::int64_t stride, std::int64_t width, std::int64_t height) {
    if (width < 3 || height < 3) return 0;
    // Integer division leaves up to two columns at the right and two rows at the bottom outside
    // the grid.
    const std::int64_t cellW = width / 3, cellH = height / 3;
    // Aims at roughly 4000 samples a cell. For 3000 x 2000 pixels a cell is 1000 x 666, the root
    // is 12.9 and the step 12, giving 84 x 56 = 4704 samples.
    std::int64_t step = static_cast<std::int64_t>(std::sqrt(static_cast<double>(cellW * cellH) / 4000));
    // Small cells would get a step of 0, with which the sampling loops would never advance.
    if (step < 2) step = 1;
    std::vector<double> levels, samples;
    samples.reserve(static_cast<std::size_t>(((cellW + step - 1) / step) * ((cellH + step - 1) / step)));
    for (std::int64_t i = 0; i < 3; ++i) {
        for (std::int64_t j = 0; j < 3; ++j) {
            samples.clear();
            for (std::int64_t y = cellH * i; y < cellH * (i + 1); y += step)
                for (std::int64_t x = cellW * j; x < cellW * (j + 1); x += step)
                    samples.push_back(static_cast<double>(green[(x + y * width) * stride]));
            // A cell that yields no median is skipped, so fewer than nine levels may remain.
            if (const auto level = upperMedian(samples)) levels.push_back(*level);
        }
    }
    if (levels.empty()) return 0;
    const auto [lowest, highest] = std::minmax_element(levels.begin(), levels.end());
    const double spread = *highest - *lowest;
    const double m = *upperMedian(levels);
    // Cell levels from 90 to 120 around a median of 100 give 0.3. The test also keeps a zero or
    // negative sky from dividing.
    return m > 0 ? spread / m : 0;
}

void to_json(nlohmann::json& j, const FrameQuality::Trail& t) {
    j = nlohmann::json{{"length", t.length}, {"angle", t.angle}};
}

void from_json(const nlohmann::json& j, FrameQuality::Trail& t) {
    t.length = j.at("length").get<double>();
    t.angle = j.at("angle").get<double>();
}

void to_json(nlohmann::json& j, const FrameQuality::FieldMove& m) {
    j = nlohmann::json{{"dx", m.dx}, {"dy", m.dy}, {"turnArcmin", m.turnArcmin}};
}

void from_json(const nlohmann::json& j, FrameQuality::FieldMove& m) {
    m.dx = j.at("dx").get<double>();
    m.dy = j.at("dy").get<double>();
    m.turnArcmin = j.at("turnArcmin").get<double>();
}

void to_json(nlohmann::json& j, const FrameQuality& q) {
    j = nlohmann::json{{"starCount", q.starCount},
                       {"fwhm", q.fwhm},
                       {"eccentricity", q.eccentricity},
                       {"background", q.background}};
    if (q.light) j["light"] = *q.light;
    if (q.unevenness) j["unevenness"] = *q.unevenness;
    if (q.trail) j["trail"] = *q.trail;
    if (q.fieldMove) j["fieldMove"] = *q.fieldMove;
}

void from_json(const nlohmann::json& j, FrameQuality& q) {
    // Fields are read into a local record and assigned at the end, so a throw on the way leaves
    // `q` as it was.
    FrameQuality r;
    // A fraction or a number beyond the 64-bit range is refused, never converted.
    const nlohmann::json& count = j.at("starCount");
    const auto starCount = JSONNumbers::integer(count);
    // Uses the library's own type error, as a wrongly typed `fwhm` would raise, so callers can
    // handle both alike.
    if (!starCount) throw nlohmann::json::type_error::create(302, "\"starCount\" must be a whole number", &count);
    r.starCount = *starCount;
    r.fwhm = j.at("fwhm").get<double>();
    r.eccentricity = j.at("eccentricity").get<double>();
    r.background = j.at("background").get<double>();
    readOptional(j, "light", r.light);
    readOptional(j, "unevenness", r.unevenness);
    readOptional(j, "trail", r.trail);
    readOptional(j, "fieldMove", r.fieldMove);
    q = r;
}

}  // namespace velnor

std::size_t std::hash<velnor::FrameQuality::Trail>::operator()(const velnor::FrameQuality::Trail& t) const noexcept {
    std::size_t seed = 0;
    velnor::hashCombine(seed, t.length);
    velnor::hashCombine(seed, t.angle);
    return seed;
}

std::size_t std::hash<velnor::FrameQuality::FieldMove>::operator()(
    const velnor::FrameQuality::FieldMove& m) const noexcept {
    std::size_t seed = 0;
    velnor::hashCombine(seed, m.dx);
    velnor::hashCombine(seed, m.dy);
    velnor::hashCombine(seed, m.turnArcmin);
    return seed;
}

// Covers the same eight fields that equality compares, so equal records hash alike; keep the two
// in step when adding a field. The optional trail and move hash through the two specialisations
// above.
std::size_t std::hash<velnor::FrameQuality>::operator()(const velnor::FrameQuality& q) const noexcept {
    std::size_t seed = 0;
    velnor::hashCombine(seed, q.starCount);
    velnor::hashCombine(seed, q.fwhm);
    velnor::hashCombine(seed, q.eccentricity);
    velnor::hashCombine(seed, q.background);
    velnor::hashCombine(seed, q.light);
    velnor::hashCombine(seed, q.unevenness);
    velnor::hashCombine(seed, q.trail);
    velnor::hashCombine(seed, q.fieldMove);
    return seed;
}
