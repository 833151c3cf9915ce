/*
 * Assembles the complete help text as one string and leaves printing to the caller. Long raw
 * literals carry the fixed wording, and between them stand values taken from the code that
 * enforces or defines them: the minimum engine versions, the download site, the OIII gain range
 * and default, the limit of star definition rounds, and the sharpening range and default. A change
 * to one of those constants therefore reaches the help by itself. The other figures and defaults
 * are plain text in the literals and have to be edited here by hand when the behavior changes.
 */
#include "cli/HelpText.hpp"

#include "cli/CommandLine.hpp"
#include "core/develop/Palette.hpp"
#include "core/develop/RecipeCommandLine.hpp"
#include "core/tools/Engines.hpp"

namespace velnor {

namespace {

// Short local name for the recipe command line's number format, so the ranges and defaults spliced
// into the help are written in the same form as there. It turns a value into text;
// `CommandLine::number` goes the other way and parses an argument, and needs its qualifier here.
std::string number(double value) { return RecipeCommandLine::number(value); }

}  // namespace

// Joined left to right, starting from a literal plus a `std::string`; two bare literals cannot be
// added, so a new splice must be a string too. The raw literals end only at the closing delimiter,
// which lets the text hold parentheses and quotes, and their line breaks and indentation are
// printed exactly as typed. A splice continues its line: "0-", the maximum 10 and ", default 0 =
// off" give "0-10, default 0 = off", so a longer value widens that row without rewrapping it. The
// text ends without a line feed, which the printing function must supply.
std::string HelpText::text() {
    return R"HELP(velnor-stack — align + sigma-clip stack a set of frames

USAGE:
  velnor-stack <frame1> <frame2> ... [options]

OPTIONS:
  -o, --out <path>     output master TIFF (default: master.tiff)
                       also writes <out>.preview.tiff (auto-stretched)
  --kappa <n>          sigma-clip rejection threshold (default: 3.0)
  --sigma <n>          star-detection threshold in sigma (default: 5.0)
  --no-quality-gate    stack every aligned frame: none is excluded for
                       soft or trailed stars, few stars, or a bright,
                       dim or uneven sky
  --calibrate <dir>    DWARF_CALI_FRAME library: auto-select dark/flat/bias
                       matching the first FITS light's exposure/gain/temp/filter
  --dark <path>        master dark FITS (overrides --calibrate choice)
  --flat <path>        master flat FITS (overrides --calibrate choice)
  --bias <path>        master bias FITS (overrides --calibrate choice)
                       (FITS master calibration applies to FITS lights only)
  --darks <dir>        directory of raw dark frames (camera RAW lights);
                       sigma-clip stacked into a master dark
  --flats <dir>        directory of raw flat frames, stacked likewise
  --flat-from-lights   no flat frames: fit the lens's vignetting from
                       the lights and divide it out like a flat
  --biases <dir>       directory of raw bias frames, stacked likewise
  --sensor <name>      per-sensor Quantum Efficiency luminance weights
                       for the flat/ghs stretch:
                       the curve is solved and applied on luminance
                       weighted by the chip's actual photon yield
                       instead of Rec.709 human vision — blue signal
                       (reflection nebulosity) stops being under-
                       weighted. Known: a7iii, a7iv, a7rv, imx662, rec709 (default).
                       Color ratios are unaffected (vector path)
  --sky-target <n>     preview stretch: sky background level 0.02-0.45
                       (default: 0.15; higher lifts faint nebulosity more;
                       with --stretch flat the default is 0.25)
  --stretch <mode>     contrast (default): finished-look MTF stretch
                       ghs (default with --starless): two-pass
                       generalized hyperbolic stretch — contrast
                       concentrated at the sky/nebula level, gentle
                       toe, highlight protection, black point set at
                       0.01%-clip (the community-standard curve)
                       flat: information-preserving arcsinh export for
                       hand finishing in Photoshop — sky median at the
                       target, log highlight compression (star glows
                       barely grow), no black point unless
                       --black-level (which ghs honors too)
  --black-level <v>    flat and ghs: the black arrow of Levels on the
                       finished stretch. Display value v (0-0.5)
                       becomes black, the rest rescales; nothing is
                       re-solved. Default 0 = none. ghs keeps its
                       built-in 0.01%-clip reset as well
  --floor-lift <v>     the display value (0-0.3) that black is lifted
                       to on the finished stretch (the output black of
                       Levels). Default 0 = none
  --contrast <k>       the slope of an output curve pivoted at the dark
                       sky's display level: the sky brightness stays
                       put, the tonal differences around it scale by
                       k above and below (0.5-2, soft toe and
                       shoulder, nothing re-solved). Default 1 = none
  --dust-contrast <n>  ghs with --starless: 0 reads the stretch from
                       the original (neutral), 1 from the starless
                       layer itself, which bites into the shadows:
                       dust lanes stand out, the sky stops being
                       neutral (glows and gradient residual show).
                       Default 0
  --color-grip <n>     flat stretch only: how color rides the curve.
                       1 = luminance-only (ratios exact, glows keep
                       their tint), 0 = per-channel (bright glows
                       converge to white). Default 0.2
  --starless           starless separation via the RC-Astro CLI
                       (StarXTerminator, user-installed + licensed):
                       remove stars on the LINEAR image, stretch the
                       starless and star layers separately, then
                       add them back together (the extraction is a
                       subtraction, so the recombination is its
                       inverse). Starless layer follows
                       --stretch: contrast (default, sky 0.25) gives a
                       ready image — aggressive stretch is safe with
                       no stars to bloat; flat gives the Photoshop
                       export look. Stars always ride the gentle flat
                       curve. Writes three files: <out>.tiff
                       (combined), <out>.starless.tiff and
                       <out>.stars.tiff for Photoshop layer blending.
                       With --restretch and -o ending in .psd, writes
                       ONE layered Photoshop file instead: Background,
                       Starless, and Stars pre-assembled with Stars
                       set to Linear Dodge (Add)
  --starless-tool <p>  explicit path to the rc-astro binary
                       (default: search PATH); implies --starless
  --star-engine <e>    which program removes the stars: sxt (default,
                       StarXTerminator) or starnet2 (StarNet2 )HELP" +
           std::string(minimumVersion(StarNetTool::starNet2)) + R"HELP( or
                       newer, free, user-installed from
                       )HELP" + std::string(StarNetTools::downloadSite) + R"HELP(). StarNet2 leaves more of the
                       faint star light in the starless layer (a
                       brighter sky), and the removal-site repairs
                       below do not run on its output
  --denoise-engine <e> which program denoises: nxt (default,
                       NoiseXTerminator) or deepsnr (DeepSNR )HELP" +
           std::string(minimumVersion(StarNetTool::deepSNR)) + R"HELP( or
                       newer, free, user-installed from the same
                       site). DeepSNR has no strength of its own:
                       the --denoise strength blends its output
                       with its input
  --starnet-tool <p>   explicit path to starnet2 (default: search
                       PATH, then /usr/local/bin)
  --deepsnr-tool <p>   explicit path to deepsnr (likewise)
  --accept-starnet-license
                       StarNet2 and DeepSNR run only after their
                       license terms are accepted (the LICENSE.txt
                       that came with each). This flag records your
                       acceptance for the engines chosen above, as
                       accepting them in Velnor's Settings does;
                       needed once per license text
  --star-stretch <n>   0-2: how much star light goes back into the
                       picture before the stretch (0 = no stars,
                       1 = every star as a plain stretch shows it,
                       above 1 raises them; default 0.1)
  --palette <name>     with --starless: natural (default) or hubble.
                       hubble recolors the starless layer of a
                       duo-band picture: H-alpha toward gold, OIII
                       blue; the stars keep their color
  --oiii-strength <n>  with --palette hubble: the gain on the OIII
                       band around the dark sky, )HELP" +
           number(Palettes::oiiiStrengthRange.lowerBound) + "-" + number(Palettes::oiiiStrengthRange.upperBound) +
           R"HELP(
                       (default )HELP" + number(Palettes::defaultOIIIStrength) + R"HELP(; 1 = the band as it is)
  --star-definition <n> with --starless: n rounds of deconvolution of
                       the star layer with the star shape measured
                       on the master (luminance, color kept per
                       pixel): tighter stars, light kept, no dark
                       rims; each round brightens the faint stars.
                       0-)HELP" + std::to_string(CommandLine::starDefinitionMaximum) + R"HELP(, default 0 = off
  --star-rendering <m> scene (default) or layer. layer is how recipes
                       saved before 2026-09-19 put the stars back:
                       the star layer is stretched alone, and
                       --star-stretch is 0-1 (0 = star layer left
                       linear, 1 = stretched like the sky). --recipe
                       takes it from the file
  --denoise [n]        NoiseXTerminator (RC-Astro CLI, its own
                       license) on the LINEAR image before the
                       stretch: removes the grain and chroma speckle
                       the stretch would amplify. With --starless it
                       runs on the starless layer; the star layer is
                       never denoised. Strength 0-1, default 0.9
                       (NXT's own default)
  --sharpen [n]        BlurXTerminator (RC-Astro CLI, its own
                       license) on the LINEAR image, after the
                       gradient removal and before the star
                       separation: tighter, rounder stars and a
                       sharper nebula. Amount )HELP" +
           number(CommandLine::sharpenRange.lowerBound) + "-" + number(CommandLine::sharpenRange.upperBound) +
           R"HELP(, sent as both
                       Sharpen Stars and Sharpen Nonstellar;
                       0 corrects the star shapes and sharpens
                       nothing (Correct Only); default )HELP" + number(CommandLine::sharpenDefault) + R"HELP(
                       (BXT's own default). The stretch is still
                       measured on the unsharpened image. Not with
                       --star-definition: the two are exclusive
  --no-sharpen         switch off the sharpening a --recipe asks
                       for (--sharpen 0 is Correct Only and still
                       runs BlurXTerminator)
  --no-ring-repair     starless only: skip the residual-chroma repair
                       that removes SXT's rainbow ring around bright
                       removed stars (ON by default: the ring is our
                       own pipeline's artifact). The repair takes out
                       only what the site's color does at one radius
                       and not at its neighbors, never touches
                       luminance, and keeps the site's broad color
                       (nebula color is kept)
  --no-fill-lift       starless only: skip the dark-fill lift (ON by
                       default). The brightest stars come out of SXT
                       with the sky under them a few percent too
                       dark over the whole glow; the lift scales that
                       area back up to the surrounding sky, per
                       radius, and moves the light out of the star
                       layer so the two still sum to the original.
                       Real dark structure is left alone: only a
                       dip present at every azimuth is a fill
  --restretch          skip stacking: input is one existing master TIFF,
                       only write a re-stretched preview to --out
  --auto-tone          with --restretch and --stretch flat or ghs:
                       solve the starting tone before rendering — sky
                       target to the mode's default, black level to
                       the histogram's left edge (clips 0.01%). Prints
                       the values it chose; --save-recipe records them
  --remove-gradient    fit + subtract a smooth sky background per channel
                       (light pollution, residual vignette) before the
                       preview stretch; the linear master is unaffected
  --sky-sample x,y,k   force the gradient fit's box at master pixel x,y
                       in (k = sky) or out (k = object); repeatable
  --sky-by-hand        with --remove-gradient: no search for boxes on
                       objects; only the --sky-sample object boxes stay
                       out of the fit
  --gradient-degree <n>
                       ignored (the sky surface is degree 2); turns on
                       --remove-gradient
  --auto-crop [frac]   ON by default. When stacking: crop the master to
                       the largest rectangle covered by ≥frac (default
                       0.7) of the aligned frames, so tracking drift's
                       ragged black borders never reach the output
  --no-auto-crop       keep the full frame including drift borders
  --cache-dir <dir>    where a stack too large for RAM keeps its aligned
                       frames while it runs (about 290 MB per 24 MP
                       frame); default: the app's Settings choice, else
                       the system's temporary folder
  --defringe           suppress magenta/violet CA fringes around bright
                       stars in the preview
  --dehalo             neutralize the color of wide blue/green glow
                       discs around bright stars (dew/diffusion),
                       including a starless composite; avoid on blue
                       reflection nebulae
  --temperature <k>    cooler (below 1, more blue) or warmer (above 1,
                       more amber) than the white balance measured on
                       the stars, 0.25-4, default 1
  --tint <k>           toward magenta (above 1) or green (below 1) on
                       top of the measured white balance, 0.5-2,
                       default 1; stored as --balance-red/--balance-blue
  --balance-red <k>    the red trim on top of the white balance
                       measured on the stars, 0.25-4, default 1
  --balance-blue <k>   the blue trim likewise, 0.25-4, default 1
  --shadow-tint-red <n>
                       tint of the darks in levels of 255, -10 to 10
                       (0 = neutral darks, negative red = teal darks)
  --shadow-tint-blue <n>
                       the same for blue, -10 to 10
  --remove-green <a>   take green out of the finished picture where it
                       sits above the red-blue average, 0 (off) to 1
  --saturation <a>     stronger colors above the dark sky, 0 (off) to
                       1 (twice as far from gray); the sky keeps its color
  --smooth-color <r>   blur chroma with radius r px, luminance kept
                       sharp: removes color speckle on glows and sky
  --recipe <path>      load a saved .recipe.json (all render settings,
                       including the stretch mode and sky target;
                       mode defaults do not apply on top). Flags
                       given AFTER it override
  --save-recipe        with --restretch: after rendering, write the
                       effective settings into the project file of
                       a .velnor master (the open app follows), or
                       to <master>.recipe.json beside a loose master
  --rotate <degrees>   with --restretch: turn the master clockwise by 0,
                       90, 180 or 270 before anything else; --crop and
                       --sky-sample are in turned pixels
  --crop <x,y,w,h>     crop region, top-left origin. When stacking: crop
                       each calibrated light before alignment (leave
                       margin for tracking drift). With --restretch:
                       gradient removal sees the whole master, the
                       star tools the kept region with a margin, the
                       stretch is solved on the kept region only
  --mosaic <folder>    a Dwarf mosaic session folder (one subfolder per
                       panel): stack each panel with the options above,
                       then join the panels into one master
  -h, --help           this help)HELP";
}

}  // namespace velnor
