/*
 * Pins the exact text that the command line prints after stacking, mosaic joining and developing.
 * Each test fills plain report or settings structs by hand, passes them to the static formatters
 * and compares the returned string, so no image is stacked or rendered. The stacking tests share
 * one sample report, while the develop test changes a single settings object step by step, which
 * makes the order of its statements matter.
 */
#include <gtest/gtest.h>

#include <vector>

#include "cli/DevelopReport.hpp"
#include "cli/StackSummary.hpp"

namespace velnor {
namespace {

StackingPipeline::Report report() {
    StackingPipeline::Report r;
    r.aligned = 57;
    // Deliberately not in sorted order: the expected texts list 033 before 007, so skipped frames
    // keep the order of this list.
    r.skipped = {"/night/frame_033.fits", "/night/frame_007.fits"};
    // Keys in a map sort by path; the summary must list them sorted however they were added.
    r.autoExcluded["/night/frame_019.fits"] = {QualityFlag::soft};
    r.autoExcluded["/night/frame_012.fits"] = {QualityFlag::trailed, QualityFlag::dim};
    return r;
}

TEST(StackSummary, Names) {
    // An empty list still yields a word, so a summary line never ends in a blank.
    EXPECT_EQ(StackSummary::names({}), "none");
    EXPECT_EQ(StackSummary::names({"/a/b/f1.fits", "/c/f2.fits"}), "f1.fits, f2.fits");
    EXPECT_EQ(StackSummary::names({"plain.fits"}), "plain.fits");
    // Control characters in a name are written out, so a name adds no line
    // to the summary and cannot steer the terminal.
    EXPECT_EQ(StackSummary::names({"/n/a\nskipped:   b.fits", "/n/\x1b[2Jc\td\r.fits",
                                   "/n/e\x7f\xc2\x85\xc3\xa9.fits"}),
              "a\\nskipped:   b.fits, \\x1b[2Jc\\td\\r.fits, e\\x7f\\u0085\xc3\xa9.fits");
    // This message shows the whole path, so a line break in a directory or file name has to be
    // escaped here too.
    const std::string starless = DevelopReport::restretched("/out/a\nb.tiff", StackSettings());
    EXPECT_EQ(starless.find('\n'), std::string::npos) << starless;
}

TEST(StackSummary, Single) {
    struct Case {
        StackingPipeline::Report report;
        // Denominator of the aligned count, passed separately from the report.
        std::int64_t inputs;
        bool qualityGate;
        const char* text;
    };
    StackingPipeline::Report ungated;
    ungated.aligned = 58;
    ungated.skipped = {"/night/frame_033.fits", "/night/frame_007.fits"};
    // The quality gate note stands even beside "none", but the --sigma advice appears only when
    // some frame was skipped. The text has no trailing newline.
    const std::vector<Case> cases{
        {report(), 60, true,
         "  aligned:   57/60 frames\n"
         "  excluded:  frame_012.fits, frame_019.fits (quality gate; --no-quality-gate disables)\n"
         "  skipped:   frame_033.fits, frame_007.fits (their stars could not be matched with the reference frame's; "
         "a lower --sigma finds fainter stars)"},
        {StackingPipeline::Report{}, 2, true,
         "  aligned:   0/2 frames\n"
         "  excluded:  none (quality gate; --no-quality-gate disables)\n"
         "  skipped:   none"},
        // Without the gate nothing is left out, and the line says why.
        {ungated, 60, false,
         "  aligned:   58/60 frames\n"
         "  excluded:  none (quality gate off: --no-quality-gate)\n"
         "  skipped:   frame_033.fits, frame_007.fits (their stars could not be matched with the reference frame's; "
         "a lower --sigma finds fainter stars)"},
        {StackingPipeline::Report{}, 2, false,
         "  aligned:   0/2 frames\n"
         "  excluded:  none (quality gate off: --no-quality-gate)\n"
         "  skipped:   none"},
    };
    for (const Case& c : cases) EXPECT_EQ(StackSummary::single(c.report, c.inputs, c.qualityGate), c.text);
}

TEST(StackSummary, Panel) {
    // The panel form puts everything on one line and drops the option hints; the master size reads
    // width by height.
    EXPECT_EQ(StackSummary::panel(2, report(), 60, ImageBuffer(3836, 2)),
              "  panel 2:   aligned 57/60, excluded frame_012.fits, frame_019.fits, skipped frame_033.fits, "
              "frame_007.fits, master 3836\u00D72");
}

TEST(StackSummary, Join) {
    MosaicJoiner::Report join;
    join.canvasWidth = 6912;
    join.canvasHeight = 2210;
    // Only the id is set, and the expected text has no placement line for this panel.
    MosaicJoiner::PanelReport first;
    first.id = 1;
    MosaicJoiner::PanelReport second;
    second.id = 2;
    second.sharedStars = 57;
    second.rmsPixels = 0.8449;
    second.placedAgainst = 1;
    // The first number of each entry is printed, to three decimals: 1.0124 becomes 1.012 and
    // 1.0036 becomes 1.004.
    second.levels = {{1.0124, 0, 0}, {0.998, 0, 0}, {1.0036, 0, 0}};
    join.panels = {first, second};
    EXPECT_EQ(StackSummary::join(join), "  canvas:    6912\u00D72210\n"
                                        "  panel 2:   placed against panel 1 by 57 stars, 0.84 px, exposure 1.012 "
                                        "0.998 1.004");
    // The last two values are the printed trimmed size; the offsets 10 and 20 are not shown, and
    // the canvas keeps its full size.
    join.trim = CropRect{10, 20, 6840, 2160};
    join.panels = {first};
    EXPECT_EQ(StackSummary::join(join), "  canvas:    6912\u00D72210, trimmed to 6840\u00D72160");
}

TEST(DevelopReport, Texts) {
    StackSettings s;
    s.stretchMode = StretchMode::ghs;
    s.skyTarget = 0.2;
    EXPECT_EQ(DevelopReport::restretched("/o/m.jpg", s),
              "Re-stretched preview: /o/m.jpg (ghs stretch, sky target 0.2)");
    s.denoiseStrength = 0.9;
    // The re-stretch line repeats the sky target in full, whereas the auto tone line below
    // shortens it to 0.19. Denoise is padded to two decimals, so 0.9 reads 0.90.
    s.skyTarget = 0.18734567;
    EXPECT_EQ(DevelopReport::restretched("/o/m.jpg", s),
              "Re-stretched preview: /o/m.jpg (ghs stretch, sky target 0.18734567, denoise 0.90)");
    EXPECT_EQ(DevelopReport::autoTone(0.18734567, 0.0123456), "Auto tone: --sky-target 0.19 --black-level 0.01235");

    // Clearing the strength removes the denoise part from the texts that follow.
    s.denoiseStrength.reset();
    s.skyTarget = 0.2;
    s.starStretch = 1;
    // Layer names are made by inserting the suffix before the last extension, so m31.preview.tiff
    // keeps its ".preview".
    EXPECT_EQ(DevelopReport::starlessSummary("/o/m31.preview.tiff", s),
              "Starless render (ghs stretch, sky target 0.2, star stretch 1.0):\n"
              "  combined:  /o/m31.preview.tiff\n"
              "  starless:  /o/m31.preview.starless.tiff\n"
              "  stars:     /o/m31.preview.stars.tiff\n"
              "Blend the two layers in Photoshop with Linear Dodge (Add) to re-balance star\n"
              "strength.\n"
              "That is the same model the combined file above was rendered with.");
    s.defringe = true;
    EXPECT_TRUE(DevelopReport::starlessSummary("/o/m.tiff", s)
                    .ends_with("\nThe combined file also carries the requested star cosmetics; the two source layers "
                               "stay untreated."));
    // The upper-case extension still selects the layered form. Defringe remains on from above, yet
    // this text carries no cosmetics sentence.
    EXPECT_EQ(DevelopReport::starlessSummary("/o/m.PSD", s),
              "Starless render (ghs stretch, sky target 0.2, star stretch 1.0):\n"
              "  layered PSD: /o/m.PSD\n"
              "The three layers come pre-assembled: Background (the finished image),\n"
              "Starless, and Stars with blend mode Linear Dodge (Add). Open it in\n"
              "Photoshop and edit; no blend setup is needed.");
}

}  // namespace
}  // namespace velnor
