/*
 * Holds the rules between the processing choices and keeps track of which outside programs are
 * found. Setting a sharpening amount clears the star tightening, and while one is set the star
 * choices shrink to 0. The choice lists are rebuilt from the draft on each call, so they follow a
 * value that is not a fixed step. The tool lookup asks for a fresh configuration each time and
 * passes the result through one comparison, so listeners hear only of changes.
 */
#include "app/pipeline/ProcessTools.hpp"

#include <algorithm>

#include "core/tools/StarSeparator.hpp"
#include "core/util/Settings.hpp"

namespace velnor::app {

const std::vector<std::int64_t> ProcessSettings::starDefinitionSteps{2, 5, 10};
const std::vector<double> ProcessSettings::denoiseSteps{0.5, 0.75, 0.9, 1.0};
const std::vector<double> ProcessSettings::sharpenSteps{0, 0.5};

namespace {

template <typename T>
std::vector<T> withValue(std::vector<T> steps, std::optional<T> value) {
    // Steps are compared exactly. A denoise strength of 0.6 gives 0.5, 0.6, 0.75, 0.9, 1.0; no
    // value, or one already listed, leaves the steps as they are.
    if (value && std::find(steps.begin(), steps.end(), *value) == steps.end()) {
        steps.push_back(*value);
        std::sort(steps.begin(), steps.end());
    }
    return steps;
}

}  // namespace

std::optional<std::int64_t> ProcessSettings::starsChoice() const {
    return starless ? std::optional<std::int64_t>(starDefinition) : std::nullopt;
}

void ProcessSettings::setStarsChoice(std::optional<std::int64_t> choice) {
    starless = choice.has_value();
    if (choice) starDefinition = *choice;
}

std::vector<std::int64_t> ProcessSettings::starsChoices() const {
    if (sharpenAmount) return {0};
    std::vector<std::int64_t> steps{0};
    steps.insert(steps.end(), starDefinitionSteps.begin(), starDefinitionSteps.end());
    return withValue(steps, starsChoice());
}

void ProcessSettings::setDenoiseChoice(std::optional<double> choice) {
    denoiseStrength = choice && *choice > 0 ? choice : std::nullopt;
}

std::vector<double> ProcessSettings::denoiseChoices() const { return withValue(denoiseSteps, denoiseStrength); }

void ProcessSettings::setSharpenChoice(std::optional<double> choice) {
    sharpenAmount = choice;
    if (choice) starDefinition = 0;
}

std::vector<double> ProcessSettings::sharpenChoices() const { return withValue(sharpenSteps, sharpenAmount); }

PipelineConfiguration ProcessTools::standardConfiguration() {
    return PipelineConfiguration::current(Settings(), LicenseAcceptances::standard());
}

ProcessTools::ProcessTools(ConfigurationSource configuration, QObject* parent)
    : QObject(parent), configuration_(std::move(configuration)) {
    // Set in the body because `look` calls `configuration_`, which is declared, and so
    // initialised, after `found_`. Nothing can be connected yet, so no signal is due.
    found_ = look();
}

ProcessTools::Found ProcessTools::look() const {
    const auto configuration = configuration_();
    return {StarSeparator::locate(configuration.starlessToolPath).has_value(), configuration.starRemovalToolFound(),
            configuration.denoiseToolFound()};
}

void ProcessTools::setFound(const Found& found) {
    if (found == found_) return;
    found_ = found;
    Q_EMIT foundChanged();
}

void ProcessTools::refresh() { setFound(look()); }


}  // namespace velnor::app
