#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <QImage>

#include "core/develop/Recipe.hpp"
#include "core/project/ProjectPackage.hpp"

namespace velnor::app {

/// What the window develops: one master and, when the master is a numbered
/// version of a project package, that version. It knows where everything
/// belonging to the master is kept: the recipe sidecar beside a stand-alone
/// master, the version's recipe in the project file and its stored preview.
/// File work happens synchronously on the caller's thread.
struct OpenDocument {
    struct Version {
        ProjectPackage package;
        std::int64_t number = 0;
        bool operator==(const Version&) const = default;
    };

    std::filesystem::path master;
    std::optional<Version> version;

    bool operator==(const OpenDocument&) const = default;

    /// The largest preview file read; a bigger one counts as absent.
    static constexpr std::uintmax_t previewByteLimit = 64u << 20;
    /// JPEG quality of stored previews.
    static constexpr int previewQuality = 85;

    /// The window title: the master's file name, or "M31 · version 3".
    std::string name() const;
    /// The master, or the package folder of a version.
    std::filesystem::path url() const;
    /// Exported pictures are named after this: the master's name without its
    /// extension, or "M31-v3".
    std::string exportBaseName() const;
    /// Where the recipe is kept: the sidecar beside a stand-alone master, the package of a version.
    std::filesystem::path recipeHome() const;

    /// The version's stored preview; null for a stand-alone master or when the
    /// file is missing, unreadable, too large or not a regular file.
    QImage loadPreview() const;
    /// The recipe the project file keeps for this version; none for a
    /// stand-alone master, an unreadable project file, an unlisted version or
    /// a version without recipe. Sanitised.
    std::optional<Recipe> storedVersionRecipe() const;
    /// Stores the picture as the version's preview (JPEG, atomically); does
    /// nothing for a stand-alone master. Never writes through a symbolic link
    /// or over something that is not a regular file; reports nothing.
    void savePreview(const QImage& picture) const;
    /// Writes the recipe sidecar beside the master, with the equivalent command
    /// line embedded, atomically. Throws the encoding or writing error; the old
    /// sidecar is then left as it was.
    void writeSidecar(const Recipe& recipe) const;
    /// After the version's recipe was stored in the project file: rewrites the
    /// recipe sidecar an export or a copied command left beside the version's
    /// master, so that it never holds an older recipe than the project file.
    /// Writes nothing when no sidecar lies there (or something else than a
    /// file), nor for a stand-alone master, whose sidecar is its recipe's home.
    /// A failed write is not reported: the project file holds the recipe.
    void keepVersionSidecarInStep(const Recipe& recipe) const;

    /// The recipe stored for a master wherever it lives: in the project file
    /// for a version's master (never its sidecar), else the master's sidecar.
    /// None when missing or unreadable. Sanitised.
    static std::optional<Recipe> storedRecipe(const std::filesystem::path& forMaster);

    /// Stores `look` as the recipe of the project version whose master is
    /// `master`, when that version has none yet; the crop and sky samples are
    /// dropped when the master's pixels differ from those of `previous`.
    /// Returns the note for the status log, or none. Throws when the project
    /// file cannot be read or written, and when the project folder is a
    /// symbolic link (`ProjectPackageError::linkedFolder`; nothing is written).
    static std::optional<std::string> inheritLook(const Recipe& look, const std::filesystem::path& previous,
                                                  const std::filesystem::path& master);
};

/// A recipe read from disk made safe to adopt: every number with a parameter
/// descriptor clamped to the descriptor's range.
Recipe sanitizedRecipe(Recipe recipe);

}  // namespace velnor::app
