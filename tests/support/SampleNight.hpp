#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"
#include "tests/support/FitsFileWriter.hpp"

namespace velnor::test {

/// A synthetic night with known truth, for tests, benchmarks and the demo.
///
/// The sky is a fixed star field (Moffat profiles, β = 3, varied colours and a
/// power-law spread of brightness) over a faint emission nebula, seen through a
/// one-shot-colour camera with an RGGB mosaic: sky glow with a gradient,
/// vignetting, dust shadows and pixel response non-uniformity, photon and read
/// noise, a bias level with a column pattern, dark current with fixed hot
/// pixels, 16-bit samples. Every light is shifted (steady drift plus dither) and
/// slightly turned against the first light, which is the reference; chosen
/// lights carry defects. Darks, flats and bias frames match the lights.
///
/// Everything is a pure function of the parameters: the same seed gives the
/// same bytes, whatever the number of cores. Rendering is row-parallel; the
/// const operations may run on several threads at once.
class SampleNight {
public:
    enum class Defect { satelliteTrail, trailedStars, cloud, defocus };
    /// "satelliteTrail", "trailedStars", "cloud", "defocus".
    static std::string toString(Defect defect);
    /// The defect of such a text, or nothing.
    static std::optional<Defect> defectFromString(std::string_view text);

    /// A defect to put on one light (index from 0).
    struct PlannedDefect {
        int frame = 0;
        Defect kind = Defect::satelliteTrail;
    };

    struct Parameters {
        std::int64_t width = 1600;   ///< pixels, 32 to 30000
        std::int64_t height = 1200;  ///< pixels, 32 to 30000
        int lights = 12;             ///< 1 to 10000
        int darks = 5;               ///< 0 to 10000, as the other calibration counts
        int flats = 5;
        int biases = 5;
        std::uint64_t seed = 1;
        /// Stars whose centre lies on the reference frame; 0 chooses 160 per
        /// megapixel (about 300 at 1600 × 1200). Stars also fill the margin that
        /// drift brings into view.
        int starCount = 0;
        /// Hot pixels; below 0 chooses one per 5000 pixels.
        int hotPixelCount = -1;
        double exposureSeconds = 120;
        double flatExposureSeconds = 2;
        double biasExposureSeconds = 0.001;
        double gain = 100;              ///< the camera's gain setting (GAIN card)
        double electronsPerADU = 0.8;   ///< EGAIN
        double biasADU = 500;
        double readNoiseElectrons = 3.5;
        double darkCurrent = 0.02;      ///< electrons per second per ordinary pixel
        double temperatureC = -10;      ///< set point; CCD-TEMP wanders ±0.15 around it
        double skyElectrons = 600;      ///< sky background per pixel and light, green channel
        double seeingFWHM = 3.0;        ///< pixels; varies a little from light to light
        double driftPerFrame = 1.5;     ///< pixels of steady drift between lights
        double ditherPixels = 5;        ///< largest random offset per light along each axis
        double rotationPerFrameDegrees = 0.02;
        bool nebula = true;
        std::vector<PlannedDefect> defects;
    };

    /// The defect plan of the demo night: nothing below 3 lights; a satellite
    /// trail in the middle for 3 to 7 lights; from 8 lights a satellite trail,
    /// trailed stars, a cloud and a defocused light at about 1/4, 5/12, 7/12
    /// and 3/4 of the night. The reference light 0 is never spoiled.
    static std::vector<PlannedDefect> standardDefects(int lights);
    /// "trailedStars on light 6, cloud on light 9": each defect with its light
    /// numbered as the light's file is (from 1); empty for no defect.
    static std::string describe(const std::vector<PlannedDefect>& defects);

    /// Maps a point of the reference grid to the frame: (a·x − b·y + tx, b·x + a·y + ty).
    struct Transform {
        double a = 1, b = 0, tx = 0, ty = 0;
        std::array<double, 2> apply(double x, double y) const { return {a * x - b * y + tx, b * x + a * y + ty}; }
        /// The reference point that maps onto frame point (x, y).
        std::array<double, 2> inverse(double x, double y) const;
    };

    /// A star on the reference grid. `flux` is the total electrons one light
    /// collects in the green channel; `red` and `blue` are the channel
    /// responses relative to green (green is 1).
    struct Star {
        double x = 0, y = 0, flux = 0, red = 1, blue = 1;
    };

    struct HotPixel {
        std::int64_t x = 0, y = 0;
        double electronsPerSecond = 0;
    };

    /// What spoils a light, in that frame's pixels.
    struct DefectTruth {
        Defect kind = Defect::satelliteTrail;
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  ///< satellite trail: its ends on the frame border
        double sigma = 0;                       ///< satellite trail: Gaussian width in pixels
        double electrons = 0;                   ///< satellite trail: peak electrons per pixel
        double trailX = 0, trailY = 0;          ///< trailed stars: the star's path during the exposure
        double centerX = 0, centerY = 0, radius = 0, depth = 0;  ///< cloud: where and how much light it takes
        double fwhm = 0;                        ///< defocus: star FWHM in pixels
    };

