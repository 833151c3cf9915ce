/*
 * Assembles the GLSL compute shader text for the preview. build() writes constants shared with the
 * C++ side and appends one literal holding all kernels, source() keeps that text for reuse, and
 * kernelSource() puts a version line and a define in front that selects a single kernel's section.
 * In the shader text, stretchLayer turns source pixels into a stretched picture, the chroma
 * kernels split, blur and rejoin it, and combine adds palette, stars and colour adjustments. The
 * composite then feeds both reduceStatistics and encodeDisplay.
 */
#include "core/stretch/MetalPreviewShaders.hpp"

#include <cstdio>

#include "core/stretch/PreviewReadout.hpp"

namespace velnor::MetalPreviewShaders {

namespace {

// Decimal text of a float that reads back to the same value in GLSL.
std::string floatText(float value) {
    char buffer[48];
    // Nine significant digits are enough for any finite 32-bit float to survive the trip through
    // decimal text.
    std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(value));
    std::string text = buffer;
    // A whole number prints without a point, so 1 becomes 1.0 and stays a float literal; 0.5 and
    // 1e+10 already read as floats.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// The constants have to precede the literal because GLSL needs a declaration before its use:
// COUNTER_COUNT, near the top of the literal, is computed from HISTOGRAM_BINS.
std::string build() {
    std::string s;
    s += "// Modes of StretchUniforms, renderings and palette of ComposeUniforms.\n";
    // These numbers must match what the host writes into StretchUniforms.mode. In stretchPixel the
    // gains are applied before the offsets are subtracted, and the curve then runs on luminance.
    // With grip 1 all channels are scaled by one factor, which keeps their ratios; with grip 0
    // each channel goes through the curve alone, and values between mix the two. Only the flat
    // branch uses strength, which blends the curved value with its input.
    s += "const uint MODE_FLAT = " + std::to_string(0) + "u;\n";
    // This mode reads two tables from one buffer. Each has tableSampleCount + 1 samples, because
    // interpolation in the last interval reads the sample after it, so the second starts at
    // tableSampleCount + 1. The index x / (x + scale) * (1 + scale) * count spaces samples more
    // closely near 0 when scale is positive: with scale 1 and count 4, x = 1/3 already lands on
    // sample 2. Inputs outside (0, 1) use the exact formula instead.
    s += "const uint MODE_GHS = " + std::to_string(1) + "u;\n";
    // Here the offsets are subtracted before the gains, the reverse of stretchPixel, so the two
    // sets of uniforms are not interchangeable. The midtone formula sends a luminance equal to
    // midtone to 0.5: with m = l = 0.25 it is -0.1875 / -0.375. The output contrast that may
    // follow keeps the pivot fixed: with pivot 0.2 and slope 2, 0.1 falls to 0.05 and 0.6 rises to
    // 0.8.
    s += "const uint MODE_CONTRAST = " + std::to_string(2) + "u;\n";
    // With this value combine skips the star step and its highlight shoulder. The later steps
    // still run in a fixed order: green removal, saturation, shadow tint, floor lift. The
    // saturation weight rises and the tint weight falls across the same range above the neutral
    // sky, so with a sky of 0.1 and a fade of 0.2, a level of 0.2 gives 0.5 for both. The lift
    // comes last, so the tint's clamp at 0 cannot undercut the new floor.
    s += "const uint RENDERING_NONE = " + std::to_string(0) + "u;\n";
    // The star buffer holds a whole picture here, so combine subtracts the base to get the star
    // light. That difference can be negative, which is why only the sum is clamped at 0. The
    // shoulder then compresses the brightest channel: with a start of 0.8, a peak of 1.0 becomes
    // 0.9, and the colour moves halfway to white at that level.
    s += "const uint RENDERING_SCENE = " + std::to_string(1) + "u;\n";
    // The star buffer already holds the light alone, so picture and stars are each clamped at 0
    // before the sum. In both renderings, star light whose red and blue exceed green has its green
    // raised to the smaller of the two, then is scaled back to its former mean.
    s += "const uint RENDERING_LAYER = " + std::to_string(2) + "u;\n";
    // Any other palette value leaves the colours alone. The mapping runs before the stars are
    // added, so star colours are not remapped.
    s += "const uint PALETTE_HUBBLE = " + std::to_string(1) + "u;\n";
    // The share of red in the new green channel. A red of 0.4 and a lifted blue of 0.2 give a
    // green of 0.5 * 0.4 + 0.5 * 0.2 = 0.3.
    s += "const float HUBBLE_GREEN_FROM_HALPHA = " + floatText(0.5f) + ";\n";
    // The counter buffer needs 2 + 3 * bins entries: pixels with all channels below the black
    // limit, pixels with at least one channel at or above the white limit, then the red, green and
    // blue histograms. Each work group counts in shared memory and adds its totals atomically,
    // with barriers so that clearing, counting and adding do not overlap. The kernel does not
    // clear the buffer, so the host must zero it before each reduction or the old counts remain in
    // the totals.
    s += "const uint HISTOGRAM_BINS = " + std::to_string(PreviewReadout::histogramBins) + "u;\n";
    // encodeDisplay substitutes this colour only when painting is on and all three channels lie
    // below the black limit, the same test as the first counter. It passes through the usual 8-bit
    // rounding, where 0.5 gives 128 and NaN gives 0. Blue goes into the lowest byte and 255 into
    // the highest.
    s += "const vec3 PAINT_COLOR = vec3(" + floatText(PreviewReadout::blackClippingPaint[0]) + ", " +
         floatText(PreviewReadout::blackClippingPaint[1]) + ", " + floatText(PreviewReadout::blackClippingPaint[2]) +
         ");\n";
    // The uniform structs contain only 4-byte scalars, so std430 packs them without gaps and the
    // host must write the same fields in the same order. Pixels are numbered across a row of work
    // groups and then down the rows, and a dispatch may have spare threads: 1000 pixels in 4
    // groups of 256 leave 24, which return at once. reduceStatistics differs, as each thread
    // strides by the grid size until the picture is covered, so a smaller dispatch still counts
    // each pixel.
    s += R"GLSL(const float DIVISOR_FLOOR = 1e-9;
const uint COUNTER_COUNT = 2u + 3u * HISTOGRAM_BINS;
const float CHROMA_R = 0.2126;
const float CHROMA_G = 0.7152;
const float CHROMA_B = 0.0722;

layout(local_size_x = 256) in;

struct StretchUniforms {
    uint pixelCount; uint source; uint mode; uint boundHighlights; uint tableSampleCount;
    float starAmount;
    float gainR; float gainG; float gainB;
    float offsetR; float offsetG; float offsetB;
    float span;
    float weightR; float weightG; float weightB;
    float grip; float contrast; float pivot; float blackPoint; float blackLevel; float strength;
    float scaleA; float scaleB; float flatD; float flatKnee;
    float pass1D; float pass1B; float pass1SP; float pass1HP; float pass1Lo; float pass1Hi;
    float pass2D; float pass2B; float pass2SP; float pass2HP; float pass2Lo; float pass2Hi;
    float ghsReset; float midtone; float shoulderStart;
};

struct ComposeUniforms {
    uint width; uint height; uint rendering; uint smoothRadius;
    float floorLift; float shoulderStart; float blackLimit; float whiteLimit;
    uint palette; float oiiiStrength; float neutralSkyLevel;
    float shadowTintRed; float shadowTintBlue; float shadowTintFade;
    float removeGreen; float saturation; uint paintClipping;
};

struct GHSPass { float d; float b; float sp; float hp; float lo; float hi; };

// The pixel of this thread: work groups spread over x, then rows of groups over y.
uint pixelIndex() {
    return gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
}

#define LOAD3(buffer, p) vec3(buffer[3u * (p)], buffer[3u * (p) + 1u], buffer[3u * (p) + 2u])
#define STORE3(buffer, p, c) { buffer[3u * (p)] = (c).r; buffer[3u * (p) + 1u] = (c).g; buffer[3u * (p) + 2u] = (c).b; }

// Cosmetics: the highlight shoulder and its whitening.
float highlightShoulder(float m, float start) {
    if (m <= start) return m;
    float h = 1.0 - start;
    float o = (m - start) / h;
    return start + h * o / (1.0 + o);
}

float highlightWhitening(float m, float start) {
    if (m <= start) return 0.0;
    float o = (m - start) / (1.0 - start);
    return o * o / (1.0 + o * o);
}

// Cosmetics::shoulderRGB.
vec3 shoulderRGB(vec3 c, float start) {
    float m = max(c.r, max(c.g, c.b));
    if (!(m > start)) return max(c, vec3(0.0));
    float rolled = highlightShoulder(m, start);
    vec3 linked = max(c, vec3(0.0)) * rolled / m;
    return linked + (vec3(rolled) - linked) * highlightWhitening(m, start);
}

// Channel values that are not numbers count as 0, as on the CPU.
vec3 finiteOrZero(vec3 c) {
    return vec3(isnan(c.r) ? 0.0 : c.r, isnan(c.g) ? 0.0 : c.g, isnan(c.b) ? 0.0 : c.b);
}

#if defined(KERNEL_stretchLayer)
layout(std430, binding = 0) readonly buffer Source { float source[]; };
layout(std430, binding = 1) readonly buffer Stars { float stars[]; };
layout(std430, binding = 2) writeonly buffer Out { float outPicture[]; };
layout(std430, binding = 3) readonly buffer Uniforms { StretchUniforms u; };
layout(std430, binding = 4) readonly buffer Tables { float tables[]; };

float luminance(vec3 c) { return u.weightR * c.r + u.weightG * c.g + u.weightB * c.b; }

// CurveTable::value inside (0, 1).
float tableValue(uint start, float scale, uint count, float x) {
    float t = x / (x + scale) * (1.0 + scale) * float(count);
    uint i = min(count - 1u, uint(t));
    float s0 = tables[start + i];
    float s1 = tables[start + i + 1u];
    return s0 + (s1 - s0) * (t - float(i));
}

// NormalizedAsinh with knee b.
float hmsCurve(float x, float d, float b) {
    if (!(d > 0.0)) return x;
    return (asinh(d * x + b) - asinh(b)) / (asinh(d + b) - asinh(b));
}

float flatCurve(float x) {
    if (x > 0.0 && x < 1.0) return tableValue(0u, u.scaleA, u.tableSampleCount, x);
    return hmsCurve(x, u.flatD, u.flatKnee);
}

// A power whose base is never negative (the hyperbolic terms' bases are at least 1
// for a valid curve; anything else is held at the smallest positive float).
float positivePow(float base, float e) { return pow(max(base, 1.17549435e-38), e); }

float ghsF(GHSPass p, float t) {
    if (!(p.d > 0.0)) return t;
    return (1.0 - positivePow(1.0 + p.d * p.b * t, -1.0 / p.b)) / p.d;
}

float ghsSlope(GHSPass p, float t) {
    if (!(p.d > 0.0)) return 1.0;
    return positivePow(1.0 + p.d * p.b * t, -(1.0 + p.b) / p.b);
}

// Stretch::GHSCurve::raw.
float ghsRaw(GHSPass p, float x) {
    if (x >= p.hp) return ghsF(p, p.hp - p.sp) + ghsSlope(p, p.hp - p.sp) * (x - p.hp);
    if (x >= p.sp) return ghsF(p, x - p.sp);
    return -ghsF(p, p.sp - x);
}

float ghsExact(GHSPass p, float x) {
    if (p.hi > p.lo) return (ghsRaw(p, x) - p.lo) / (p.hi - p.lo);
    return x;
}

float ghsPass(GHSPass p, uint start, float scale, float x) {
    if (x > 0.0 && x < 1.0) return tableValue(start, scale, u.tableSampleCount, x);
    return ghsExact(p, x);
}

// HMSTransfer.
float hmsTransfer(float x, float bp) { return max(0.0, (x - bp) / max(DIVISOR_FLOOR, 1.0 - bp)); }

// OutputBlackPoint.
float outputBlackPoint(float y, float level) {
    if (level > 0.0) return max(0.0, (y - level) / max(DIVISOR_FLOOR, 1.0 - level));
    return y;
}

// The solution's whole tabled curve (FlatSolution::tableCurve; for GHS each pass from its own table).
float transfer(float x) {
    if (u.mode == MODE_FLAT) {
        float y = outputBlackPoint(flatCurve(hmsTransfer(x, u.blackPoint)), u.blackLevel);
        return u.strength < 1.0 ? x + u.strength * (y - x) : y;
    }
    GHSPass p1 = GHSPass(u.pass1D, u.pass1B, u.pass1SP, u.pass1HP, u.pass1Lo, u.pass1Hi);
    GHSPass p2 = GHSPass(u.pass2D, u.pass2B, u.pass2SP, u.pass2HP, u.pass2Lo, u.pass2Hi);
    float t1 = ghsPass(p1, 0u, u.scaleA, hmsTransfer(x, u.blackPoint));
    float r = max(0.0, (t1 - u.ghsReset) / max(DIVISOR_FLOOR, 1.0 - u.ghsReset));
    return outputBlackPoint(ghsPass(p2, u.tableSampleCount + 1u, u.scaleB, r), u.blackLevel);
}

// Stretch::contrastCurve.
float contrastCurve(float y, float pivot, float k) {
    if (k == 1.0 || !(y > 0.0 && y < 1.0) || !(pivot < 1.0)) return y;
    float p = max(0.0, pivot);
    if (y <= p) return p * pow(y / p, k);
    return 1.0 - (1.0 - p) * pow((1.0 - y) / (1.0 - p), k);
}

vec3 contrastRGB(vec3 c) {
    float l = luminance(c);
    if (!(l > 0.0 && l < 1.0)) return c;
    return c * (contrastCurve(l, u.pivot, u.contrast) / l);
}

// The stretch kernel of the flat and hyperbolic families (Stretch::stretchPixel).
vec3 stretchPixel(vec3 src) {
    vec3 x = max(vec3(0.0), src * vec3(u.gainR, u.gainG, u.gainB) - vec3(u.offsetR, u.offsetG, u.offsetB));
    float l = luminance(x);
    if (!(l > 0.0)) return vec3(0.0);
    vec3 rgb = x * (transfer(l) / l);
    if (u.grip < 1.0)
        rgb = u.grip * rgb + (1.0 - u.grip) * vec3(transfer(x.r), transfer(x.g), transfer(x.b));
    if (u.contrast != 1.0) rgb = contrastRGB(rgb);
    return rgb;
}

// The contrast (midtones) stretch (Stretch::applyContrast).
vec3 contrastPixel(vec3 src) {
    vec3 x = max(vec3(0.0), src - vec3(u.offsetR, u.offsetG, u.offsetB)) * vec3(u.gainR, u.gainG, u.gainB) / u.span;
    float l = luminance(x);
    if (!(l > 0.0)) return vec3(0.0);
    float m = u.midtone;
    float lifted = l >= 1.0 ? 1.0 : (m - 1.0) * l / ((2.0 * m - 1.0) * l - m);
    vec3 rgb = x * (lifted / l);
    if (u.contrast != 1.0) rgb = contrastRGB(rgb);
    return rgb;
}

void main() {
    uint p = pixelIndex();
    if (p >= u.pixelCount) return;
    vec3 src = finiteOrZero(LOAD3(source, p));
    if (u.starAmount > 0.0) src += u.starAmount * max(vec3(0.0), finiteOrZero(LOAD3(stars, p)));
    vec3 rgb = u.mode == MODE_CONTRAST ? contrastPixel(src) : stretchPixel(src);
    rgb = u.boundHighlights != 0u ? shoulderRGB(rgb, u.shoulderStart) : max(rgb, vec3(0.0));
    STORE3(outPicture, p, rgb);
}
#endif

#if defined(KERNEL_chromaSplit)
// Cosmetics::smoothChroma, first step: luma and the two chroma planes.
layout(std430, binding = 0) readonly buffer Base { float basePicture[]; };
layout(std430, binding = 1) writeonly buffer Luma { float luma[]; };
layout(std430, binding = 2) writeonly buffer Cr { float cr[]; };
layout(std430, binding = 3) writeonly buffer Cb { float cb[]; };
layout(std430, binding = 4) readonly buffer Compose { ComposeUniforms c; };

void main() {
    uint p = pixelIndex();
    if (p >= c.width * c.height) return;
    vec3 rgb = LOAD3(basePicture, p);
    float y = CHROMA_R * rgb.r + CHROMA_G * rgb.g + CHROMA_B * rgb.b;
    luma[p] = y;
    cr[p] = rgb.r - y;
    cb[p] = rgb.b - y;
}
#endif

#if defined(KERNEL_blurRows) || defined(KERNEL_blurColumns)
// BoxBlur over one direction: the mean of the window clipped to the line.
layout(std430, binding = 0) readonly buffer CrIn { float crIn[]; };
layout(std430, binding = 1) readonly buffer CbIn { float cbIn[]; };
layout(std430, binding = 2) writeonly buffer CrOut { float crOut[]; };
layout(std430, binding = 3) writeonly buffer CbOut { float cbOut[]; };
layout(std430, binding = 4) readonly buffer Compose { ComposeUniforms c; };

void main() {
    uint p = pixelIndex();
    if (p >= c.width * c.height) return;
    uint x = p % c.width;
    uint y = p / c.width;
#if defined(KERNEL_blurRows)
    uint start = y * c.width; uint stride = 1u; uint count = c.width; uint i = x;
#else
    uint start = x; uint stride = c.width; uint count = c.height; uint i = y;
#endif
    uint lo = i > c.smoothRadius ? i - c.smoothRadius : 0u;
    uint hi = min(count - 1u, i + min(c.smoothRadius, count));
    float sumR = 0.0;
    float sumB = 0.0;
    for (uint k = lo; k <= hi; ++k) {
        sumR += crIn[start + k * stride];
        sumB += cbIn[start + k * stride];
    }
    float n = float(hi - lo + 1u);
    crOut[p] = sumR / n;
    cbOut[p] = sumB / n;
}
#endif

#if defined(KERNEL_chromaJoin)
// Cosmetics::smoothChroma, last step: the picture from luma and blurred chroma.
layout(std430, binding = 0) readonly buffer Luma { float luma[]; };
layout(std430, binding = 1) readonly buffer Cr { float cr[]; };
layout(std430, binding = 2) readonly buffer Cb { float cb[]; };
layout(std430, binding = 3) writeonly buffer Smoothed { float smoothed[]; };
layout(std430, binding = 4) readonly buffer Compose { ComposeUniforms c; };

float unitOrZero(float v) { return v > 0.0 ? min(v, 1.0) : 0.0; }

void main() {
    uint p = pixelIndex();
    if (p >= c.width * c.height) return;
    float y = luma[p];
    float r = cr[p];
    float b = cb[p];
    vec3 rgb = vec3(unitOrZero(y + r), unitOrZero(y - (CHROMA_R * r + CHROMA_B * b) / CHROMA_G), unitOrZero(y + b));
    STORE3(smoothed, p, rgb);
}
#endif

#if defined(KERNEL_combine)
// The composition: Palettes::apply, the star light (StarSeparator::recombine or
// addCombine after StarColor::removeMagenta), then Cosmetics::removeGreen,
// saturate, tintShadows and liftFloor.
layout(std430, binding = 0) readonly buffer Base { float basePicture[]; };
layout(std430, binding = 1) readonly buffer Stars { float starPicture[]; };
layout(std430, binding = 2) readonly buffer Smoothed { float smoothed[]; };
layout(std430, binding = 3) writeonly buffer Composite { float composite[]; };
layout(std430, binding = 4) readonly buffer Compose { ComposeUniforms c; };

vec3 starLightAt(uint p) {
    vec3 stars = LOAD3(starPicture, p);
    if (c.rendering == RENDERING_SCENE) return stars - LOAD3(basePicture, p);
    return stars;
}

vec3 removeStarMagenta(vec3 s) {
    float floorRB = min(s.r, s.b);
    float mean = (s.r + s.g + s.b) / 3.0;
    if (!(floorRB > s.g && mean > 0.0)) return s;
    return vec3(s.r, floorRB, s.b) * (mean / ((s.r + floorRB + s.b) / 3.0));
}

void main() {
    uint p = pixelIndex();
    if (p >= c.width * c.height) return;
    vec3 rgb = LOAD3(smoothed, p);
    if (c.palette == PALETTE_HUBBLE) {
        float oiii = (rgb.g + rgb.b) / 2.0;
        float lifted = max(0.0, c.neutralSkyLevel + c.oiiiStrength * (oiii - c.neutralSkyLevel));
        rgb = vec3(rgb.r, HUBBLE_GREEN_FROM_HALPHA * rgb.r + (1.0 - HUBBLE_GREEN_FROM_HALPHA) * lifted, lifted);
    }
    if (c.rendering != RENDERING_NONE) {
        vec3 s = removeStarMagenta(starLightAt(p));
        if (c.rendering == RENDERING_SCENE)
            rgb = shoulderRGB(max(vec3(0.0), rgb + s), c.shoulderStart);
        else
            rgb = shoulderRGB(max(rgb, vec3(0.0)) + max(s, vec3(0.0)), c.shoulderStart);
    }
    if (c.removeGreen > 0.0) {
        float excess = rgb.g - (rgb.r + rgb.b) / 2.0;
        if (excess > 0.0) rgb.g -= c.removeGreen * excess;
    }
    if (c.saturation > 0.0) {
        float level = (rgb.r + rgb.g + rgb.b) / 3.0;
        float weight = clamp((level - c.neutralSkyLevel) / c.shadowTintFade, 0.0, 1.0);
        if (weight > 0.0) rgb = max(vec3(0.0), vec3(level) + (rgb - vec3(level)) * (1.0 + c.saturation * weight));
    }
    if (c.shadowTintRed != 0.0 || c.shadowTintBlue != 0.0) {
        float level = (rgb.r + rgb.g + rgb.b) / 3.0;
        float weight = clamp(1.0 - (level - c.neutralSkyLevel) / c.shadowTintFade, 0.0, 1.0);
        if (weight > 0.0) {
            rgb.r = max(0.0, rgb.r + c.shadowTintRed * weight);
            rgb.b = max(0.0, rgb.b + c.shadowTintBlue * weight);
        }
    }
    if (c.floorLift > 0.0) rgb = vec3(c.floorLift) + (1.0 - c.floorLift) * rgb;
    STORE3(composite, p, rgb);
}
#endif

#if defined(KERNEL_reduceStatistics)
// PreviewReadout: clipping counts and the histogram of each channel.
layout(std430, binding = 0) readonly buffer Composite { float composite[]; };
layout(std430, binding = 1) readonly buffer Compose { ComposeUniforms c; };
layout(std430, binding = 2) buffer Counters { uint counters[]; };

shared uint groupCounters[COUNTER_COUNT];

// PreviewReadout::histogramBin: values that are not numbers fall in bin 0.
uint histogramBin(float v) {
    float scaled = v * float(HISTOGRAM_BINS);
    if (isnan(scaled) || !(scaled > 0.0)) return 0u;
    if (scaled >= float(HISTOGRAM_BINS - 1u)) return HISTOGRAM_BINS - 1u;
    return uint(scaled);
}

void main() {
    uint local = gl_LocalInvocationIndex;
    for (uint i = local; i < COUNTER_COUNT; i += gl_WorkGroupSize.x) groupCounters[i] = 0u;
    barrier();
    uint count = c.width * c.height;
    uint gridSize = gl_NumWorkGroups.x * gl_NumWorkGroups.y * gl_WorkGroupSize.x;
    for (uint p = pixelIndex(); p < count; p += gridSize) {
        vec3 rgb = LOAD3(composite, p);
        if (rgb.r < c.blackLimit && rgb.g < c.blackLimit && rgb.b < c.blackLimit) atomicAdd(groupCounters[0], 1u);
        if (rgb.r >= c.whiteLimit || rgb.g >= c.whiteLimit || rgb.b >= c.whiteLimit) atomicAdd(groupCounters[1], 1u);
        atomicAdd(groupCounters[2u + histogramBin(rgb.r)], 1u);
        atomicAdd(groupCounters[2u + HISTOGRAM_BINS + histogramBin(rgb.g)], 1u);
        atomicAdd(groupCounters[2u + 2u * HISTOGRAM_BINS + histogramBin(rgb.b)], 1u);
    }
    barrier();
    for (uint i = local; i < COUNTER_COUNT; i += gl_WorkGroupSize.x) {
        uint n = groupCounters[i];
        if (n != 0u) atomicAdd(counters[i], n);
    }
}
#endif

#if defined(KERNEL_encodeDisplay)
// DisplayImage::displayImage with PreviewReadout::paintBlackClipping: 8-bit
// blue, green, red, 255 per pixel.
layout(std430, binding = 0) readonly buffer Composite { float composite[]; };
layout(std430, binding = 1) writeonly buffer Display { uint display[]; };
layout(std430, binding = 2) readonly buffer Compose { ComposeUniforms c; };

uint level(float v) {
    float q = v * 255.0 + 0.5;
    if (!(q > 0.0)) return 0u;
    return uint(min(255.0, q));
}

void main() {
    uint p = pixelIndex();
    if (p >= c.width * c.height) return;
    vec3 rgb = LOAD3(composite, p);
    if (c.paintClipping != 0u && rgb.r < c.blackLimit && rgb.g < c.blackLimit && rgb.b < c.blackLimit)
        rgb = PAINT_COLOR;
    display[p] = level(rgb.b) | (level(rgb.g) << 8) | (level(rgb.r) << 16) | (255u << 24);
}
#endif
)GLSL";
    // The chroma steps in this text depend on the three CHROMA weights summing to 1: only then can
    // chromaJoin recover green from luma, red difference and blue difference. The blur averages
    // the part of its window inside the line, so at index 2 with radius 5 on a long line it
    // divides by 8 samples. Its bounds are tested before subtracting because unsigned values would
    // wrap below 0. Input and output buffers must differ, since neighbouring threads still read
    // the unblurred values.
    return s;
}

}  // namespace

const std::string& source() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid between calls. C++ guarantees that concurrent first calls initialise it once.
    static const std::string text = build();
    return text;
}

std::string kernelSource(std::string_view kernel) {
    // GLSL wants the version directive ahead of all other code, so it is added here and source()
    // does not contain one. The kernel name is joined to the prefix as it stands: combine yields
    // KERNEL_combine. It must match a section's define exactly, including case, or the text has no
    // main(). blurRows and blurColumns share one section and differ only in stride and line
    // length.
    std::string text = "#version 430 core\n#define KERNEL_";
    text += kernel;
    text += "\n";
    text += source();
    return text;
}

}  // namespace velnor::MetalPreviewShaders
