/*
 * Simulates a night of astrophotography, from star field to FITS files, together with the exact
 * truth behind it. The constructor checks the parameters and draws everything that stays fixed:
 * pointings, defects, stars, sky gradient, sensor maps and nebula. Frames are then computed on
 * demand from that state by const methods, so they can be asked for singly and in whatever order.
 * Randomness comes from hashes of the seed, a named stream and an index, which makes a frame
 * repeatable whatever was rendered before it. write() puts the frames into folders per kind and
 * ends with truth.json.
 */
#include "tests/support/SampleNight.hpp"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <set>

#include <nlohmann/json.hpp>

#include "core/Error.hpp"
#include "core/util/AtomicFile.hpp"
#include "core/util/NumberFormat.hpp"

namespace velnor::test {

namespace {

constexpr double pi = std::numbers::pi;

// ---------------------------------------------------------------------------
// Deterministic randomness. Per-pixel values come from a hash of (stream,
// index), so a pixel's noise never depends on how rows are split over cores.

inline std::uint64_t mix(std::uint64_t z) {
    // Adding a constant, xoring with a right shift and multiplying by an odd number can each be
    // undone in 64 bits, so two different inputs give two different outputs.
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The inner mix keeps the arguments from being interchangeable: hashOf(1, 2) and hashOf(2, 1) are
// unrelated. For a fixed a, different values of b cannot collide.
inline std::uint64_t hashOf(std::uint64_t a, std::uint64_t b) { return mix(a ^ mix(b + 0x632be59bd9b4e019ULL)); }

/// A value strictly between 0 and 1.
inline double unitOf(std::uint64_t h) { return (static_cast<double>(h >> 11) + 0.5) * 0x1.0p-53; }

/// A sequential generator for laying out the night.
class Sequence {
public:
    // The seed is mixed first, so that neighbouring seeds start far apart.
    explicit Sequence(std::uint64_t seed) : state_(mix(seed)) {}
    std::uint64_t next() {
        // The step is odd, so the state passes through all 64-bit values before it repeats.
        state_ += 0x9e3779b97f4a7c15ULL;
        return mix(state_);
    }
    double uniform() { return unitOf(next()); }
    double uniform(double low, double high) { return low + (high - low) * uniform(); }
    // Box-Muller transform that keeps the cosine half, so one call uses up two uniform draws.
    // unitOf stays above zero, which keeps the logarithm finite.
    double gaussian() {
        const double r = std::sqrt(-2.0 * std::log(uniform()));
        return r * std::cos(2.0 * pi * uniform());
    }

private:
    std::uint64_t state_;
};

/// Independent streams of randomness, so that one part of the night never
/// shifts another (a defect on one light changes nothing else).
enum class Stream : std::uint64_t {
    // The numbers are hashed into key(), so inserting or reordering a stream would redraw each one
    // after it and change the night that a given seed produces. Add new streams at the end.
    lights = 1,
    stars,
    sky,
    vignetting,
    hotPixels,
    pixelResponse,
    darkRate,
    nebula,
    cloud,
    defect,
    lightNoise,
    calibrationNoise,
    temperature,
};

// Two rounds of hashing: the first gives a stream its own seed, the second picks one item in it,
// such as a frame. The result seeds a Sequence or serves as the stream of pixelNoise().
inline std::uint64_t key(std::uint64_t seed, Stream stream, std::uint64_t index = 0) {
    return hashOf(hashOf(seed, static_cast<std::uint64_t>(stream)), index);
}

// Random values for one pixel sample: z1 and z2 are standard normal, u is uniform.
// electronsWithNoise() takes photon noise from z1 or u, depending on the mean, and read noise from
// z2.
struct PixelNoise {
    double z1, z2, u;
};

// Each index owns the two hash inputs 2 * index and 2 * index + 1, so neighbouring pixels share
// nothing. Both halves of the Box-Muller pair are used here, and u is hashed from the same two
// values to save a third lookup.
inline PixelNoise pixelNoise(std::uint64_t stream, std::uint64_t index) {
    const std::uint64_t h1 = hashOf(stream, 2 * index);
    const std::uint64_t h2 = hashOf(stream, 2 * index + 1);
    const double r = std::sqrt(-2.0 * std::log(unitOf(h1)));
    const double angle = 2.0 * pi * unitOf(h2);
    return {r * std::cos(angle), r * std::sin(angle), unitOf(mix(h1 ^ (h2 << 1)))};
}

/// Electrons collected for a mean of `lambda` (photon noise: Poisson for small
/// means, its Gaussian limit above 30) plus Gaussian read noise.
inline double electronsWithNoise(double lambda, double readNoise, const PixelNoise& noise) {
    // A mean of zero or less collects no photons and leaves read noise alone, so the result may be
    // negative.
    double electrons = 0;
    if (lambda >= 30.0) {
        electrons = lambda + std::sqrt(lambda) * noise.z1;
    } else if (lambda > 0.0) {
        // Inverts the Poisson distribution by adding up probabilities until they reach u. For a
        // mean of 2 and u = 0.5 the sums are 0.135, 0.406 and 0.677, so k stops at 2. The limit of
        // 200 ends the loop when rounding leaves the sum just short of a u close to 1.
        double p = std::exp(-lambda);
        double cdf = p;
        int k = 0;
        while (noise.u > cdf && k < 200) {
            ++k;
            p *= lambda / k;
            cdf += p;
        }
        electrons = k;
    }
    return electrons + readNoise * noise.z2;
}

inline std::uint16_t toADU(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 65535.0) return 65535;
    return static_cast<std::uint16_t>(value + 0.5);
}

// The edges may be given in falling order, which turns the ramp around: smoothstep(1.0, 0.35, d)
// is 0 at d = 1, 0.5 at d = 0.675 and 1 from d = 0.35 down. They must differ, as their difference
// is the divisor.
inline double smoothstep(double edge0, double edge1, double x) {
    const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// Blends the random values of the four surrounding whole-number lattice points. The smoothstep
// weights are flat at both ends, so no creases show along cell borders.
double valueNoise(std::uint64_t seed, double x, double y) {
    // floor and not a plain cast, because coordinates can be negative: -0.3 belongs to cell -1
    // with a fraction of 0.7, while a cast would put it in cell 0.
    const double fx = std::floor(x), fy = std::floor(y);
    const auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy);
    auto lattice = [seed](std::int64_t i, std::int64_t j) {
        // Packs i into the high and j into the low 32 bits. Without the mask a negative j would
        // extend its sign into the half that holds i.
        return unitOf(hashOf(seed, (static_cast<std::uint64_t>(i) << 32) ^ (static_cast<std::uint64_t>(j) & 0xffffffffULL)));
    };
    const double tx = smoothstep(0.0, 1.0, x - fx), ty = smoothstep(0.0, 1.0, y - fy);
    const double top = lattice(ix, iy) + (lattice(ix + 1, iy) - lattice(ix, iy)) * tx;
    const double bottom = lattice(ix, iy + 1) + (lattice(ix + 1, iy + 1) - lattice(ix, iy + 1)) * tx;
    return top + (bottom - top) * ty;
}

/// Fractal value noise in 0..1.
double fbm(std::uint64_t seed, double x, double y, int octaves) {
    double sum = 0, amplitude = 1, total = 0, frequency = 1;
    for (int o = 0; o < octaves; ++o) {
        // Each octave gets its own seed, half the weight and about twice the detail of the one
        // before. The factor 2.03 is not whole, so the lattice lines of one octave do not keep
        // falling on those of the next.
        sum += amplitude * valueNoise(seed + static_cast<std::uint64_t>(o) * 7919, x * frequency, y * frequency);
        total += amplitude;
        amplitude *= 0.5;
        frequency *= 2.03;
    }
    // Dividing by the summed weights, 1.875 for four octaves, brings the result back to 0..1. At
    // least one octave is needed, or this is 0 / 0.
    return sum / total;
}

/// The colour of an RGGB site: 0 red, 1 green, 2 blue.
inline int channelAt(std::int64_t x, std::int64_t y) {
    // The first row reads red, green, red, green and the second green, blue, green, blue.
    if ((y & 1) == 0) return (x & 1) == 0 ? 0 : 1;
    return (x & 1) == 0 ? 1 : 2;
}

// ---------------------------------------------------------------------------
// The camera and the site.

constexpr double nightStartUTC = 1709325000.0;  // 2024-03-01T20:30:00Z
// Added for file names and DATE-LOC; DATE-OBS and the truth stay in UTC.
constexpr double localOffsetSeconds = 3600.0;   // the capture computer's clock runs on UTC+1
constexpr double siteLatitude = 46.2044;
constexpr double siteLongitude = 7.3581;
constexpr double skyColour[3] = {1.15, 1.0, 0.7};   // sky glow per channel, relative to green
constexpr double flatPanel[3] = {0.8, 1.0, 0.65};   // flat panel per channel, relative to green
constexpr double trailColour[3] = {1.0, 1.0, 0.9};  // satellite glint
// Level above bias of a green pixel with full response, 29490.75 ADU; red gets 0.8 of it and blue
// 0.65.
constexpr double flatPeakADU = 0.45 * 65535.0;
// starsInFrame() takes a cube root and renderLight() multiplies t three times, so both must change
// along with this value.
constexpr double moffatBeta = 3.0;  // the profile below is written out for β = 3
// Star fluxes are electrons per exposure in the green channel, summed over the whole profile.
constexpr double faintestFlux = 1500.0;
constexpr double brightestFlux = 4.0e6;
// Used when no star count is asked for: a field of 1000 × 1000 pixels gets about 160 stars.
constexpr double starsPerPixel = 160e-6;
// Reference pixels between two nodes of the nebula grid. renderLight() interpolates between nodes,
// so the smooth nebula needs about a sixteenth of the full-size samples.
constexpr int nebulaStep = 4;

/// Moffat α for a FWHM at β = 3: FWHM = 2α·√(2^(1/β) − 1).
double moffatAlpha(double fwhm) { return fwhm / (2.0 * std::sqrt(std::pow(2.0, 1.0 / moffatBeta) - 1.0)); }

// Works purely in UTC. For local time the caller adds the offset to the seconds first. The compact
// form, made for file names, drops the milliseconds.
std::string formatTime(double seconds, bool compact) {
    const double whole = std::floor(seconds);
    const auto t = static_cast<time_t>(whole);
    // Rounding can reach 1000, as for a fraction of 0.9997, and that would print four digits. It
    // is held at 999 instead of being carried into the seconds.
    const int millis = std::min(999, static_cast<int>(std::lround((seconds - whole) * 1000.0)));
    struct tm parts {};
    gmtime_r(&t, &parts);
    char buffer[48];
    if (compact)
        std::snprintf(buffer, sizeof buffer, "%04d%02d%02d-%02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                      parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    else
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
    return buffer;
}

double roundTo(double value, double step) { return std::round(value / step) * step; }

// This spelling goes into file names, and in upper case into IMAGETYP. The return after the switch
// covers a value outside the four enumerators.
const char* kindName(SampleNight::FrameKind kind) {
    switch (kind) {
        case SampleNight::FrameKind::light: return "Light";
        case SampleNight::FrameKind::dark: return "Dark";
        case SampleNight::FrameKind::flat: return "Flat";
        case SampleNight::FrameKind::bias: return "Bias";
    }
    return "Light";
}

// The constructor spells out the same folders when it fills the truth lists, so a change here must
// be made there too.
const char* folderName(SampleNight::FrameKind kind) {
    switch (kind) {
        case SampleNight::FrameKind::light: return "lights";
        case SampleNight::FrameKind::dark: return "darks";
        case SampleNight::FrameKind::flat: return "flats";
        case SampleNight::FrameKind::bias: return "bias";
    }
    return "lights";
}

// Used for the constructor's checks, which run before the large arrays are allocated.
void require(bool condition, const char* message) {
    if (!condition) throw PreconditionError(message);
}

}  // namespace

// ---------------------------------------------------------------------------

struct SampleNight::RenderStar {
    // Centre in pixels of the rendered frame, whereas a Star is placed on the reference grid.
    double x = 0, y = 0;
    // Electrons for red, green and blue, already divided by the number of copies that make up a
    // trailed star.
    double flux[3] = {0, 0, 0};
    double inverseAlpha2 = 1;  // 1 / α²
    double norm = 0;           // (β − 1) / (π α²)
    double radius = 0;         // pixels beyond which the profile is left out
};

// The names are written to truth.json and matched by defectFromString(), so renaming one breaks
// the reading of older text.
std::string SampleNight::toString(Defect defect) {
    switch (defect) {
        case Defect::satelliteTrail: return "satelliteTrail";
        case Defect::trailedStars: return "trailedStars";
        case Defect::cloud: return "cloud";
        case Defect::defocus: return "defocus";
    }
    return "satelliteTrail";
}

// Frames count from 0 in the plan and from 1 in the text, as in the file names. A trail planned on
// frame 3 reads "satelliteTrail on light 4". An empty plan gives an empty string.
std::string SampleNight::describe(const std::vector<PlannedDefect>& defects) {
    std::string text;
    for (const auto& d : defects)
        text += (text.empty() ? "" : ", ") + toString(d.kind) + " on light " + std::to_string(d.frame + 1);
    return text;
}

// Compares with the exact output of toString(), including case, and gives nullopt for anything
// else. A new defect has to be added to this list to be recognised.
std::optional<SampleNight::Defect> SampleNight::defectFromString(std::string_view text) {
    for (Defect d : {Defect::satelliteTrail, Defect::trailedStars, Defect::cloud, Defect::defocus})
        if (text == toString(d)) return d;
    return std::nullopt;
}

// Spreads the defects so that no light gets two and light 0, the reference, gets none. Twelve
// lights have them on frames 3, 5, 7 and 9, eight lights on 2, 3, 5 and 6. From three to seven
// lights there is a single trail in the middle, and below three there is nothing.
std::vector<SampleNight::PlannedDefect> SampleNight::standardDefects(int lights) {
    if (lights < 3) return {};
    if (lights < 8) return {{lights / 2, Defect::satelliteTrail}};
    const auto at = [lights](double share) { return static_cast<int>(std::lround(lights * share)); };
    return {{at(3.0 / 12.0), Defect::satelliteTrail},
            {at(5.0 / 12.0), Defect::trailedStars},
            {at(7.0 / 12.0), Defect::cloud},
            {at(9.0 / 12.0), Defect::defocus}};
}

// Undoes (a x - b y + tx, b x + a y + ty): takes off the shift, then applies the transposed matrix
// divided by the determinant. The constructor fills a and b with a cosine and a sine, so det is 1
// up to rounding; it must not be 0.
std::array<double, 2> SampleNight::Transform::inverse(double x, double y) const {
    const double det = a * a + b * b;
    const double dx = x - tx, dy = y - ty;
    return {(a * dx + b * dy) / det, (-b * dx + a * dy) / det};
}

// Scales the whole 16-bit range to 0..1, with 65535 becoming exactly 1.
std::vector<float> SampleNight::Frame::samples() const {
    std::vector<float> out(adu.size());
    for (std::size_t i = 0; i < adu.size(); ++i) out[i] = static_cast<float>(adu[i] / 65535.0);
    return out;
}

// ---------------------------------------------------------------------------
// Laying out the night.

SampleNight::SampleNight() : SampleNight(Parameters{}) {}

// The order of the steps matters. Lights come first, since defects alter them and the star area is
// measured from their transforms. Dust and the nebula grid size must be ready before the two
// layout calls at the end.
SampleNight::SampleNight(Parameters parameters) : parameters_(std::move(parameters)) {
    // Refers to the member, because the argument has been moved from.
    const Parameters& p = parameters_;
    // With at most 30000 pixels per side, width * height reaches 9e8 and still fits in a signed
    // 32-bit integer.
    require(p.width >= 32 && p.width <= 30000 && p.height >= 32 && p.height <= 30000,
            "sample night size must be 32 to 30000 pixels per side");
    require(p.lights >= 1 && p.lights <= 10000, "sample night needs 1 to 10000 lights");
    // Calibration frames build their random keys as kind * 100000 + index. Counts up to 10000 keep
    // the ranges of two kinds from overlapping.
    require(p.darks >= 0 && p.darks <= 10000 && p.flats >= 0 && p.flats <= 10000 && p.biases >= 0 &&
                p.biases <= 10000,
            "sample night calibration counts must be 0 to 10000");
    // The tests are phrased so that NaN fails them, since a comparison with NaN is false.
    require(p.exposureSeconds > 0 && p.flatExposureSeconds > 0 && p.biasExposureSeconds > 0 &&
                p.exposureSeconds < 1e5 && p.flatExposureSeconds < 1e5 && p.biasExposureSeconds < 1e5,
            "sample night exposures must be positive");
    require(p.electronsPerADU > 0 && p.readNoiseElectrons >= 0 && p.darkCurrent >= 0 && p.skyElectrons >= 0 &&
                p.biasADU >= 0 && p.seeingFWHM >= 0.5 && p.seeingFWHM <= 50 && p.starCount >= 0,
            "sample night sensor and sky values are out of range");
    require(std::isfinite(p.driftPerFrame) && std::isfinite(p.ditherPixels) &&
                std::isfinite(p.rotationPerFrameDegrees) && std::isfinite(p.gain) && std::isfinite(p.temperatureC),
            "sample night values must be finite");
    // The frame number indexes truth_.lights further down without another check.
    for (const auto& d : p.defects) require(d.frame >= 0 && d.frame < p.lights, "defect planned on a missing light");

    truth_.width = p.width;
    truth_.height = p.height;
    truth_.seed = p.seed;
    truth_.exposureSeconds = p.exposureSeconds;
    truth_.electronsPerADU = p.electronsPerADU;
    truth_.biasADU = p.biasADU;
    // Pixel centres lie on whole coordinates, so the middle of a 100 pixel row is 49.5.
    const double cx = (p.width - 1) / 2.0, cy = (p.height - 1) / 2.0;

    // Lights: where each points, how sharp it is, how bright its sky.
    Sequence lights(key(p.seed, Stream::lights));
    // One drift direction for the whole night; the lights move further along it one after another.
    const double driftAngle = lights.uniform(0, 2 * pi);
    for (int i = 0; i < p.lights; ++i) {
        FrameTruth f;
        double rotation = 0, dx = 0, dy = 0, fwhmFactor = 1, skyDrift = 0;
        // Drawn for light 0 as well, although it uses just u3, so that each light takes the same
        // number of draws. They are named here because the order of drawing decides the values.
        const double g1 = lights.gaussian(), g2 = lights.gaussian(), u1 = lights.uniform(-1, 1),
                     u2 = lights.uniform(-1, 1), u3 = lights.uniform(-1, 1), g3 = lights.gaussian();
        // Light 0 keeps the identity transform, the plain seeing and a sky factor of 1. That makes
        // its pixel grid the reference grid on which stars and nebula are placed.
        if (i > 0) {
            // Rotation and drift grow with the frame number, while the random part is drawn afresh
            // and does not build up.
            rotation = i * p.rotationPerFrameDegrees + 0.004 * g1;
            dx = i * p.driftPerFrame * std::cos(driftAngle) + p.ditherPixels * u1;
            dy = i * p.driftPerFrame * std::sin(driftAngle) + p.ditherPixels * u2;
            fwhmFactor = std::clamp(1.0 + 0.07 * g2, 0.85, 1.2);
            skyDrift = 0.02 * i / p.lights + 0.01 * g3;
        }
        const double theta = rotation * pi / 180.0;
        Transform t;
        t.a = std::cos(theta);
        t.b = std::sin(theta);
        // Chosen so that the rotation turns about the image centre: putting (cx, cy) through the
        // transform gives (cx + dx, cy + dy). Without this term the frame would swing around pixel
        // (0, 0).
        t.tx = cx - (t.a * cx - t.b * cy) + dx;
        t.ty = cy - (t.b * cx + t.a * cy) + dy;
        f.transform = t;
        f.rotationDegrees = rotation;
        f.fwhm = p.seeingFWHM * fwhmFactor;
        // Spreads up to 0.15 degrees around the setpoint and is rounded to tenths. header() reads
        // this value back, so the file and truth.json agree.
        f.temperatureC = roundTo(p.temperatureC + 0.15 * u3, 0.1);
        f.dateObs = formatTime(startTime(FrameKind::light, i), false);
        f.file = std::string("lights/") + fileName(FrameKind::light, i);
        truth_.lights.push_back(std::move(f));
        skyFactor_.push_back(1.0 + skyDrift);
    }

    // Defects, each from its own stream so that they change nothing else.
    for (const auto& planned : p.defects) {
        FrameTruth& f = truth_.lights[static_cast<std::size_t>(planned.frame)];
        // The key joins light and kind, with room for eight kinds per light. The same kind planned
        // twice on one light would draw the same numbers again.
        Sequence s(key(p.seed, Stream::defect,
                       static_cast<std::uint64_t>(planned.frame) * 8 + static_cast<std::uint64_t>(planned.kind)));
        DefectTruth d;
        d.kind = planned.kind;
        const double w = static_cast<double>(p.width), h = static_cast<double>(p.height);
        switch (planned.kind) {
            case Defect::satelliteTrail: {
                // A line through an inner point at a random angle, clipped to the frame.
                const double px = s.uniform(0.3, 0.7) * w, py = s.uniform(0.3, 0.7) * h;
                const double angle = s.uniform(0, pi);
                const double ux = std::cos(angle), uy = std::sin(angle);
                // Points on the line are p + t * u. Each call of clip narrows the range of t to
                // the part inside one pair of borders. With a width of 101, px = 50 and ux = 1, t
                // runs from -50 to 50 and the ends fall on columns 0 and 100.
                double tMin = -1e18, tMax = 1e18;
                auto clip = [&](double origin, double direction, double low, double high) {
                    // A line parallel to this pair of borders never meets them. Its starting point
                    // lies between them, so they set no limit, and dividing by the tiny direction
                    // is avoided.
                    if (std::fabs(direction) < 1e-12) return;
                    double t0 = (low - origin) / direction, t1 = (high - origin) / direction;
                    if (t0 > t1) std::swap(t0, t1);
                    tMin = std::max(tMin, t0);
                    tMax = std::min(tMax, t1);
                };
                clip(px, ux, 0.0, w - 1.0);
                clip(py, uy, 0.0, h - 1.0);
                d.x0 = px + tMin * ux;
                d.y0 = py + tMin * uy;
                d.x1 = px + tMax * ux;
                d.y1 = py + tMax * uy;
                d.sigma = s.uniform(0.8, 1.3);
                // Brightness follows the sky so that the trail stands out. The floor of 100 keeps
                // it visible without sky glow, at 600 to 1200 electrons on its centre line.
                d.electrons = s.uniform(6.0, 12.0) * std::max(p.skyElectrons, 100.0);
                break;
            }
            case Defect::trailedStars: {
                // Length in pixels over the whole exposure. The signed components are stored, and
                // starsInFrame() spreads the star evenly along them.
                const double length = s.uniform(10.0, 16.0), angle = s.uniform(0, 2 * pi);
                d.trailX = length * std::cos(angle);
                d.trailY = length * std::sin(angle);
                break;
            }
            case Defect::cloud: {
                d.centerX = s.uniform(0.25, 0.75) * w;
                d.centerY = s.uniform(0.25, 0.75) * h;
                // Measured against the frame diagonal, so the cloud covers a similar share of
                // small and large frames.
                d.radius = s.uniform(0.45, 0.65) * std::hypot(w, h);
                d.depth = s.uniform(0.6, 0.8);
                break;
            }
            case Defect::defocus: {
                // The blurred width also replaces the light's own value, since starsInFrame()
                // takes its profile from there. A seeing of 3 pixels becomes 7.8 to 9.6.
                d.fwhm = f.fwhm * s.uniform(2.6, 3.2);
                f.fwhm = d.fwhm;
                break;
            }
        }
        f.defects.push_back(d);
    }

    // The sky area any light sees, on the reference grid, with a margin for star halos.
    double minX = 0, minY = 0, maxX = p.width - 1.0, maxY = p.height - 1.0;
    for (const auto& f : truth_.lights) {
        // Rotation and shift keep straight edges straight, so the four corners are enough to find
        // the extent of the whole frame.
        const std::array<std::array<double, 2>, 4> corners{
            {{0.0, 0.0}, {p.width - 1.0, 0.0}, {0.0, p.height - 1.0}, {p.width - 1.0, p.height - 1.0}}};
        for (const auto& corner : corners) {
            const auto r = f.transform.inverse(corner[0], corner[1]);
            minX = std::min(minX, r[0]);
            maxX = std::max(maxX, r[0]);
            minY = std::min(minY, r[1]);
            maxY = std::max(maxY, r[1]);
        }
    }
    minX -= 30;
    minY -= 30;
    maxX += 30;
    maxY += 30;

    // Stars: uniform over that area, a power law of brightness, colours from blue to red.
    Sequence stars(key(p.seed, Stream::stars));
    // A requested star count is meant per frame area and is scaled up to the larger padded area.
    // With 500 stars, 1000 × 1000 pixels and a single light, the area is 1059 × 1059 and 561 stars
    // are drawn.
    const double density = p.starCount > 0 ? p.starCount / static_cast<double>(p.width * p.height) : starsPerPixel;
    const auto total = static_cast<std::int64_t>(std::llround(density * (maxX - minX) * (maxY - minY)));
    truth_.stars.reserve(static_cast<std::size_t>(total));
    for (std::int64_t i = 0; i < total; ++i) {
        Star star;
        star.x = stars.uniform(minX, maxX);
        star.y = stars.uniform(minY, maxY);
        // Turns a uniform draw into a power law: the share of stars brighter than F falls as F to
        // the power -0.9. A draw of 0.1 gives about 19400 electrons, so one star in ten is
        // brighter than that. The cap limits draws close to 0.
        star.flux = std::min(brightestFlux, faintestFlux * std::pow(stars.uniform(), -1.0 / 0.9));
        const double colour = std::clamp(0.45 + 0.3 * stars.gaussian(), 0.0, 1.0);  // 0 blue … 1 red
        // Red and blue are ratios to the green flux. Red runs from 0.55 to 1.15 and blue from 1.0
        // down to 0.4 as the colour goes from blue to red.
        star.red = (0.65 + 0.7 * colour) * 0.85;
        star.blue = (1.25 - 0.75 * colour) * 0.8;
        truth_.stars.push_back(star);
    }
    // Brightest first. The sort is stable because stars held at the cap have equal flux and should
    // keep the order in which they were drawn.
    std::stable_sort(truth_.stars.begin(), truth_.stars.end(),
                     [](const Star& l, const Star& r) { return l.flux > r.flux; });

    nebulaOriginX_ = minX;
    nebulaOriginY_ = minY;
    // Two extra nodes give the last pixel a neighbour to interpolate with. A span of 1059 needs
    // 265 steps and gets 267 nodes, the last one 1064 pixels from the origin.
    nebulaWidth_ = static_cast<std::int64_t>(std::ceil((maxX - minX) / nebulaStep)) + 2;
    nebulaHeight_ = static_cast<std::int64_t>(std::ceil((maxY - minY) / nebulaStep)) + 2;

    Sequence sensor(key(p.seed, Stream::sky));
    for (double& c : sky_) c = sensor.uniform(-1, 1);
    // These factors are the largest sizes of the terms in skyShape(). A linear term of 0.3 changes
    // the sky by at most 15 percent, at the edge where u is 0.5.
    sky_[0] *= 0.3;
    sky_[1] *= 0.3;
    sky_[2] *= 0.15;
    sky_[3] *= 0.1;
    sky_[4] *= 0.15;
    // Dust shadows grow with the short side of the sensor: at 600 pixels the radii are 5 to 14
    // instead of 10 to 28. The floor of 3 pixels keeps them from vanishing on tiny frames.
    const double scale = std::min(p.width, p.height) / 1200.0;
    for (int i = 0; i < 3; ++i) {
        Dust d;
        d.x = sensor.uniform(0.1, 0.9) * p.width;
        d.y = sensor.uniform(0.1, 0.9) * p.height;
        d.radius = std::max(3.0, sensor.uniform(10.0, 28.0) * scale);
        d.depth = sensor.uniform(0.04, 0.09);
        dust_.push_back(d);
    }

    // Uses the same fileName() as write(), so the lists in the truth match the files on disk.
    for (int i = 0; i < p.darks; ++i) truth_.darks.push_back(std::string("darks/") + fileName(FrameKind::dark, i));
    for (int i = 0; i < p.flats; ++i) truth_.flats.push_back(std::string("flats/") + fileName(FrameKind::flat, i));
    for (int i = 0; i < p.biases; ++i) truth_.biases.push_back(std::string("bias/") + fileName(FrameKind::bias, i));

    layOutSensor();
    layOutNebula();
}

// Builds the fixed pattern shared by the raw frames: an offset per column, a light response per
// pixel and a dark current per pixel. Lights, darks, flats and biases read the same maps, which is
// what lets calibration frames cancel the pattern in the lights.
void SampleNight::layOutSensor() {
    const Parameters& p = parameters_;
    const std::int64_t w = p.width, h = p.height;
    Sequence sensor(key(p.seed, Stream::vignetting));
    const double ox = (0.5 + sensor.uniform(-0.03, 0.03)) * (w - 1);
    const double oy = (0.5 + sensor.uniform(-0.03, 0.03)) * (h - 1);
    // Distances are measured against half the diagonal, so r2 is about 1 in the corners. There k =
    // 0.1785 gives 1 / 1.1785², which is 0.72.
    const double halfDiagonal2 = 0.25 * static_cast<double>(w * w + h * h);
    // Vignetting 1 / (1 + k r²)², about 0.72 in the corners.
    const double k = std::sqrt(1.0 / 0.72) - 1.0;

    columnBias_.resize(static_cast<std::size_t>(w));
    // In ADU, since it is added after the conversion from electrons.
    for (auto& c : columnBias_) c = static_cast<float>(2.0 * sensor.gaussian());

    flatResponse_.assign(static_cast<std::size_t>(w * h), 1.0f);
    darkRate_.assign(static_cast<std::size_t>(w * h), 0.0f);
    const std::uint64_t prnuStream = key(p.seed, Stream::pixelResponse);
    const std::uint64_t darkStream = key(p.seed, Stream::darkRate);
    // The bands can run in parallel because each pixel writes its own elements and takes its noise
    // from its index.
    ParallelRows::forRows(h, 64, CancellationToken::none, Parallelism::full, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t y = b; y < e; ++y) {
            for (std::int64_t x = 0; x < w; ++x) {
                const auto i = static_cast<std::size_t>(y * w + x);
                const double r2 = ((x - ox) * (x - ox) + (y - oy) * (y - oy)) / halfDiagonal2;
                const double v = 1.0 + k * r2;
                double response = 1.0 / (v * v);
                for (const Dust& d : dust_) {
                    const double dd = std::hypot(x - d.x, y - d.y);
                    if (dd < d.radius) {
                        // Fades the shadow out over the outer 15 percent of its radius, so it has
                        // no hard rim: with a radius of 10, a pixel 9.25 away gets half the
                        // effect.
                        const double edge = std::clamp((d.radius - dd) / (0.15 * d.radius), 0.0, 1.0);
                        const double q = dd / d.radius;
                        // The shadow deepens away from its centre and so looks like a faint ring.
                        // A depth of 0.08 takes 4.8 percent in the middle and about 7.1 percent at
                        // 0.85 of the radius, where the fade starts.
                        response *= 1.0 - d.depth * (0.6 + 0.4 * q * q) * edge;
                    }
                }
                const PixelNoise n = pixelNoise(prnuStream, i);
                response *= 1.0 + 0.008 * n.z1;
                flatResponse_[i] = static_cast<float>(response);
                const PixelNoise m = pixelNoise(darkStream, i);
                // A spread of 15 percent between pixels, held at zero because dark current cannot
                // be negative.
                darkRate_[i] = static_cast<float>(p.darkCurrent * std::max(0.0, 1.0 + 0.15 * m.z1));
            }
        }
    });

