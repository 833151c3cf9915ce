/*
 * Finds, reads and writes what belongs to an open master: its recipe, its stored preview and its
 * names. The presence of a version decides the place, the project package for a numbered version
 * and a sidecar beside the master otherwise. Recipes read from either place pass through
 * sanitizedRecipe before they are handed out. Loading reports failure as an empty result and
 * savePreview swallows its errors, while writeSidecar and inheritLook let theirs reach the caller.
 * inheritLook decides and writes inside one project update, so the check and the change see the
 * same contents.
 */
#include "app/model/DocumentFiles.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "app/pipeline/PipelineConfiguration.hpp"
#include "app/ground/Strings.hpp"
#include "core/develop/ParameterDescriptor.hpp"
#include "core/project/StackRecord.hpp"
#include "core/tools/LicenseAcceptances.hpp"
#include "core/util/AtomicFile.hpp"
#include "core/util/RegularFile.hpp"
#include "core/util/Settings.hpp"

namespace fs = std::filesystem;

namespace velnor::app {

namespace {

// A non-finite number takes the default instead of a bound, because clamping a NaN would hand the
// NaN back.
double clamped(double value, const ParameterDescriptor& descriptor) {
    if (!std::isfinite(value)) return descriptor.defaultValue;
    return std::clamp(value, descriptor.range.lowerBound, descriptor.range.upperBound);
}

std::int64_t clampedWhole(std::int64_t value, const ParameterDescriptor& descriptor) {
    const auto low = static_cast<std::int64_t>(std::ceil(descriptor.range.lowerBound));
    const auto high = static_cast<std::int64_t>(std::floor(descriptor.range.upperBound));
    return std::clamp(value, low, high);
}

// stem() removes the last extension only, so a folder named M31.old.pkg gives M31.old.
std::string packageName(const ProjectPackage& package) { return package.url().stem().string(); }

std::optional<StackRecord> sidecarRecord(const fs::path& master) {
    try {
        return StackRecord::read(StackRecord::sidecarURL(master));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

Recipe sanitizedRecipe(Recipe recipe) {
    using D = ParameterDescriptor;
    // The range depends on the recipe's own stretch mode, so the mode must be settled before the
    // number is clamped; starStretch depends on the star rendering in the same way.
    recipe.skyTarget = clamped(recipe.skyTarget, D::skyTarget(recipe.stretchMode));
    recipe.colorGrip = clamped(recipe.colorGrip, D::colorGrip());
    recipe.balanceTrimRed = clamped(recipe.balanceTrimRed, D::balanceTrimRed());
    recipe.balanceTrimBlue = clamped(recipe.balanceTrimBlue, D::balanceTrimBlue());
    recipe.shadowTintRed = clamped(recipe.shadowTintRed, D::shadowTintRed());
    recipe.shadowTintBlue = clamped(recipe.shadowTintBlue, D::shadowTintBlue());
    recipe.removeGreen = clamped(recipe.removeGreen, D::removeGreen());
    recipe.saturation = clamped(recipe.saturation, D::saturation());
    recipe.blackLevel = clamped(recipe.blackLevel, D::blackLevel());
    recipe.floorLift = clamped(recipe.floorLift, D::floorLift());
    recipe.contrast = clamped(recipe.contrast, D::contrast());
    recipe.oiiiStrength = clamped(recipe.oiiiStrength, D::oiiiStrength());
    recipe.dustContrast = clamped(recipe.dustContrast, D::dustContrast());
    recipe.starStretch = clamped(recipe.starStretch, D::starStretch(recipe.starRendering));
    recipe.starDefinition = clampedWhole(recipe.starDefinition, D::starDefinition());
    recipe.smoothColorRadius = clampedWhole(recipe.smoothColorRadius, D::smoothColor());
    // An unset strength stays unset; it is not replaced by the default.
    if (recipe.denoiseStrength) recipe.denoiseStrength = clamped(*recipe.denoiseStrength, D::denoiseStrength());
    return recipe;
}

std::string OpenDocument::name() const {
    if (version) return Strings::Project::title(packageName(version->package), version->number);
    return master.filename().string();
}

fs::path OpenDocument::url() const { return version ? version->package.url() : master; }

std::string OpenDocument::exportBaseName() const {
    if (version) return packageName(version->package) + "-v" + std::to_string(version->number);
    return master.stem().string();
}

fs::path OpenDocument::recipeHome() const { return version ? version->package.url() : Recipe::sidecarURL(master); }

QImage OpenDocument::loadPreview() const {
    if (!version) return {};
    try {
        const fs::path file = version->package.previewURL(version->number);
        std::error_code error;
        const auto size = fs::file_size(file, error);
        // The size is asked first, so a file known to be too large is not read into memory.
        if (error || size > previewByteLimit) return {};
        const std::string bytes = readWholeRegularFile(file, "the preview");
        // Checked again because the file may have grown between the size query and the read.
        if (bytes.size() > previewByteLimit) return {};
        // Wraps the bytes without copying them, so the string must outlive the buffer and the
        // reader.
        QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "jpeg");
        QImage image = reader.read();
        image.detach();  // the bytes go away with this function
        return image;
    } catch (...) {
        return {};
    }
}

std::optional<Recipe> OpenDocument::storedVersionRecipe() const {
    if (!version) return std::nullopt;
    try {
        auto stored = version->package.read().versionNumbered(version->number);
        if (!stored || !stored->recipe) return std::nullopt;
        return sanitizedRecipe(*stored->recipe);
    } catch (...) {
        return std::nullopt;
    }
}

void OpenDocument::savePreview(const QImage& picture) const {
    if (!version || picture.isNull()) return;
    QByteArray encoded;
    {
        // The inner scope ends the writer and the buffer before the encoded bytes are used below.
        QBuffer buffer(&encoded);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(previewQuality);
        // Encoding goes to memory first, so a failed encode returns without touching the stored
        // preview.
        if (!writer.write(picture)) return;
    }
    try {
        // Through the project folder opened now without following a link, and
        // never through a linked "previews" or over something else than a file.
        version->package.opened().writeStoredPreview(
            version->number, std::string_view(encoded.constData(), static_cast<std::size_t>(encoded.size())));
    } catch (...) {
        // The previous preview stays in place.
    }
}

void OpenDocument::writeSidecar(const Recipe& recipe) const {
    const auto configuration = PipelineConfiguration::current(Settings(), LicenseAcceptances::standard());
    recipe.write(Recipe::sidecarURL(master), master.string(), configuration.tools);
}

void OpenDocument::keepVersionSidecarInStep(const Recipe& recipe) const {
    if (!version) return;
    std::error_code error;
    // symlink_status looks at the entry itself, so a link to a regular file is refused too; a
    // missing sidecar has another type and also ends here.
    if (fs::symlink_status(Recipe::sidecarURL(master), error).type() != fs::file_type::regular) return;
    try {
        writeSidecar(recipe);
    } catch (...) {
        // The copy beside the master stays as it was.
    }
}

std::optional<Recipe> OpenDocument::storedRecipe(const fs::path& forMaster) {
    auto package = ProjectPackage::containing(forMaster);
    auto number = ProjectPackage::versionNumber(forMaster);
    // Both must be known to look in the project file; otherwise the master is treated as
    // stand-alone and its sidecar is read.
    if (package && number) {
        try {
            auto stored = package->read().versionNumbered(*number);
            // Returns rather than falling through, so a sidecar beside a version's master cannot
            // stand in for a recipe the project does not have.
            if (!stored || !stored->recipe) return std::nullopt;
            return sanitizedRecipe(*stored->recipe);
        } catch (...) {
            return std::nullopt;
        }
    }
    try {
        return sanitizedRecipe(Recipe::read(Recipe::sidecarURL(forMaster)));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> OpenDocument::inheritLook(const Recipe& look, const fs::path& previous,
                                                     const fs::path& master) {
    auto package = ProjectPackage::containing(master);
    auto number = ProjectPackage::versionNumber(master);
    if (!package || !number) return std::nullopt;

    // Set only when both masters belong to the same package, because a version number means
    // nothing in another one; otherwise the previous master is known by its file name and sidecar.
    std::optional<std::int64_t> previousNumber;
    if (auto previousPackage = ProjectPackage::containing(previous); previousPackage && *previousPackage == *package)
        previousNumber = ProjectPackage::versionNumber(previous);

    // Nothing is written when the version is unlisted or already has a recipe.
    struct NothingToWrite {};
    std::optional<std::string> note;
    // One locked read-change-write, so a concurrent writer of the project file is
    // not lost; the file is read once. The project folder is opened without
    // following a link, so a folder swapped for one takes nothing.
    try {
        package->opened().update([&](VelnorProject& project) {
            note.reset();
            const auto& versions = project.versions();
            auto target = std::find_if(versions.begin(), versions.end(),
                                       [&](const ProjectVersion& entry) { return entry.number == *number; });
            // Leaving by exception carries the decision out of the update callback; the handler
            // below turns it into no note, while other errors pass on to the caller.
            if (target == versions.end() || target->recipe) throw NothingToWrite{};

            std::string label;
            std::optional<StackRecord> previousRecord;
            if (previousNumber) {
                label = "version " + std::to_string(*previousNumber);
                // The project's own record comes first; the sidecar serves when the previous
                // version is not listed.
                if (auto earlier = project.versionNumbered(*previousNumber)) {
                    previousRecord = earlier->record;
                } else {
                    previousRecord = sidecarRecord(previous);
                }
            } else {
                label = previous.filename().string();
                previousRecord = sidecarRecord(previous);
            }
            // Without a record of the previous master there is nothing to compare, so the pixels
            // count as unchanged and the crop and sky samples are kept.
            const bool changed = previousRecord && !previousRecord->sharesMasterPixels(target->record);

            Recipe carried = look;
            if (changed) {
                carried.crop.reset();
                carried.skySamples.clear();
                carried.skyMaskByHand = false;
            }
            const std::int64_t wanted = *number;
            project.changeVersions([&](std::vector<ProjectVersion>& list) {
                for (auto& entry : list) {
                    if (entry.number == wanted) {
                        entry.recipe = carried;
                        break;
                    }
                }
        });
        // Tests the original look, because the crop in the carried copy is already gone here.
        // Dropped sky samples alone give no note.
        if (changed && look.crop)
            note = "Adjustments carried over from " + label +
                   ", but the master changed: the crop was dropped, draw it again.";
        });
    } catch (const NothingToWrite&) {
        return std::nullopt;
    }
    return note;
}

}  // namespace velnor::app