    struct FrameTruth {
        std::string file;         ///< path below the night folder, e.g. "lights/Light_....fits"
        Transform transform;      ///< reference grid → this frame
        double rotationDegrees = 0;
        double fwhm = 0;          ///< star FWHM in pixels
        double temperatureC = 0;  ///< CCD-TEMP
        std::string dateObs;      ///< DATE-OBS (UTC)
        std::vector<DefectTruth> defects;
    };

    struct Truth {
        std::int64_t width = 0, height = 0;
        std::uint64_t seed = 0;
        std::string bayerPattern = "RGGB";
        double exposureSeconds = 0;  ///< of lights and darks
        double electronsPerADU = 0;
        double biasADU = 0;
        std::vector<Star> stars;  ///< brightest first
        std::vector<HotPixel> hotPixels;
        std::vector<FrameTruth> lights;
        std::vector<std::string> darks, flats, biases;  ///< paths below the night folder
        /// The truth file's content.
        nlohmann::json toJSON() const;
    };

    enum class FrameKind { light, dark, flat, bias };

    /// One rendered frame as a camera would store it.
    struct Frame {
        FrameKind kind = FrameKind::light;
        int index = 0;
        std::string fileName;
        std::int64_t width = 0, height = 0;
        std::vector<std::uint16_t> adu;  ///< width × height raw samples, top row first
        FitsHeader header;               ///< the cards after the mandatory ones
        /// The samples as a FITS reader decodes them: adu / 65535.
        std::vector<float> samples() const;
    };

    struct Written {
        std::filesystem::path folder;
        std::vector<std::filesystem::path> lights, darks, flats, biases;
        std::filesystem::path truth;
    };

    /// Lays out the night (stars, transforms, sensor maps). Throws
    /// `PreconditionError` for parameters outside their ranges or a defect
    /// planned on a light that does not exist.
    explicit SampleNight(Parameters parameters);
    /// The default night (1600 × 1200, 12 lights, 5 darks, 5 flats, 5 bias frames, no defects).
    SampleNight();

    const Parameters& parameters() const { return parameters_; }
    const Truth& truth() const { return truth_; }

    /// Renders frame `index` of the kind (index from 0, below that kind's count).
    Frame frame(FrameKind kind, int index, const CancellationToken& cancellation = CancellationToken::none) const;

    /// Light `index` as a perfectly calibrated and demosaiced frame would look:
    /// every pixel rendered in all three channels, with sky, gradient, nebula,
    /// stars, defects and photon and read noise, but no bias, dark current, hot
    /// pixels, vignetting or pixel response. Units match `Frame::samples()`
    /// (electrons / EGAIN / 65535).
    ImageBuffer lightImage(int index, const CancellationToken& cancellation = CancellationToken::none) const;

    /// Writes "lights", "darks", "flats" and "bias" folders of FITS files and
    /// "truth.json" into `folder` (created when missing); every file through a
    /// temporary name. `log` gets one line per folder written.
    Written write(const std::filesystem::path& folder, const CancellationToken& cancellation = CancellationToken::none,
                  const std::function<void(std::string_view)>& log = {}) const;

    /// Writes the lights as a mono camera's FITS files "Light_NNNN.fits" into
    /// `folder` (created when missing): the green channel of `lightImage` plus
    /// the bias, with no Bayer pattern. Returns their paths in order.
    std::vector<std::filesystem::path> writeMonoLights(const std::filesystem::path& folder) const;

private:
    struct RenderStar;
    struct Dust {
        double x = 0, y = 0, radius = 0, depth = 0;
    };

    void layOutSensor();
    void layOutNebula();
    std::vector<RenderStar> starsInFrame(int light) const;
    /// Renders light `index` as the camera's mosaic (into `mosaic`) or as the
    /// calibrated RGB picture of `lightImage` (into `rgb`); exactly one is given.
    void renderLight(int index, const CancellationToken& cancellation, std::vector<std::uint16_t>* mosaic,
                     Samples* rgb) const;
    double startTime(FrameKind kind, int index) const;
    double exposure(FrameKind kind) const;
    int count(FrameKind kind) const;
    double skyShape(double x, double y) const;
    std::string fileName(FrameKind kind, int index) const;
    FitsHeader header(FrameKind kind, int index) const;

    Parameters parameters_;
    Truth truth_;
    std::vector<double> skyFactor_;    ///< per light: sky brightness against the mean
    std::vector<float> flatResponse_;  ///< vignetting × dust × pixel response, per pixel
    std::vector<float> darkRate_;      ///< electrons per second, per pixel
    std::vector<float> columnBias_;    ///< ADU, per column
    std::vector<float> nebula_;        ///< electrons per light, 3 channels, coarse grid on the reference frame
    std::int64_t nebulaWidth_ = 0, nebulaHeight_ = 0;
    double nebulaOriginX_ = 0, nebulaOriginY_ = 0;
    std::array<double, 5> sky_{};      ///< sky gradient: 1 + s0·u + s1·v + s2·u² + s3·u·v + s4·v²
    std::vector<Dust> dust_;           ///< dust shadows on the sensor window
};

}  // namespace velnor::test