    // Hot pixels: fixed sites with dark currents from 1 to 200 electrons per second.
    const std::int64_t wanted = p.hotPixelCount >= 0 ? p.hotPixelCount : (w * h) / 5000;
    // At most a quarter of the pixels, so that the loop below finds free sites quickly and is sure
    // to end.
    const std::int64_t hotCount = std::min<std::int64_t>(wanted, (w * h) / 4);
    Sequence hot(key(p.seed, Stream::hotPixels));
    std::set<std::int64_t> taken;
    while (static_cast<std::int64_t>(taken.size()) < hotCount) {
        // The limit guards against a product that rounds up to w * h, one past the last pixel.
        const auto i = std::min<std::int64_t>(w * h - 1, static_cast<std::int64_t>(hot.uniform() * static_cast<double>(w * h)));
        // Even in the logarithm, so weak hot pixels are as common as strong ones: half lie below
        // about 14 electrons per second. It is drawn before the duplicate check, so a rejected
        // site uses up two draws as well.
        const double rate = std::exp(hot.uniform(std::log(1.0), std::log(200.0)));
        if (!taken.insert(i).second) continue;
        // Replaces the ordinary dark rate, so this has to come after the loop that fills the map.
        darkRate_[static_cast<std::size_t>(i)] = static_cast<float>(rate);
        // Goes through float so that the truth holds exactly the rate that rendering reads from
        // the map.
        truth_.hotPixels.push_back({i % w, i / w, static_cast<double>(static_cast<float>(rate))});
    }
    std::sort(truth_.hotPixels.begin(), truth_.hotPixels.end(),
              [](const HotPixel& l, const HotPixel& r) { return l.y != r.y ? l.y < r.y : l.x < r.x; });
}

