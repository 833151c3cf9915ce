/*
 * Describes the develop controls as data and converts between a control's value and its slider
 * position. Each control has a function that hands out its descriptor: key, label, command-line
 * flag, digits, range, default, help and slider response. The response decides how `value` and
 * `sliderPosition` map the slider's travel to the range, and the two undo each other. Most
 * descriptors are built once and shared; the sky target is built per call because its limits
 * depend on the stretch mode.
 */
#include "core/develop/ParameterDescriptor.hpp"

#include <cmath>
#include <utility>

namespace velnor {

namespace {
// Stands in for a display transform when value and displayed number are the same.
double identity(double v) { return v; }
}  // namespace

// A transform that tests as empty is replaced by `identity`, so both can be called after
// construction without a check. Inside the initializers the bare names mean the parameters, not
// the members, so each test looks at the argument before it is moved from.
ParameterDescriptor::ParameterDescriptor(std::string key, std::string label, std::string cliFlag, std::string unit,
                                         int fractionDigits, ClosedRange range, double defaultValue, std::string help,
                                         Transform toDisplay, Transform fromDisplay, SliderResponse sliderResponse)
    : key(std::move(key)),
      label(std::move(label)),
      cliFlag(std::move(cliFlag)),
      unit(std::move(unit)),
      fractionDigits(fractionDigits),
      range(range),
      defaultValue(defaultValue),
      help(std::move(help)),
      toDisplay(toDisplay ? std::move(toDisplay) : Transform(identity)),
      fromDisplay(fromDisplay ? std::move(fromDisplay) : Transform(identity)),
      sliderResponse(sliderResponse) {}

// For controls shown in their own units: passes `identity` both ways and leaves the rest to the
// constructor above.
ParameterDescriptor::ParameterDescriptor(std::string key, std::string label, std::string cliFlag, std::string unit,
                                         int fractionDigits, ClosedRange range, double defaultValue, std::string help,
                                         SliderResponse sliderResponse)
    : ParameterDescriptor(std::move(key), std::move(label), std::move(cliFlag), std::move(unit), fractionDigits, range,
                          defaultValue, std::move(help), identity, identity, sliderResponse) {}

// A linear slider travels in the control's own units; the other responses travel from 0 to 1,
// which is the input `value` expects for them.
ClosedRange ParameterDescriptor::sliderRange() const {
    return sliderResponse.kind == SliderResponse::Kind::linear ? range : ClosedRange{0, 1};
}

// Turns a slider position into a control value. The curved responses return the exact range ends
// at or beyond 0 and 1, so rounding in the maths can't push a value past its limit. The linear
// response returns its input unchanged, even outside the range.
double ParameterDescriptor::value(double p) const {
    const double lo = range.lowerBound;
    const double hi = range.upperBound;
    switch (sliderResponse.kind) {
        case SliderResponse::Kind::linear: return p;
        case SliderResponse::Kind::logarithmic:
            if (p <= 0) return lo;
            if (p >= 1) return hi;
            // Equal slider steps multiply the value by equal factors. For 0.25 to 4, position 0.5
            // gives 0.25 * sqrt(16) = 1. The lower bound must be above 0, because it is a divisor
            // here.
            return lo * std::pow(hi / lo, p);
        case SliderResponse::Kind::offsetExponential: {
            if (p <= 0) return lo;
            if (p >= 1) return hi;
            const double k = sliderResponse.steepness;
            // Exponential growth shifted to start at 0, so unlike the logarithmic response it can
            // cover a range that begins at 0. The lower bound does not enter the formula: a range
            // starting elsewhere would jump near position 0. With an upper bound of 2 and a
            // steepness of 4, the middle gives (sqrt(9) - 1) / 4 = 0.5, a quarter of the range.
            return std::expm1(std::log1p(k * hi) * p) / k;
        }
    }
    // Reached only for a kind without a case above; it then acts as linear.
    return p;
}

// The inverse of `value`; a change to one curve needs the matching change in the other, or a
// slider would move when its value is read back. Values at or beyond a range end go to 0 or 1 on
// the curved responses, which also keeps zero and negative values out of the logarithm when the
// lower bound is positive.
double ParameterDescriptor::sliderPosition(double v) const {
    const double lo = range.lowerBound;
    const double hi = range.upperBound;
    switch (sliderResponse.kind) {
        case SliderResponse::Kind::linear: return v;
        case SliderResponse::Kind::logarithmic:
            if (v <= lo) return 0;
            if (v >= hi) return 1;
            // For 0.25 to 4, a value of 1 gives log(4) / log(16) = 0.5.
            return std::log(v / lo) / std::log(hi / lo);
        case SliderResponse::Kind::offsetExponential: {
            if (v <= lo) return 0;
            if (v >= hi) return 1;
            const double k = sliderResponse.steepness;
            // With an upper bound of 2 and a steepness of 4, 0.5 gives log(3) / log(9) = 0.5.
            return std::log1p(k * v) / std::log1p(k * hi);
        }
    }
    return v;
}

namespace {
using D = ParameterDescriptor;
const SliderResponse kLinear = SliderResponse::linear();
const SliderResponse kLog = SliderResponse::logarithmic();
const char* const kBalanceTrimHelpRed =
    "Trims the white balance Velnor measures on the stars: red against green. 1 leaves the measured balance alone. The "
    "same value as Temperature and Tint, by channel.";
const char* const kBalanceTrimHelpBlue =
    "Trims the white balance Velnor measures on the stars: blue against green. 1 leaves the measured balance alone. "
    "The same value as Temperature and Tint, by channel.";
}  // namespace

// The descriptor is a function-local static, built on the first call, so the returned reference
// stays good until the program shuts down. The controls below follow the same pattern.
const D& D::autoCropCoverage() {
    static const D d("autoCropCoverage", "Coverage", "--auto-crop", "", 2, {0.5, 1}, 0.7,
                     "Crops the master to the area covered by at least this share of the aligned frames, so drift "
                     "borders never reach the output. 1 keeps only what every frame covers.",
                     kLinear);
    return d;
}

const D& D::colorGrip() {
    static const D d("colorGrip", "Color Grip", "--color-grip", "", 2, {0, 1}, 0.2,
                     "How color rides the stretch. 0 lets bright glows converge to white; 1 keeps color ratios exact.",
                     kLinear);
    return d;
}

const D& D::blackLevel() {
    static const D d("blackLevel", "Black Point", "--black-level", "", 2, {0, 0.5}, 0,
                     "The black arrow of Levels: this display value becomes black and the rest rescales. 0 keeps the "
                     "pedestal for hand finishing. Drag the arrow under the histogram or type it. Hold Option (Alt or "
                     "Ctrl) while you drag to see what clips: the clipped pixels show in blue.",
                     kLinear);
    return d;
}

const D& D::dustContrast() {
    static const D d("dustContrast", "Dust Contrast", "--dust-contrast", "", 2, {0, 1}, 0,
                     "GHS with stars separated: 0 reads the stretch from the original, 1 from the starless layer "
                     "itself, which bites into the shadows. Dust lanes stand out; the sky stops being neutral and "
                     "star glows and the gradient residual show.",
                     kLinear);
    return d;
}

// The limits are reciprocals, so on the logarithmic slider the neutral 1 sits exactly in the
// middle and halving takes as much travel as doubling.
const D& D::temperature() {
    static const D d("temperature", "Temperature", "--temperature", "", 2, {0.25, 4}, 1,
                     "Cooler or warmer than the white balance Velnor measures on the stars. 1 is the measured "
                     "balance; below 1 more blue, above 1 more amber. Use it when the stars look too yellow or too "
                     "blue.",
                     kLog);
    return d;
}

const D& D::tint() {
    static const D d("tint", "Tint", "--tint", "", 2, {0.5, 2}, 1,
                     "Toward magenta or toward green, on top of the white balance Velnor measures on the stars. 1 is "
                     "the measured balance; above 1 red and blue both rise against green, below 1 green rises. "
                     "Through a duo-band filter the stars cannot say how blue the picture is, so this is a choice: "
                     "raise it to take an H-alpha nebula from brown toward pink.",
                     kLog);
    return d;
}

// Same range as `temperature` but linear, so the neutral 1 sits a fifth of the way along: (1 -
// 0.25) / 3.75 = 0.2.
const D& D::balanceTrimRed() {
    static const D d("balanceTrimRed", "Red Gain", "--balance-red", "", 2, {0.25, 4}, 1, kBalanceTrimHelpRed, kLinear);
    return d;
}

const D& D::balanceTrimBlue() {
    static const D d("balanceTrimBlue", "Blue Gain", "--balance-blue", "", 2, {0.25, 4}, 1, kBalanceTrimHelpBlue,
                     kLinear);
    return d;
}

const D& D::shadowTintRed() {
    static const D d("shadowTintRed", "Shadow Tint Red", "--shadow-tint-red", "", 1, {-10, 10}, 0,
                     "Red added to the dark sky, in levels of 255, fading out by the midtones. 0 keeps the darks "
                     "neutral as Velnor measures them; below 0 teal darks, above 0 warm darks.",
                     kLinear);
    return d;
}

const D& D::shadowTintBlue() {
    static const D d("shadowTintBlue", "Shadow Tint Blue", "--shadow-tint-blue", "", 1, {-10, 10}, 0,
                     "Blue added to the dark sky, in levels of 255, fading out by the midtones. 0 keeps the darks "
                     "neutral as Velnor measures them; below 0 yellow darks, above 0 blue darks.",
                     kLinear);
    return d;
}

const D& D::removeGreen() {
    static const D d("removeGreen", "Remove Green", "--remove-green", "", 2, {0, 1}, 0,
                     "Takes green out of the finished picture wherever it sits above the average of red and blue: a "
                     "sky colored by light pollution and the sensor's green bias comes out neutral, red nebula and "
                     "star colors stay. 0 is off, 1 takes all of it. OIII is teal and keeps its blue.",
                     kLinear);
    return d;
}

const D& D::saturation() {
    static const D d("saturation", "Saturation", "--saturation", "", 2, {0, 1}, 0,
                     "Makes the colors above the dark sky stronger: every channel's distance from gray grows by the "
                     "amount. 0 is off, 1 doubles it. The dark sky and its noise keep their measured color; the "
                     "effect comes in over the same band above the sky where the shadow tint fades out.",
                     kLinear);
    return d;
}

const D& D::floorLift() {
    static const D d("floorLift", "Floor Lift", "--floor-lift", "", 2, {0, 0.3}, 0,
                     "The output black of Levels: black becomes this display value, white stays white. Gives the "
                     "shadows under the sky level room to keep their detail. 0 is none.",
                     kLinear);
    return d;
}

// Logarithmic over 0.5 to 2, which puts the neutral 1 at the centre.
const D& D::contrast() {
    static const D d("contrast", "Contrast", "--contrast", "", 2, {0.5, 2}, 1,
                     "Tonal differences around the sky, as the slope of the output curve at the dark sky: 1 leaves "
                     "the picture as it is, 2 doubles them, 0.5 halves them. The sky brightness stays put and nothing "
                     "is re-solved.",
                     kLog);
    return d;
}

// The range and default repeat `oiiiStrengthRange` and `defaultOIIIStrength` from Palette.hpp as
// plain numbers, so change them together. `Palettes::apply` also limits the strength to 3.
const D& D::oiiiStrength() {
    static const D d("oiiiStrength", "OIII Strength", "--oiii-strength", "", 2, {1, 3}, 1.5,
                     "How much the OIII band is lifted before the Hubble colors are mixed. 1 leaves it as recorded "
                     "and the picture goes brown; higher values bring out the blue. The dark sky and the stars stay "
                     "as they are.",
                     kLinear);
    return d;
}

// The key is `smoothColorRadius`, unlike the function name; code that looks the control up by key
// needs that spelling.
const D& D::smoothColor() {
    static const D d("smoothColorRadius", "Smooth Color", "--smooth-color", "px", 0, {0, 64}, 0,
                     "Blurs chroma at this radius; luminance stays sharp. Removes color speckle; largely redundant "
                     "with Denoise.",
                     kLinear);
    return d;
}

// The curved slider gives small amounts more travel, and three digits keep them distinguishable.
// The range starts at 0, which a logarithmic response could not handle.
const D& D::starStretch() {
    static const D d("starStretch", "Star Stretch", "--star-stretch", "", 3, {0, 2}, 0.1,
                     "How much star light goes back into the picture before the stretch. 0 is no stars, 1 shows every "
                     "star as a plain stretch would, above 1 raises the stars against the nebula.",
                     SliderResponse::offsetExponential(SliderResponse::starAmountSteepness));
    return d;
}

const D& D::starDefinition() {
    static const D d("starDefinition", "Star Definition", "--star-definition", "", 0, {0, 10}, 0,
                     "Sharpens the stars with the star shape measured on this picture: tighter stars, their light and "
                     "color kept, no dark rims. 0 leaves them as they are; each step tightens them more and brightens "
                     "the faint ones, so Star Stretch may want to come down with it.",
                     kLinear);
    return d;
}

// Shares key, label and flag with `starStretch()` but has another range, default and slider, so
// the key alone doesn't tell which one a number belongs to: 1.5 is valid there and out of range
// here.
const D& D::legacyStarStretch() {
    static const D d("starStretch", "Star Stretch", "--star-stretch", "", 2, {0, 1}, 0.6,
                     "How much of the stretch the star layer gets. 0 leaves it linear (stars nearly gone), 1 stretches "
                     "it like the sky; 0.5 lands every star halfway between the two.",
                     kLinear);
    return d;
}

const D& D::denoiseStrength() {
    static const D d("denoiseStrength", "Strength", "--denoise", "", 2, {0, 1}, 0.9,
                     "NoiseXTerminator master strength. 0 skips the tool; 1 is maximum smoothing.", kLinear);
    return d;
}

D D::skyTarget(StretchMode mode) {
    double upper = 0.45;
    double standard = 0.15;
    switch (mode) {
        case StretchMode::contrast: upper = 0.45, standard = 0.15; break;
        case StretchMode::flat: upper = 0.6, standard = 0.25; break;
        case StretchMode::ghs: upper = 0.35, standard = 0.2; break;
    }
    return D("skyTarget", "Sky Target", "--sky-target", "", 2, {0.05, upper}, standard,
             "Brightness the sky background is stretched to. The default follows the stretch mode.", kLinear);
}

// Picks the descriptor that fits how stars are rendered; every rendering other than `scene` gets
// the legacy one. Both are shared statics, so returning a reference is fine.
const D& D::starStretch(StarRendering rendering) {
    return rendering == StarRendering::scene ? starStretch() : legacyStarStretch();
}

}  // namespace velnor
