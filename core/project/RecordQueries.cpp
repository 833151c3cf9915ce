// The questions the application asks of stack records: why earlier versions
// left lights out, whether two masters share their pixels, and how many
// lights the run's list held.
#include <algorithm>
#include <set>

#include "core/project/ProjectPackage.hpp"
#include "core/project/StackRecord.hpp"

namespace velnor {

std::map<std::string, StackRecord::ExcludedVerdict> StackRecord::excludedVerdictsFor(
    const std::vector<std::string>& paths, const std::vector<ProjectVersion>& versions) {
    std::map<std::string, ExcludedVerdict> result;
    const std::set<std::string> wanted(paths.begin(), paths.end());
    if (wanted.empty()) return result;

    std::vector<const ProjectVersion*> ordered;
    ordered.reserve(versions.size());
    for (const auto& v : versions) ordered.push_back(&v);
    // The newest version comes first, so the first verdict found for a path is the latest one.
    // Pointers are sorted to avoid copying records, and versions with equal numbers keep the
    // caller's order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const ProjectVersion* a, const ProjectVersion* b) { return a->number > b->number; });

    for (const ProjectVersion* v : ordered) {
        if (!v->record.autoExcluded) continue;
        for (const auto& [path, flags] : *v->record.autoExcluded) {
            // An entry with an empty flag list is passed over rather than stored, so an older
            // version can still answer. If version 5 lists a path without flags and version 3
            // lists it with one, the verdict carries version 3.
            if (!wanted.contains(path) || result.contains(path) || flags.empty()) continue;
            std::optional<double> trailLength;
            if (v->record.quality) {
                const auto q = v->record.quality->find(path);
                if (q != v->record.quality->end() && q->second.trail) trailLength = q->second.trail->length;
            }
            result.emplace(path, ExcludedVerdict(flags, v->number, trailLength));
        }
    }
    return result;
}

std::int64_t StackRecord::listedLights() const {
    const auto count = [](const auto& list) { return list ? static_cast<std::int64_t>(list->size()) : 0; };
    return static_cast<std::int64_t>(lights.size()) + count(excludedLights) + count(unreadableLights);
}

bool StackRecord::sharesMasterPixels(const StackRecord& other) const {
    if (crop != other.crop) return false;
    // A width of 0 or less counts as unknown, and then the equal crop alone decides. A 0-wide and
    // a 4000-wide master match here, while two 4000-wide ones must also agree in height and
    // geometry.
    if (masterWidth <= 0 || other.masterWidth <= 0) return true;
    if (masterWidth != other.masterWidth || masterHeight != other.masterHeight) return false;
    return geometry == other.geometry;
}

}  // namespace velnor