// Fills a coarse grid on the sky with three floats per node, in electrons per exposure for red,
// green and blue. It needs the grid origin and size from the constructor.
void SampleNight::layOutNebula() {
    const Parameters& p = parameters_;
    // The zeros are written even when the nebula is switched off, because renderLight() reads the
    // grid without asking.
    nebula_.assign(static_cast<std::size_t>(nebulaWidth_ * nebulaHeight_ * 3), 0.0f);
    if (!p.nebula) return;
    Sequence s(key(p.seed, Stream::nebula));
    const double w = static_cast<double>(p.width), h = static_cast<double>(p.height);
    const double size = std::min(w, h);
    const double haX = s.uniform(0.4, 0.6) * w, haY = s.uniform(0.4, 0.6) * h;
    const double haSX = s.uniform(0.22, 0.3) * w, haSY = s.uniform(0.22, 0.3) * h;
    const double o3X = haX + s.uniform(-0.08, 0.08) * w, o3Y = haY + s.uniform(-0.08, 0.08) * h;
    const double o3S = s.uniform(0.1, 0.14) * size;
    // Separate noise fields for the two glows and the dark lanes, so their structures are
    // unrelated.
    const std::uint64_t noiseHa = key(p.seed, Stream::nebula, 1), noiseO3 = key(p.seed, Stream::nebula, 2),
                        noiseLane = key(p.seed, Stream::nebula, 3);
    // Tied to the sky level, so the nebula keeps its contrast against the background; without sky
    // glow it vanishes.
    const double ha = 0.45 * p.skyElectrons, o3 = 0.2 * p.skyElectrons;
    ParallelRows::forRows(nebulaHeight_, 16, CancellationToken::none, Parallelism::full,
                          [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t j = b; j < e; ++j) {
            for (std::int64_t i = 0; i < nebulaWidth_; ++i) {
                const double x = nebulaOriginX_ + static_cast<double>(i * nebulaStep);
                const double y = nebulaOriginY_ + static_cast<double>(j * nebulaStep);
                const double gHa = std::exp(-0.5 * ((x - haX) * (x - haX) / (haSX * haSX) +
                                                    (y - haY) * (y - haY) / (haSY * haSY)));
                const double gO3 = std::exp(-0.5 * ((x - o3X) * (x - o3X) + (y - o3Y) * (y - o3Y)) / (o3S * o3S));
                // Coordinates are divided by a share of the short side, so the structures scale
                // with the frame.
                const double tHa = fbm(noiseHa, x / (0.18 * size), y / (0.18 * size), 5);
                const double tO3 = fbm(noiseO3, x / (0.13 * size), y / (0.13 * size), 5);
                const double lane = fbm(noiseLane, x / (0.1 * size), y / (0.1 * size), 4);
                // Lane noise below 0.55 leaves the light alone; from 0.72 upwards only 30 percent
                // gets through.
                const double dust = 1.0 - 0.7 * smoothstep(0.55, 0.72, lane);
                // Noise below 0.35 adds nothing to a faint base of 0.25. A value of 0.6 gives 0.25
                // + 1.6 × 0.25 = 0.65.
                const double vHa = ha * gHa * (0.25 + 1.6 * std::max(0.0, tHa - 0.35)) * dust;
                const double vO3 = o3 * gO3 * (0.3 + tO3) * dust;
                float* out = &nebula_[static_cast<std::size_t>((j * nebulaWidth_ + i) * 3)];
                // The first glow goes mostly into red, the second into green and blue.
                out[0] = static_cast<float>(0.9 * vHa + 0.05 * vO3);
                out[1] = static_cast<float>(0.12 * vHa + 0.8 * vO3);
                out[2] = static_cast<float>(0.06 * vHa + 0.7 * vO3);
            }
        }
    });
}

