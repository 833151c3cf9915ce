/*
 * Checks the maths between slider positions and parameter values, and the entries that vary with
 * stretch mode or star rendering. One test sends all the listed entries through both conversions,
 * while the others pin exact points of the linear, logarithmic and offset exponential curves. The
 * last checks which settings each stretch mode takes into account.
 */
#include "core/develop/ParameterDescriptor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace velnor {
namespace {

using D = ParameterDescriptor;

// Collects addresses of the entries that are handed out by reference. Sky targets are missing
// because they are made by value for each mode.
std::vector<const D*> fixedEntries() {
    return {&D::autoCropCoverage(), &D::colorGrip(),      &D::blackLevel(),     &D::dustContrast(),
            &D::temperature(),      &D::tint(),           &D::balanceTrimRed(), &D::balanceTrimBlue(),
            &D::shadowTintRed(),    &D::shadowTintBlue(), &D::removeGreen(),    &D::saturation(),
            &D::floorLift(),        &D::contrast(),       &D::oiiiStrength(),   &D::smoothColor(),
            &D::starStretch(),      &D::starDefinition(), &D::legacyStarStretch(), &D::denoiseStrength()};
}

TEST(ParameterDescriptor, SliderRoundTripsForEveryEntry) {
    auto entries = fixedEntries();
    std::vector<D> skyTargets;
    for (StretchMode m : allStretchModes) skyTargets.push_back(D::skyTarget(m));
    // Addresses are taken after the vector is full, since a push_back could move its elements and
    // leave the pointers dangling.
    for (const D& d : skyTargets) entries.push_back(&d);
    for (const D* d : entries) {
        SCOPED_TRACE(d->key + " " + d->label);
        EXPECT_TRUE(d->range.contains(d->defaultValue));
        const ClosedRange slider = d->sliderRange();
        for (int i = 0; i <= 20; ++i) {
            const double p = slider.lowerBound + (slider.upperBound - slider.lowerBound) * i / 20.0;
            const double v = d->value(p);
            // Rounding may carry the top position a hair past the upper bound, which is tolerated
            // up to 1e-12.
            EXPECT_TRUE(d->range.contains(v) || std::fabs(v - d->range.upperBound) < 1e-12) << p << " -> " << v;
            EXPECT_NEAR(d->sliderPosition(v), p, 1e-9) << p;
        }
        // Starts from the value side at both ends and the default. The tolerance grows with values
        // above 1, so 64 may be off by 6.4e-8.
        for (double v : {d->range.lowerBound, d->defaultValue, d->range.upperBound})
            EXPECT_NEAR(d->value(d->sliderPosition(v)), v, 1e-9 * std::max(1.0, std::fabs(v)));
        EXPECT_EQ(d->toDisplay(0.37), 0.37);
        EXPECT_EQ(d->fromDisplay(0.37), 0.37);
    }
}

TEST(ParameterDescriptor, StarStretchExponentialSlider) {
    const D& d = D::starStretch();
    // The pinned points fit (361^p - 1) / 180, where 361 is 1 + 180 * 2: halfway gives (19 - 1) /
    // 180 = 0.1 and the end gives 2. Backwards, a value of 1 sits at ln 181 / ln 361, about
    // 0.8828.
    EXPECT_NEAR(d.value(0.5), 0.1, 1e-12);
    EXPECT_NEAR(d.sliderPosition(0.1), 0.5, 1e-12);
    EXPECT_EQ(d.value(1), 2);
    EXPECT_NEAR(d.sliderPosition(1), 0.8828, 1e-4);
    EXPECT_EQ(d.sliderResponse, SliderResponse::offsetExponential(180));
    // Equality must look at the curve's constant as well as its kind.
    EXPECT_NE(d.sliderResponse, SliderResponse::offsetExponential(90));
    EXPECT_NE(SliderResponse::linear(), SliderResponse::logarithmic());
    EXPECT_EQ(d.sliderRange(), (ClosedRange{0, 1}));
}

TEST(ParameterDescriptor, LogarithmicAndLinearMappings) {
    const D& t = D::temperature();
    EXPECT_EQ(t.value(0), 0.25);
    // On a logarithmic slider the middle is the geometric mean of the ends: the root of 0.25 * 4
    // is 1, the neutral setting.
    EXPECT_NEAR(t.value(0.5), 1, 1e-12);
    EXPECT_EQ(t.value(1), 4);
    // Values outside the range are held at the slider's ends here, while the linear entry below
    // passes them through unchanged.
    EXPECT_EQ(t.sliderPosition(0.1), 0);
    EXPECT_EQ(t.sliderPosition(5), 1);
    EXPECT_NEAR(D::tint().value(0.5), 1, 1e-12);
    EXPECT_NEAR(D::contrast().value(0.5), 1, 1e-12);
    const D& g = D::colorGrip();
    EXPECT_EQ(g.sliderPosition(7), 7);
    EXPECT_EQ(g.value(-2), -2);
    EXPECT_EQ(g.sliderRange(), (ClosedRange{0, 1}));
}

TEST(ParameterDescriptor, PerModeAndPerRenderingEntries) {
    struct Case {
        StretchMode mode;
        double upper, standard;
    };
    for (const Case& c : {Case{StretchMode::contrast, 0.45, 0.15}, Case{StretchMode::flat, 0.6, 0.25},
                          Case{StretchMode::ghs, 0.35, 0.2}}) {
        const D d = D::skyTarget(c.mode);
        EXPECT_EQ(d.range, (ClosedRange{0.05, c.upper}));
        EXPECT_EQ(d.defaultValue, c.standard);
        EXPECT_EQ(d.key, "skyTarget");
        EXPECT_EQ(d.cliFlag, "--sky-target");
    }
    // Both renderings share a key and a flag but not a scale, so a stored number means something
    // different in each.
    const D& layer = D::starStretch(StarRendering::layer);
    EXPECT_EQ(layer.range, (ClosedRange{0, 1}));
    EXPECT_EQ(layer.defaultValue, 0.6);
    EXPECT_EQ(layer.fractionDigits, 2);
    const D& scene = D::starStretch(StarRendering::scene);
    EXPECT_EQ(scene.range, (ClosedRange{0, 2}));
    EXPECT_EQ(scene.defaultValue, 0.1);
    EXPECT_EQ(scene.fractionDigits, 3);
    for (const D* d : {&layer, &scene}) {
        EXPECT_EQ(d->key, "starStretch");
        EXPECT_EQ(d->cliFlag, "--star-stretch");
    }
    EXPECT_EQ(D::smoothColor().key, "smoothColorRadius");
    EXPECT_EQ(D::smoothColor().unit, "px");
}

TEST(ParameterDescriptor, WhatEachStretchModeHonours) {
    // With the terms joined by "or", a single true one fails the check; contrast mode must honour
    // none of the four.
    EXPECT_FALSE(honorsColorGrip(StretchMode::contrast) || honorsBlackPoint(StretchMode::contrast) ||
                 honorsSensorWeights(StretchMode::contrast) || honorsDustContrast(StretchMode::contrast));
    EXPECT_TRUE(honorsColorGrip(StretchMode::flat) && honorsBlackPoint(StretchMode::flat) &&
                honorsSensorWeights(StretchMode::flat));
    EXPECT_FALSE(honorsDustContrast(StretchMode::flat));
    EXPECT_TRUE(honorsDustContrast(StretchMode::ghs) && honorsColorGrip(StretchMode::ghs));
}

}  // namespace
}  // namespace velnor
