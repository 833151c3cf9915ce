// Writes the agent skill's SKILL.md from its template, filling in the tables
// of recipe settings from the library's parameter table, so the page always
// names the keys, ranges and defaults of this build.
//
//   make_skill_page <SKILL.md.in> <SKILL.md>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "core/develop/ParameterDescriptor.hpp"
#include "core/develop/Recipe.hpp"
#include "core/util/AtomicFile.hpp"

using velnor::ParameterDescriptor;

namespace {

std::string number(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// A line break would end the Markdown table row and a pipe would end its cell, so each becomes one
// space.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '|') c = ' ';
    }
    return text;
}

std::string parameterTable() {
    // Serves only as a set of keys: the table takes its numbers from the descriptors, not from
    // these stored values.
    const nlohmann::json stored = velnor::Recipe().toJSON();
    // Rows come out in this order, and a new descriptor gets no row until it is added here. The
    // sky target is absent because its range depends on the stretch mode; skyTargetTable covers
    // it.
    const ParameterDescriptor* all[] = {
        &ParameterDescriptor::colorGrip(),      &ParameterDescriptor::blackLevel(),
        &ParameterDescriptor::floorLift(),      &ParameterDescriptor::contrast(),
        &ParameterDescriptor::saturation(),     &ParameterDescriptor::removeGreen(),
        &ParameterDescriptor::balanceTrimRed(), &ParameterDescriptor::balanceTrimBlue(),
        &ParameterDescriptor::shadowTintRed(),  &ParameterDescriptor::shadowTintBlue(),
        &ParameterDescriptor::oiiiStrength(),   &ParameterDescriptor::dustContrast(),
        &ParameterDescriptor::starStretch(),    &ParameterDescriptor::starDefinition(),
        &ParameterDescriptor::smoothColor(),    &ParameterDescriptor::denoiseStrength(),
    };
    std::ostringstream out;
    out << "| key | name | range | default | what it does |\n|---|---|---|---|---|\n";
    for (const ParameterDescriptor* d : all) {
        // Only settings the recipe stores under their own key (denoising is
        // stored only while it is on).
        if (!stored.contains(d->key) && d->key != "denoiseStrength") continue;
        out << "| `" << d->key << "` | " << d->label << " | " << number(d->range.lowerBound) << " to "
            << number(d->range.upperBound) << (d->fractionDigits == 0 ? " (whole numbers)" : "") << " | "
            << number(d->defaultValue) << " | " << oneLine(d->help) << " |\n";
    }
    std::string text = out.str();
    // Drops the final line break. The header is already in the text, so it cannot be empty here,
    // which pop_back requires.
    text.pop_back();
    return text;
}

// The descriptor is fetched anew for each stretch mode, since one key has a different range and
// default in each.
std::string skyTargetTable() {
    std::ostringstream out;
    out << "| stretchMode | range | default |\n|---|---|---|\n";
    for (velnor::StretchMode mode : velnor::allStretchModes) {
        const ParameterDescriptor d = ParameterDescriptor::skyTarget(mode);
        out << "| \"" << velnor::toString(mode) << "\" | " << number(d.range.lowerBound) << " to "
            << number(d.range.upperBound) << " | " << number(d.defaultValue) << " |\n";
    }
    std::string text = out.str();
    text.pop_back();
    return text;
}

// Replaces the first occurrence only. A missing marker throws, so a renamed marker in the template
// stops the run instead of leaving a page without its table.
void replace(std::string& text, const std::string& marker, const std::string& with) {
    const auto at = text.find(marker);
    if (at == std::string::npos) throw std::runtime_error("The template has no " + marker + ".");
    text.replace(at, marker.size(), with);
}

}  // namespace

// Returns 2 for a wrong argument count and 1 for any failure while reading, filling or writing.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_skill_page <SKILL.md.in> <SKILL.md>\n");
        return 2;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) throw std::runtime_error(std::string("Cannot read ") + argv[1] + ".");
        std::stringstream buffer;
        // An empty template leaves the page empty, and the first replace below then throws.
        buffer << in.rdbuf();
        std::string page = buffer.str();
        replace(page, "@PARAMETER_TABLE@", parameterTable());
        replace(page, "@SKY_TARGET_TABLE@", skyTargetTable());
        // Written last, so a missing marker ends the run before the output path is touched.
        velnor::AtomicFile::write(argv[2], page);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_skill_page: %s\n", error.what());
        return 1;
    }
    return 0;
}