// Relative sky brightness, exactly 1 at u = v = 0 and at least 0.2. It takes frame coordinates, so
// the gradient stays put on the sensor while the stars move across it.
double SampleNight::skyShape(double x, double y) const {
    const double u = x / parameters_.width - 0.5, v = y / parameters_.height - 0.5;
    const double s = 1.0 + sky_[0] * u + sky_[1] * v + sky_[2] * u * u + sky_[3] * u * v + sky_[4] * v * v;
    return std::max(0.2, s);
}

int SampleNight::count(FrameKind kind) const {
    switch (kind) {
        case FrameKind::light: return parameters_.lights;
        case FrameKind::dark: return parameters_.darks;
        case FrameKind::flat: return parameters_.flats;
        case FrameKind::bias: return parameters_.biases;
    }
    return 0;
}

// Darks share the exposure of the lights, so they collect the same dark current.
double SampleNight::exposure(FrameKind kind) const {
    switch (kind) {
        case FrameKind::light:
        case FrameKind::dark: return parameters_.exposureSeconds;
        case FrameKind::flat: return parameters_.flatExposureSeconds;
        case FrameKind::bias: return parameters_.biasExposureSeconds;
    }
    return parameters_.exposureSeconds;
}

// Places the frames one after another: lights, darks, flats, then biases, with a pause between
// kinds and a short readout gap after each frame. Ten lights of 60 seconds take 640 seconds, so
// the first dark starts 940 seconds into the night. Changing a count moves the later kinds.
double SampleNight::startTime(FrameKind kind, int index) const {
    const Parameters& p = parameters_;
    const double lightEnd = nightStartUTC + p.lights * (p.exposureSeconds + 4.0);
    const double darkEnd = lightEnd + 300.0 + p.darks * (p.exposureSeconds + 4.0);
    const double flatEnd = darkEnd + 600.0 + p.flats * (p.flatExposureSeconds + 2.0);
    switch (kind) {
        case FrameKind::light: return nightStartUTC + index * (p.exposureSeconds + 4.0);
        case FrameKind::dark: return lightEnd + 300.0 + index * (p.exposureSeconds + 4.0);
        case FrameKind::flat: return darkEnd + 600.0 + index * (p.flatExposureSeconds + 2.0);
        case FrameKind::bias: return flatEnd + 60.0 + index * (p.biasExposureSeconds + 1.0);
    }
    return nightStartUTC;
}

