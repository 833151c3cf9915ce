#pragma once
#include <QObject>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/pipeline/PipelineConfiguration.hpp"
#include "core/tools/ToolSelection.hpp"

namespace velnor::app {

/// The processing draft of the inspector's Process section: what the next full
/// development run applies, seeded from the recipe by the application model.
struct ProcessSettings {
    bool removeGradient = false;
    bool starless = false;
    /// Rounds of star tightening of the separated stars, 0 to 10.
    std::int64_t starDefinition = 0;
    /// Nothing: denoising off.
    std::optional<double> denoiseStrength;
    /// Nothing: sharpening off.
    std::optional<double> sharpenAmount;

    static const std::vector<std::int64_t> starDefinitionSteps;
    static const std::vector<double> denoiseSteps;
    static const std::vector<double> sharpenSteps;

    /// `starDefinition` while the stars are separated, else nothing.
    std::optional<std::int64_t> starsChoice() const;
    /// Nothing stops separating and keeps `starDefinition`; a value separates with that tightening.
    void setStarsChoice(std::optional<std::int64_t> choice);
    /// Only 0 while sharpening is on; else 0, 2, 5, 10 with a separated
    /// off-step `starDefinition` in its sorted place.
    std::vector<std::int64_t> starsChoices() const;

    std::optional<double> denoiseChoice() const { return denoiseStrength; }
    /// Nothing, 0 or below turns denoising off.
    void setDenoiseChoice(std::optional<double> choice);
    /// The steps, with an off-step strength in its sorted place.
    std::vector<double> denoiseChoices() const;

    std::optional<double> sharpenChoice() const { return sharpenAmount; }
    /// A value also resets `starDefinition` to 0 (no tightening while sharpening).
    void setSharpenChoice(std::optional<double> choice);
    /// The steps, with an off-step amount in its sorted place.
    std::vector<double> sharpenChoices() const;

    bool operator==(const ProcessSettings&) const = default;
};

/// Whether the outside programs for the chosen engines can be located. Checks
/// the file system only and starts no program; GUI thread only.
class ProcessTools : public QObject {
    Q_OBJECT
public:
    struct Found {
        bool rcAstro = false;
        bool starRemoval = false;
        bool denoise = false;
        bool operator==(const Found&) const = default;
    };
    using ConfigurationSource = std::function<PipelineConfiguration()>;

    /// The current settings with the standard licence record.
    static PipelineConfiguration standardConfiguration();

    explicit ProcessTools(ConfigurationSource configuration = &ProcessTools::standardConfiguration,
                          QObject* parent = nullptr);

    const Found& found() const { return found_; }
    /// Replaces `found` and signals, only when it differs.
    void setFound(const Found& found);
    /// Reads the preferences again and updates `found`.
    void refresh();

Q_SIGNALS:
    void foundChanged();

private:
    Found look() const;
    Found found_;
    ConfigurationSource configuration_;
};

}  // namespace velnor::app
