// Every entry of the development parameter table as the user meets it: label,
// command-line flag, unit, decimals, range, default, slider mapping and help text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/develop/ParameterDescriptor.hpp"

namespace velnor {
namespace {

using D = ParameterDescriptor;

// The expected values for one entry. Rows are filled by position, so a field added or moved here
// has to be matched in each initialiser below.
struct Row {
    // Not owned. The fixed entries are handed out by reference, and the sky targets live in a
    // vector in the test that must outlast the rows.
    const D* entry;
    // Four strings side by side: swapping two of them in a row still compiles and shows up just as
    // a failed comparison. The key need not be unique, as two rows use starStretch and three use
    // skyTarget. The unit stays empty for plain numbers; Smooth Color has px.
    std::string key, label, flag, unit;
    // Digits after the decimal point, from 0 for Smooth Color and Star Definition to 3 for Star
    // Stretch, whose default is as low as 0.1 on a range up to 2.
    int decimals;
    // Lower bound first, then upper bound.
    ClosedRange range;
    double defaultValue;
    // Temperature, Tint and Contrast are logarithmic because their ranges are even by ratio around
    // 1, such as 0.25 to 4. Red Gain covers the same 0.25 to 4 on a linear scale, where 1 lies a
    // fifth of the way along: 0.75 / 3.75 = 0.2.
    SliderResponse response;
    // The full wording, so a changed sentence in the parameter table needs the same change here.
    std::string help;
};

// The rows are written out by hand: twenty fixed entries and one sky target for each of three
// stretch modes. A new parameter is not picked up by itself and needs its own row.
TEST(ParameterTable, EveryEntryAsTheUserSeesIt) {
    // Sky targets are returned by value, so this vector keeps them alive while the rows point into
    // it. It is const and never grows, which keeps those addresses valid. The order matters too:
    // rows 0, 1 and 2 expect upper bounds of 0.45, 0.6 and 0.35 for contrast, flat and ghs.
    const std::vector<D> skyTargets{D::skyTarget(StretchMode::contrast), D::skyTarget(StretchMode::flat),
                                    D::skyTarget(StretchMode::ghs)};
    // Shared by the three sky targets, which differ in upper bound and default but not in their
    // text.
    const std::string skyHelp = "Brightness the sky background is stretched to. The default follows the stretch mode.";
    // Two rows carry the key starStretch and the same flag. One runs from 0 to 2 on the
    // exponential curve with three decimals, the other from 0 to 1 on a linear one with two, so
    // they must be told apart by entry and not by key.
    const std::vector<Row> rows{
        {&D::autoCropCoverage(), "autoCropCoverage", "Coverage", "--auto-crop", "", 2, {0.5, 1}, 0.7, SliderResponse::linear(),
         "Crops the master to the area covered by at least this share of the aligned frames, so drift borders never reach the output. 1 keeps only what every frame covers."},
        {&D::colorGrip(), "colorGrip", "Color Grip", "--color-grip", "", 2, {0, 1}, 0.2, SliderResponse::linear(),
         "How color rides the stretch. 0 lets bright glows converge to white; 1 keeps color ratios exact."},
        {&D::blackLevel(), "blackLevel", "Black Point", "--black-level", "", 2, {0, 0.5}, 0, SliderResponse::linear(),
         "The black arrow of Levels: this display value becomes black and the rest rescales. 0 keeps the pedestal for hand finishing. Drag the arrow under the histogram or type it. Hold Option (Alt or Ctrl) while you drag to see what clips: the clipped pixels show in blue."},
        {&D::dustContrast(), "dustContrast", "Dust Contrast", "--dust-contrast", "", 2, {0, 1}, 0, SliderResponse::linear(),
         "GHS with stars separated: 0 reads the stretch from the original, 1 from the starless layer itself, which bites into the shadows. Dust lanes stand out; the sky stops being neutral and star glows and the gradient residual show."},
        {&D::temperature(), "temperature", "Temperature", "--temperature", "", 2, {0.25, 4}, 1, SliderResponse::logarithmic(),
         "Cooler or warmer than the white balance Velnor measures on the stars. 1 is the measured balance; below 1 more blue, above 1 more amber. Use it when the stars look too yellow or too blue."},
        {&D::tint(), "tint", "Tint", "--tint", "", 2, {0.5, 2}, 1, SliderResponse::logarithmic(),
         "Toward magenta or toward green, on top of the white balance Velnor measures on the stars. 1 is the measured balance; above 1 red and blue both rise against green, below 1 green rises. Through a duo-band filter the stars cannot say how blue the picture is, so this is a choice: raise it to take an H-alpha nebula from brown toward pink."},
        {&D::balanceTrimRed(), "balanceTrimRed", "Red Gain", "--balance-red", "", 2, {0.25, 4}, 1, SliderResponse::linear(),
         "Trims the white balance Velnor measures on the stars: red against green. 1 leaves the measured balance alone. The same value as Temperature and Tint, by channel."},
        {&D::balanceTrimBlue(), "balanceTrimBlue", "Blue Gain", "--balance-blue", "", 2, {0.25, 4}, 1, SliderResponse::linear(),
         "Trims the white balance Velnor measures on the stars: blue against green. 1 leaves the measured balance alone. The same value as Temperature and Tint, by channel."},
        {&D::shadowTintRed(), "shadowTintRed", "Shadow Tint Red", "--shadow-tint-red", "", 1, {-10, 10}, 0, SliderResponse::linear(),
         "Red added to the dark sky, in levels of 255, fading out by the midtones. 0 keeps the darks neutral as Velnor measures them; below 0 teal darks, above 0 warm darks."},
        {&D::shadowTintBlue(), "shadowTintBlue", "Shadow Tint Blue", "--shadow-tint-blue", "", 1, {-10, 10}, 0, SliderResponse::linear(),
         "Blue added to the dark sky, in levels of 255, fading out by the midtones. 0 keeps the darks neutral as Velnor measures them; below 0 yellow darks, above 0 blue darks."},
        {&D::removeGreen(), "removeGreen", "Remove Green", "--remove-green", "", 2, {0, 1}, 0, SliderResponse::linear(),
         "Takes green out of the finished picture wherever it sits above the average of red and blue: a sky colored by light pollution and the sensor's green bias comes out neutral, red nebula and star colors stay. 0 is off, 1 takes all of it. OIII is teal and keeps its blue."},
        {&D::saturation(), "saturation", "Saturation", "--saturation", "", 2, {0, 1}, 0, SliderResponse::linear(),
         "Makes the colors above the dark sky stronger: every channel's distance from gray grows by the amount. 0 is off, 1 doubles it. The dark sky and its noise keep their measured color; the effect comes in over the same band above the sky where the shadow tint fades out."},
        {&D::floorLift(), "floorLift", "Floor Lift", "--floor-lift", "", 2, {0, 0.3}, 0, SliderResponse::linear(),
         "The output black of Levels: black becomes this display value, white stays white. Gives the shadows under the sky level room to keep their detail. 0 is none."},
        {&D::contrast(), "contrast", "Contrast", "--contrast", "", 2, {0.5, 2}, 1, SliderResponse::logarithmic(),
         "Tonal differences around the sky, as the slope of the output curve at the dark sky: 1 leaves the picture as it is, 2 doubles them, 0.5 halves them. The sky brightness stays put and nothing is re-solved."},
        {&D::oiiiStrength(), "oiiiStrength", "OIII Strength", "--oiii-strength", "", 2, {1, 3}, 1.5, SliderResponse::linear(),
         "How much the OIII band is lifted before the Hubble colors are mixed. 1 leaves it as recorded and the picture goes brown; higher values bring out the blue. The dark sky and the stars stay as they are."},
        {&D::smoothColor(), "smoothColorRadius", "Smooth Color", "--smooth-color", "px", 0, {0, 64}, 0, SliderResponse::linear(),
         "Blurs chroma at this radius; luminance stays sharp. Removes color speckle; largely redundant with Denoise."},
        {&D::starStretch(), "starStretch", "Star Stretch", "--star-stretch", "", 3, {0, 2}, 0.1, SliderResponse::offsetExponential(180),
         "How much star light goes back into the picture before the stretch. 0 is no stars, 1 shows every star as a plain stretch would, above 1 raises the stars against the nebula."},
        {&D::starDefinition(), "starDefinition", "Star Definition", "--star-definition", "", 0, {0, 10}, 0, SliderResponse::linear(),
         "Sharpens the stars with the star shape measured on this picture: tighter stars, their light and color kept, no dark rims. 0 leaves them as they are; each step tightens them more and brightens the faint ones, so Star Stretch may want to come down with it."},
        {&D::legacyStarStretch(), "starStretch", "Star Stretch", "--star-stretch", "", 2, {0, 1}, 0.6, SliderResponse::linear(),
         "How much of the stretch the star layer gets. 0 leaves it linear (stars nearly gone), 1 stretches it like the sky; 0.5 lands every star halfway between the two."},
        {&D::denoiseStrength(), "denoiseStrength", "Strength", "--denoise", "", 2, {0, 1}, 0.9, SliderResponse::linear(),
         "NoiseXTerminator master strength. 0 skips the tool; 1 is maximum smoothing."},
        {&skyTargets[0], "skyTarget", "Sky Target", "--sky-target", "", 2, {0.05, 0.45}, 0.15, SliderResponse::linear(), skyHelp},
        {&skyTargets[1], "skyTarget", "Sky Target", "--sky-target", "", 2, {0.05, 0.6}, 0.25, SliderResponse::linear(), skyHelp},
        {&skyTargets[2], "skyTarget", "Sky Target", "--sky-target", "", 2, {0.05, 0.35}, 0.2, SliderResponse::linear(), skyHelp},
    };
    // The checks are EXPECTs, so one run reports all mismatches of all rows instead of stopping at
    // the first.
    for (const Row& r : rows) {
        const D& d = *r.entry;
        // Names the row in a failure message. The three sky targets print the same trace, and so
        // do the two star stretches; there the range or default in the message tells which one
        // failed.
        SCOPED_TRACE(r.key + " / " + r.label);
        EXPECT_EQ(d.key, r.key);
        EXPECT_EQ(d.label, r.label);
        EXPECT_EQ(d.cliFlag, r.flag);
        EXPECT_EQ(d.unit, r.unit);
        EXPECT_EQ(d.fractionDigits, r.decimals);
        // Both ends must match exactly, with no tolerance.
        EXPECT_EQ(d.range, r.range);
        // Compared as exact doubles, so a default worked out by arithmetic that lands next to 0.1
        // would fail.
        EXPECT_EQ(d.defaultValue, r.defaultValue);
        // Covers the curve's constant too: offsetExponential(90) would not pass for
        // offsetExponential(180).
        EXPECT_EQ(d.sliderResponse, r.response);
        EXPECT_EQ(d.help, r.help);
    }
}

}  // namespace
}  // namespace velnor