// Numbers count from 1 and the time is local: the first light starts with
// "Light_20240301-213000_". constructor and write() both rely on the name being the same each time
// it is asked for.
std::string SampleNight::fileName(FrameKind kind, int index) const {
    char number[16];
    std::snprintf(number, sizeof number, "%04d", index + 1);
    return std::string(kindName(kind)) + "_" + formatTime(startTime(kind, index) + localOffsetSeconds, true) + "_" +
           NumberFormat::shortest(exposure(kind)) + "s_" + number + ".fits";
}

FitsHeader SampleNight::header(FrameKind kind, int index) const {
    const Parameters& p = parameters_;
    const double start = startTime(kind, index);
    double temperature = 0;
    if (kind == FrameKind::light) {
        // Requires truth_.lights to be filled and the index to be in range; frame() checks the
        // index before it calls this.
        temperature = truth_.lights[static_cast<std::size_t>(index)].temperatureC;
    } else {
        // Drawn from a key for this very frame, so the temperature does not depend on which
        // headers were made before.
        Sequence s(key(p.seed, Stream::temperature,
                       static_cast<std::uint64_t>(kind) * 100000 + static_cast<std::uint64_t>(index)));
        temperature = roundTo(p.temperatureC + 0.15 * s.uniform(-1, 1), 0.1);
    }
    std::string type = kindName(kind);
    // The detour through unsigned char matters because toupper is undefined for negative values.
    for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    FitsHeader h;
    h.addString("IMAGETYP", type, "Type of exposure")
        .addReal("EXPOSURE", exposure(kind), "[s] Exposure duration")
        .addReal("EXPTIME", exposure(kind), "[s] Exposure duration")
        .addString("DATE-LOC", formatTime(start + localOffsetSeconds, false), "Time of observation (local)")
        .addString("DATE-OBS", formatTime(start, false), "Time of observation (UTC)")
        .addInteger("XBINNING", 1, "X axis binning factor")
        .addInteger("YBINNING", 1, "Y axis binning factor");
    // A whole gain is written as an integer card. The limit keeps the cast to 64 bits in range.
    if (p.gain == std::floor(p.gain) && std::fabs(p.gain) < 1e15)
        h.addInteger("GAIN", static_cast<std::int64_t>(p.gain), "Sensor gain");
    else
        h.addReal("GAIN", p.gain, "Sensor gain");
    h.addInteger("OFFSET", 50, "Sensor gain offset")
        .addReal("EGAIN", p.electronsPerADU, "[e-/ADU] Electrons per A/D unit")
        .addReal("XPIXSZ", 3.76, "[um] Pixel X axis size")
        .addReal("YPIXSZ", 3.76, "[um] Pixel Y axis size")
        .addString("INSTRUME", "Velnor Synthetic OSC", "Imaging instrument name")
        .addReal("SET-TEMP", p.temperatureC, "[degC] CCD temperature setpoint")
        .addReal("CCD-TEMP", temperature, "[degC] CCD temperature")
        .addString("BAYERPAT", truth_.bayerPattern, "Sensor Bayer pattern")
        .addInteger("XBAYROFF", 0, "Bayer pattern X axis offset")
        .addInteger("YBAYROFF", 0, "Bayer pattern Y axis offset")
        .addString("ROWORDER", "TOP-DOWN", "FITS Image Orientation")
        .addString("FILTER", "IRCUT", "Active filter name")
        .addString("TELESCOP", "Synthetic 80 mm refractor", "Name of telescope")
        .addReal("FOCALLEN", 400.0, "[mm] Focal length");
    // Calibration frames show no target, so they carry no OBJECT card.
    if (kind == FrameKind::light) h.addString("OBJECT", "Synthetic Nebula", "Name of the object of interest");
    h.addReal("SITELAT", siteLatitude, "[deg] Observation site latitude")
        .addReal("SITELONG", siteLongitude, "[deg] Observation site longitude")
        .addString("SWCREATE", "velnor-sample-night", "Software that created this file");
    return h;
}

