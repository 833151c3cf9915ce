/*
 * Develops one existing master from loading to the optional saving of its recipe. The master is
 * loaded and handed to the pipeline, which writes the picture and returns the recipe it used. That
 * returned recipe, not the one asked for, feeds the auto-tone report and whatever is saved. Saving
 * comes last, so a failure in loading or developing leaves the stored recipe as it was. Progress
 * texts and log lines both go through `Console`, which keeps them from overwriting each other.
 */
#include "cli/DevelopRun.hpp"

#include <string>
#include <system_error>

#include "cli/CommandLine.hpp"
#include "cli/Console.hpp"
#include "cli/Interrupt.hpp"
#include "cli/DevelopReport.hpp"
#include "core/develop/PostStackPipeline.hpp"
#include "core/project/ProjectPackage.hpp"
#include "core/stacking/ImageLoader.hpp"
#include "core/util/OutOfMemoryError.hpp"

namespace velnor::DevelopRun {

namespace fs = std::filesystem;

void run(StackSettings& s) {
    // Must precede the `front()` below, which is undefined on an empty list. Two masters are
    // refused as well, rather than developing the first and ignoring the second.
    if (s.inputs.size() != 1) throw CommandLineError("--restretch takes exactly one master TIFF input.");
    const fs::path masterURL = s.inputs.front();

    Console::progress("Loading the master");
    const ImageLoader loader(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ImageBuffer master =
        namingMemoryFailure("load the master", [&] { return loader.load(masterURL, Interrupt::token()); });

    Console::progress("Developing");
    // Made absolute once, so the pipeline and the reports below name the same place even when
    // `outPath` is relative.
    const fs::path out = CommandLine::location(s.outPath);
    const PostStackPipeline developer(s.starlessTool, s.tools, Console::printingLog(), Interrupt::requested);
    // The image buffer is moved into the pipeline to avoid holding a second copy of a large
    // picture, so `master` must not be read after this call.
    const Recipe used = namingMemoryFailure(
        "develop the master", [&] { return developer.run(std::move(master), s.currentRecipe(), out, s.autoTone); });
    // Reached only on success. After an exception the progress text stays until the next line
    // printed through `Console`, which erases it first.
    Console::clearProgress();

    // The solved values go back into the settings before any report is made, because the summaries
    // below print `s.skyTarget`. Without this they would show the value from before solving. No
    // other field is copied back.
    if (s.autoTone) {
        s.skyTarget = used.skyTarget;
        s.blackLevel = used.blackLevel;
        Console::printLine(DevelopReport::autoTone(s.skyTarget, s.blackLevel));
    }
    if (s.starless)
        Console::printLine(DevelopReport::starlessSummary(out, s));
    else
        Console::printLine(DevelopReport::restretched(out, s));

    if (!s.saveRecipe) return;
    // Both conditions must hold to save into the project: the master lies in a package and its
    // path yields a version number. If either fails, control falls through to the recipe file
    // beside the master.
    if (const auto package = ProjectPackage::containing(masterURL)) {
        if (const auto version = ProjectPackage::versionNumber(masterURL)) {
            package->saveRecipe(used, *version);
            // A copy of the version's recipe that the window left beside its
            // master follows the project file, so that it never gives an older look.
            const fs::path copy = Recipe::sidecarURL(masterURL);
            std::error_code error;
            // `symlink_status` looks at the entry itself, so a symbolic link is not followed and
            // is left alone. With the error code a missing copy is simply not a regular file and
            // throws nothing, so an existing copy is refreshed but none is created here.
            if (fs::symlink_status(copy, error).type() == fs::file_type::regular)
                used.write(copy, masterURL.string(), s.tools);
            // Printed after the project file and the copy are written, so an exception from either
            // write leaves the message out.
            Console::printLine("Recipe saved: " + package->projectFileURL().string() + " (version " +
                               std::to_string(*version) + ")");
            return;
        }
    }
    // Saves `used`, so with auto tone the file holds the solved sky target and black level at full
    // precision, not the rounded figures of the report.
    const fs::path sidecar = Recipe::sidecarURL(masterURL);
    used.write(sidecar);
    Console::printLine("Recipe saved: " + sidecar.string());
}

}  // namespace velnor::DevelopRun