// ---------------------------------------------------------------------------
// Rendering.

std::vector<SampleNight::RenderStar> SampleNight::starsInFrame(int light) const {
    const FrameTruth& f = truth_.lights[static_cast<std::size_t>(light)];
    double trailX = 0, trailY = 0;
    for (const auto& d : f.defects) {
        if (d.kind == Defect::trailedStars) {
            trailX = d.trailX;
            trailY = d.trailY;
        }
    }
    const double trailLength = std::hypot(trailX, trailY);
    // A trailed star is drawn as a row of copies at most half a pixel apart, close enough to merge
    // into a line. A trail of 12 pixels takes 25 copies, an untrailed star one.
    const int steps = trailLength > 0 ? std::max(2, static_cast<int>(std::ceil(trailLength / 0.5)) + 1) : 1;
    const double alpha = moffatAlpha(f.fwhm);
    // Makes the profile sum to 1 over the plane, so the flux is the total number of electrons.
    const double norm = (moffatBeta - 1.0) / (pi * alpha * alpha);
    const double w = static_cast<double>(parameters_.width), h = static_cast<double>(parameters_.height);

    std::vector<RenderStar> out;
    out.reserve(truth_.stars.size() * static_cast<std::size_t>(steps));
    for (const Star& star : truth_.stars) {
        const auto [fx, fy] = f.transform.apply(star.x, star.y);
        // Shared among the copies, so trailing spreads the light without adding to it.
        const double flux = star.flux / steps;
        const double brightest = flux * std::max({star.red, 1.0, star.blue});
        // Leave the profile out where it falls below 0.02 electrons (β = 3: t³ = level / peak).
        const double peak = brightest * norm;
        // A star with 1500 electrons in its brightest channel and a FWHM of 3 pixels has a peak of
        // about 110 and is drawn out to 13 pixels. Profiles whose peak is not above 0.02 get
        // radius 0 and are skipped. The cap of 200 limits the cost of very bright stars.
        const double radius =
            peak > 0.02 ? std::min(200.0, alpha * std::sqrt(std::max(0.0, std::cbrt(peak / 0.02) - 1.0)) + 1.0) : 0.0;
        if (radius <= 0) continue;
        const double reach = radius + trailLength;
        // Stars centred outside the frame are kept as long as their halo or trail can reach into
        // it.
        if (fx < -reach || fy < -reach || fx > w - 1 + reach || fy > h - 1 + reach) continue;
        for (int s = 0; s < steps; ++s) {
            // Runs from -0.5 to 0.5, so the true position is the middle of the trail.
            const double along = steps > 1 ? static_cast<double>(s) / (steps - 1) - 0.5 : 0.0;
            RenderStar r;
            r.x = fx + along * trailX;
            r.y = fy + along * trailY;
            r.flux[0] = flux * star.red;
            r.flux[1] = flux;
            r.flux[2] = flux * star.blue;
            r.inverseAlpha2 = 1.0 / (alpha * alpha);
            r.norm = norm;
            r.radius = radius;
            out.push_back(r);
        }
    }
    // renderLight() finds the stars for a band of rows by binary search on y, so this order is
    // required. Stability fixes the order of stars with equal y, and with it the rounding of the
    // sums.
    std::stable_sort(out.begin(), out.end(), [](const RenderStar& l, const RenderStar& r) { return l.y < r.y; });
    return out;
}

// Callers pass one of the two outputs. With mosaic the light goes through the sensor: one colour
// per pixel, flat response, dark current, bias and 16-bit rounding. With rgb each pixel gets three
// floats that carry photon and read noise but no sensor pattern.
void SampleNight::renderLight(int index, const CancellationToken& cancellation, std::vector<std::uint16_t>* mosaic,
                              Samples* rgb) const {
    const Parameters& p = parameters_;
    const FrameTruth& f = truth_.lights[static_cast<std::size_t>(index)];
    const std::int64_t w = p.width, h = p.height;
    const bool colour = rgb != nullptr;
    const int channels = colour ? 3 : 1;
    const std::vector<RenderStar> stars = starsInFrame(index);
    double maxRadius = 0;
    for (const auto& s : stars) maxRadius = std::max(maxRadius, s.radius);

    const DefectTruth* cloud = nullptr;
    const DefectTruth* trail = nullptr;
    for (const auto& d : f.defects) {
        if (d.kind == Defect::cloud) cloud = &d;
        if (d.kind == Defect::satelliteTrail) trail = &d;
    }
    double trailNX = 0, trailNY = 0, trailC = 0;
    if (trail) {
        const double len = std::hypot(trail->x1 - trail->x0, trail->y1 - trail->y0);
        // Unit normal of the trail. With trailC the distance of a pixel from the line becomes a
        // single dot product. A trail of no length falls back to a horizontal line.
        trailNX = len > 0 ? -(trail->y1 - trail->y0) / len : 0.0;
        trailNY = len > 0 ? (trail->x1 - trail->x0) / len : 1.0;
        trailC = trailNX * trail->x0 + trailNY * trail->y0;
    }
    const std::uint64_t cloudNoise = key(p.seed, Stream::cloud, static_cast<std::uint64_t>(index));
    // Mosaic and colour versions of a light use different streams, so their noise is independent.
    const std::uint64_t stream =
        key(p.seed, Stream::lightNoise, static_cast<std::uint64_t>(index) * 2 + (colour ? 1 : 0));
    const double skyLevel = p.skyElectrons * skyFactor_[static_cast<std::size_t>(index)];
    const double aduPerElectron = 1.0 / p.electronsPerADU;

    if (mosaic) mosaic->assign(static_cast<std::size_t>(w * h), 0);
    if (rgb) rgb->assign(static_cast<std::size_t>(w * h * 3), 0.0f);

    ParallelRows::forRows(h, 32, cancellation, Parallelism::full, [&](std::int64_t b, std::int64_t e) {
        const std::int64_t rows = e - b;
        // Star light is summed per band in its own buffer, because noise depends on the total and
        // has to wait until the last star is added.
        std::vector<double> starLight(static_cast<std::size_t>(rows * w * channels), 0.0);
        // Stars that reach these rows, in a fixed order so that sums never depend on chunking.
        auto first = std::lower_bound(stars.begin(), stars.end(), static_cast<double>(b) - maxRadius - 1.0,
                                      [](const RenderStar& s, double y) { return s.y < y; });
        for (auto it = first; it != stars.end() && it->y <= static_cast<double>(e) + maxRadius + 1.0; ++it) {
            const RenderStar& s = *it;
            // Clipped to this band; a star that straddles two bands is finished by the other one.
            const auto y0 = std::max<std::int64_t>(b, static_cast<std::int64_t>(std::floor(s.y - s.radius)));
            const auto y1 = std::min<std::int64_t>(e - 1, static_cast<std::int64_t>(std::ceil(s.y + s.radius)));
            const auto x0 = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(s.x - s.radius)));
            const auto x1 = std::min<std::int64_t>(w - 1, static_cast<std::int64_t>(std::ceil(s.x + s.radius)));
            const double r2max = s.radius * s.radius;
            for (std::int64_t y = y0; y <= y1; ++y) {
                const double dy = y - s.y;
                double* row = &starLight[static_cast<std::size_t>((y - b) * w * channels)];
                for (std::int64_t x = x0; x <= x1; ++x) {
                    const double dx = x - s.x;
                    const double r2 = dx * dx + dy * dy;
                    if (r2 > r2max) continue;
                    const double t = 1.0 / (1.0 + r2 * s.inverseAlpha2);
                    const double v = s.norm * t * t * t;
                    if (colour) {
                        for (int c = 0; c < 3; ++c) row[x * 3 + c] += s.flux[c] * v;
                    } else {
                        // A mosaic pixel sees just the colour of its own filter.
                        row[x] += s.flux[channelAt(x, y)] * v;
                    }
                }
            }
        }

        for (std::int64_t y = b; y < e; ++y) {
            const double* row = &starLight[static_cast<std::size_t>((y - b) * w * channels)];
            for (std::int64_t x = 0; x < w; ++x) {
                const auto i = static_cast<std::size_t>(y * w + x);
                // The nebula lies on the sky: look it up where this pixel falls on the reference grid.
                const auto ref = f.transform.inverse(static_cast<double>(x), static_cast<double>(y));
                // The limit just under the last node keeps ix at most nebulaWidth_ - 2, so the
                // neighbours to the right and below exist. With 267 nodes gx stops at 265.999 and
                // reads nodes 265 and 266.
                const double gx = std::clamp((ref[0] - nebulaOriginX_) / nebulaStep, 0.0, nebulaWidth_ - 1.001);
                const double gy = std::clamp((ref[1] - nebulaOriginY_) / nebulaStep, 0.0, nebulaHeight_ - 1.001);
                const auto ix = static_cast<std::int64_t>(gx), iy = static_cast<std::int64_t>(gy);
                const double fx = gx - ix, fy = gy - iy;
                const float* n00 = &nebula_[static_cast<std::size_t>((iy * nebulaWidth_ + ix) * 3)];
                const float* n10 = n00 + 3;
                const float* n01 = n00 + nebulaWidth_ * 3;
                const float* n11 = n01 + 3;
                const double sky = skyLevel * skyShape(static_cast<double>(x), static_cast<double>(y));

                double transmission = 1.0, glow = 0.0;
                if (cloud) {
                    const double d = std::hypot(x - cloud->centerX, y - cloud->centerY) / cloud->radius;
                    const double texture = fbm(cloudNoise, x / 150.0, y / 150.0, 4);
                    // Full strength within 0.35 of the radius and nothing beyond it, with the
                    // noise making it patchy.
                    const double m = smoothstep(1.0, 0.35, d) * std::clamp(0.3 + texture, 0.0, 1.0);
                    // With a depth of 0.7 and m = 1, 30 percent of the light gets through and the
                    // glow adds 35 percent of the sky. Stars fade strongly while the background
                    // drops to just 65 percent.
                    transmission = 1.0 - cloud->depth * m;
                    glow = 0.5 * cloud->depth * m;  // cloud lit by the sky glow below it
                }
                double satellite = 0.0;
                if (trail) {
                    const double d = trailNX * x + trailNY * y - trailC;
                    // Beyond five sigma the Gaussian is below 4 millionths of its peak, so the
                    // exponential is skipped.
                    if (std::fabs(d) < 5.0 * trail->sigma)
                        satellite = trail->electrons * std::exp(-0.5 * d * d / (trail->sigma * trail->sigma));
                }

                auto signal = [&](int c, double starValue) {
                    const double nebula = (1 - fy) * ((1 - fx) * n00[c] + fx * n10[c]) + fy * ((1 - fx) * n01[c] + fx * n11[c]);
                    const double skyC = sky * skyColour[c];
                    // The satellite is added after the transmission, so a cloud does not dim it.
                    return (skyC + nebula + starValue) * transmission + skyC * glow + satellite * trailColour[c];
                };

                if (colour) {
                    for (int c = 0; c < 3; ++c) {
                        // No response or dark current here, and the result is not clamped, so read
                        // noise can push faint samples below zero.
                        const double lambda = signal(c, row[x * 3 + c]);
                        const double electrons =
                            electronsWithNoise(lambda, p.readNoiseElectrons, pixelNoise(stream, i * 3 + static_cast<std::size_t>(c)));
                        (*rgb)[i * 3 + static_cast<std::size_t>(c)] = static_cast<float>(electrons * aduPerElectron / 65535.0);
                    }
                } else {
                    // The response scales what came through the optics. Dark current arises in the
                    // sensor itself and is added afterwards, unscaled.
                    const double lambda = signal(channelAt(x, y), row[x]) * flatResponse_[i] + darkRate_[i] * p.exposureSeconds;
                    const double electrons = electronsWithNoise(lambda, p.readNoiseElectrons, pixelNoise(stream, i));
                    (*mosaic)[i] = toADU(electrons * aduPerElectron + p.biasADU + columnBias_[static_cast<std::size_t>(x)]);
                }
            }
        }
    });
}

// Renders one frame with its header. The result depends on the kind, the index and the state built
// in the constructor, so a frame comes out the same alone or within a series.
SampleNight::Frame SampleNight::frame(FrameKind kind, int index, const CancellationToken& cancellation) const {
    // Has to come first, since the header and the light renderer index the truth directly.
    if (index < 0 || index >= count(kind)) throw PreconditionError("sample night frame index out of range");
    const Parameters& p = parameters_;
    Frame out;
    out.kind = kind;
    out.index = index;
    out.fileName = fileName(kind, index);
    out.width = p.width;
    out.height = p.height;
    out.header = header(kind, index);
    if (kind == FrameKind::light) {
        renderLight(index, cancellation, &out.adu, nullptr);
        return out;
    }

    const std::int64_t w = p.width, h = p.height;
    out.adu.assign(static_cast<std::size_t>(w * h), 0);
    const std::uint64_t stream = key(p.seed, Stream::calibrationNoise,
                                     static_cast<std::uint64_t>(kind) * 100000 + static_cast<std::uint64_t>(index));
    const double seconds = exposure(kind);
    double flatLevel[3] = {0, 0, 0};
    if (kind == FrameKind::flat) {
        Sequence s(stream);
        // The panel brightness varies by about 1 percent from flat to flat, so flats have to be
        // scaled before they are combined.
        const double level = flatPeakADU * p.electronsPerADU * (1.0 + 0.01 * s.gaussian());
        for (int c = 0; c < 3; ++c) flatLevel[c] = level * flatPanel[c];
    }
    const double aduPerElectron = 1.0 / p.electronsPerADU;
    ParallelRows::forRows(h, 64, cancellation, Parallelism::full, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t y = b; y < e; ++y) {
            for (std::int64_t x = 0; x < w; ++x) {
                const auto i = static_cast<std::size_t>(y * w + x);
                // Dark current is present in flats and biases too, in proportion to their
                // exposure.
                double lambda = darkRate_[i] * seconds;
                if (kind == FrameKind::flat) lambda += flatLevel[channelAt(x, y)] * flatResponse_[i];
                const double electrons = electronsWithNoise(lambda, p.readNoiseElectrons, pixelNoise(stream, i));
                out.adu[i] = toADU(electrons * aduPerElectron + p.biasADU + columnBias_[static_cast<std::size_t>(x)]);
            }
        }
    });
    return out;
}

// Gives the light as an ideal camera would record it, in full colour on a scale where 1 is 65535
// ADU, without bias, vignetting or hot pixels.
ImageBuffer SampleNight::lightImage(int index, const CancellationToken& cancellation) const {
    if (index < 0 || index >= parameters_.lights) throw PreconditionError("sample night light index out of range");
    Samples pixels;
    renderLight(index, cancellation, nullptr, &pixels);
    return ImageBuffer(parameters_.width, parameters_.height, std::move(pixels));
}

// Takes the green channel of the colour version of each light and stores it as 16-bit mono. The
// pedestal is added before rounding, so that noise below zero is not cut off unless it exceeds
// biasADU.
std::vector<std::filesystem::path> SampleNight::writeMonoLights(const std::filesystem::path& folder) const {
    const auto& p = parameters_;
    std::filesystem::create_directories(folder);
    std::vector<std::filesystem::path> written;
    for (int i = 0; i < p.lights; ++i) {
        const ImageBuffer light = lightImage(i);
        std::vector<std::uint16_t> adu(static_cast<std::size_t>(p.width * p.height));
        for (std::size_t k = 0; k < adu.size(); ++k)
            adu[k] = static_cast<std::uint16_t>(
                std::clamp(std::round(static_cast<double>(light.pixels[3 * k + 1]) * 65535.0 + p.biasADU), 0.0, 65535.0));
        FitsHeader header;
        header.addString("IMAGETYP", "LIGHT")
            .addReal("EXPTIME", p.exposureSeconds)
            .addString("DATE-OBS", truth_.lights[static_cast<std::size_t>(i)].dateObs)
            .addInteger("GAIN", 100)
            .addReal("CCD-TEMP", p.temperatureC)
            .addString("INSTRUME", "Velnor Synthetic Mono");
        char name[32];
        // Numbered from 0, unlike the names from fileName(), which start at 1.
        std::snprintf(name, sizeof name, "Light_%04d.fits", i);
        FitsFileWriter::writeUInt16(folder / name, p.width, p.height, adu, header);
        written.push_back(folder / name);
    }
    return written;
}

// Holds one frame in memory at a time and returns the paths by kind. An exception leaves the files
// written so far in place.
SampleNight::Written SampleNight::write(const std::filesystem::path& folder, const CancellationToken& cancellation,
                                        const std::function<void(std::string_view)>& log) const {
    Written written;
    written.folder = folder;
    for (FrameKind kind : {FrameKind::light, FrameKind::dark, FrameKind::flat, FrameKind::bias}) {
        const int n = count(kind);
        // A kind without frames gets no folder and no log line.
        if (n == 0) continue;
        const std::filesystem::path sub = folder / folderName(kind);
        std::filesystem::create_directories(sub);
        auto& list = kind == FrameKind::light  ? written.lights
                     : kind == FrameKind::dark ? written.darks
                     : kind == FrameKind::flat ? written.flats
                                               : written.biases;
        for (int i = 0; i < n; ++i) {
            const Frame f = frame(kind, i, cancellation);
            const std::filesystem::path path = sub / f.fileName;
            FitsFileWriter::writeUInt16(path, f.width, f.height, f.adu, f.header);
            list.push_back(path);
        }
        if (log) {
            // "bias frame" is spelled out so that adding an s gives a proper plural; the others
            // read "12 lights" or "1 dark".
            std::string label = kind == FrameKind::bias ? "bias frame" : kindName(kind);
            label[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(label[0])));
            log(std::to_string(n) + " " + label + (n == 1 ? "" : "s") + " in " + sub.string());
        }
    }
    std::filesystem::create_directories(folder);
    written.truth = folder / "truth.json";
    // Comes last, so a run that stops midway does not write a truth file for frames that are
    // missing.
    AtomicFile::write(written.truth, truth_.toJSON().dump(2) + "\n");
    return written;
}

// ---------------------------------------------------------------------------

nlohmann::json SampleNight::Truth::toJSON() const {
    using nlohmann::json;
    json stars = json::array();
    // The member needs this-> because the local array of the same name hides it.
    for (const Star& s : this->stars)
        stars.push_back({{"x", s.x}, {"y", s.y}, {"flux", s.flux}, {"red", s.red}, {"blue", s.blue}});
    json hot = json::array();
    for (const HotPixel& p : hotPixels) hot.push_back({{"x", p.x}, {"y", p.y}, {"electronsPerSecond", p.electronsPerSecond}});
    json frames = json::array();
    for (const FrameTruth& f : lights) {
        json defects = json::array();
        for (const DefectTruth& d : f.defects) {
            // Just the fields that belong to the kind are written, so a reader has to look at
            // "kind" first.
            json j = {{"kind", SampleNight::toString(d.kind)}};
            switch (d.kind) {
                case Defect::satelliteTrail:
                    // A braced pair of numbers becomes a JSON array; it would turn into an object
                    // only if its elements were pairs starting with a string.
                    j["from"] = {d.x0, d.y0};
                    j["to"] = {d.x1, d.y1};
                    j["sigma"] = d.sigma;
                    j["electrons"] = d.electrons;
                    break;
                case Defect::trailedStars: j["trail"] = {d.trailX, d.trailY}; break;
                case Defect::cloud:
                    j["center"] = {d.centerX, d.centerY};
                    j["radius"] = d.radius;
                    j["depth"] = d.depth;
                    break;
                case Defect::defocus: j["fwhm"] = d.fwhm; break;
            }
            defects.push_back(std::move(j));
        }
        // Array order is frame order, and "file" is relative to the folder that holds truth.json.
        frames.push_back({{"file", f.file},
                          {"transform", {{"a", f.transform.a}, {"b", f.transform.b}, {"tx", f.transform.tx}, {"ty", f.transform.ty}}},
                          {"rotationDegrees", f.rotationDegrees},
                          {"fwhm", f.fwhm},
                          {"temperatureC", f.temperatureC},
                          {"dateObs", f.dateObs},
                          {"defects", std::move(defects)}});
    }
    return json{{"width", width},
                {"height", height},
                {"seed", seed},
                {"bayerPattern", bayerPattern},
                {"exposureSeconds", exposureSeconds},
                {"electronsPerADU", electronsPerADU},
                {"biasADU", biasADU},
                {"site", {{"latitude", siteLatitude}, {"longitude", siteLongitude}}},
                {"transformMaps", "reference grid (light 0) to frame: (a*x - b*y + tx, b*x + a*y + ty)"},
                {"stars", std::move(stars)},
                {"hotPixels", std::move(hot)},
                {"lights", std::move(frames)},
                {"darks", darks},
                {"flats", flats},
                {"bias", biases}};
}

}  // namespace velnor::test
