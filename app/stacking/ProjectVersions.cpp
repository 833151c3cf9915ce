// How the stacking workspace enters a fresh project, a restored stack or an
// empty state, and how project versions are named and deleted.
#include "app/ground/Strings.hpp"
#include "app/stacking/StackModel.hpp"
#include "app/stacking/FrameVerdicts.hpp"

namespace velnor::app {

namespace fs = std::filesystem;

// Leaves everything as it is while a run is under way, because that run's results still belong to
// the present list.
void StackModel::newProject() {
    if (phase_.isRunning()) return;
    resetChoices();
    setIsProject(true);
}

void StackModel::resetForOpenedMaster() {
    if (phase_.isRunning()) return;
    resetChoices();
    setIsProject(false);
}

// Clears the old choices before it fills in the record, so nothing of the previous project shows
// through where the record is silent. The package and the restored rows are in place before the
// output is chosen.
void StackModel::load(const StackRecord& record, const fs::path& master, const std::optional<ProjectPackage>& package,
                      std::optional<std::vector<ProjectVersion>> versions) {
    if (phase_.isRunning()) return;
    resetChoices();
    setIsProject(true);
    setLoadedRecordMaster(master);
    // The project's versions come with its record: they are not read again.
    listingBroughtAlong_ = versions && package;
    setLoadedPackage(package);
    restoreChoices(record);

    if (package)
        setOutputURL(package->url());
    else
        proposeOutputIfNeeded();
    listingBroughtAlong_ = false;
    // Versions without a package cannot be shown as a listing, so both are needed to skip the
    // read; any other combination goes to disk.
    if (versions && package) {
        ++versionsReadCounter_;  // a read under way would only bring the same list later
        setVersions(std::move(*versions));
    } else
        refreshVersions();
    rereadRestoredRows();
}

void StackModel::rereadRestoredRows() {
    std::vector<fs::path> urls;
    urls.reserve(frames_.size());
    for (const auto& f : frames_) urls.push_back(f.url);
    loadMetadata(urls, false, false);
    refreshPreview();
}

void StackModel::restoreChoices(const StackRecord& record) {
    setFrames(FrameVerdicts::fromRecord(record));
    setMosaic(record.mosaic);
    setQualityMedians(record.qualityMedians);

    // The earlier value is put back at the end, not a plain false, so a caller that has already
    // switched undo registration off keeps it off.
    const bool suppressed = suppressUndoRegistration_;
    suppressUndoRegistration_ = true;
    // A record without a crop changes nothing here: the crop stays as the reset before this call
    // left it.
    if (record.crop) {
        setCropEnabled(true);
        setCrop(*record.crop);
    }
    setAutoCrop(record.autoCropCoverage.has_value());
    if (record.autoCropCoverage) setAutoCropCoverage(*record.autoCropCoverage);
    // A record that lacks the flag is judged by its synthetic flat: one present means true. A
    // stored false wins even when a synthetic flat is there.
    setFlatFromLights(record.flatFromLights ? *record.flatFromLights : record.syntheticFlat.has_value());
    suppressUndoRegistration_ = suppressed;
}

// Picks in two passes, so that a light that was left out comes before one that was merely
// exempted. With an exempt light in row 2 and an excluded one in row 7, row 7 is selected. When
// neither pass finds a light, the selection stays as it was.
void StackModel::reviewFlagged() {
    setSelectedKind(FrameKind::light);
    setShowFlaggedOnly(true);
    const auto lights = frames(FrameKind::light);
    // Points into the local `lights`, so it must not be kept beyond this function.
    const StackFrame* pick = nullptr;
    for (const auto& f : lights)
        if (f.autoExcluded || f.alignmentSkipped) {
            pick = &f;
            break;
        }
    if (!pick)
        for (const auto& f : lights)
            if (f.autoExcluded || f.alignmentSkipped || f.qualityExempt) {
                pick = &f;
                break;
            }
    if (pick) setFrameSelection({pick->url});
}

void StackModel::deleteVersion(std::int64_t number) {
    if (phase_.isRunning()) return;
    const std::optional<ProjectPackage> listed = listedPackage();
    if (!listed) return;
    // Compares against the loaded version only when its project is the one listed. Having version
    // 3 of another project loaded does not stop version 3 from being deleted here.
    if (listedLoadedVersionNumber() == number) return;
    // The version the window has open cannot be deleted either.
    if (openVersionNumber && openVersionNumber() == number) return;
    struct Deleted {
        std::optional<std::string> failure;
        std::vector<ProjectVersion> versions;
    };
    // Taken before the work is queued and handed back with the result, together with the package,
    // so that `versionsRead` knows which request and which project the list answers.
    const std::uint64_t read = ++versionsReadCounter_;
    ++versionsPending_;
    // The job captures copies of the package and the number and touches nothing of the model; only
    // the completion handler uses `this`.
    const ProjectPackage package = *listed;
    projectFiles_.run<Deleted>(
        [package, number] {
            Deleted deleted;
            try {
                // Opened without following a link at the project's name, so a
                // folder swapped for a link has nothing deleted through it.
                package.opened().removeVersion(number);
            } catch (const std::exception& e) {
                deleted.failure = Strings::Stack::versionNotDeleted(number, e);
            }
            // A separate try, so the list is read again even when the deletion failed and then
            // shows what is really on disk.
            try {
                deleted.versions = package.read().versions();
            } catch (...) {
                deleted.versions.clear();  // an unreadable project file lists no versions
            }
            return deleted;
        },
        this, [this, read, package](Deleted deleted) {
            if (deleted.failure) log(*deleted.failure);
            versionsRead(read, package, std::move(deleted.versions));
        });
}

std::optional<std::int64_t> StackModel::loadedVersionNumber() const {
    if (!loadedRecordMaster_) return std::nullopt;
    return ProjectPackage::versionNumber(*loadedRecordMaster_);
}

// The chosen output wins over the loaded package, so the listing follows the place where the next
// master would go.
std::optional<ProjectPackage> StackModel::listedPackage() const {
    if (outputURL_) return ProjectPackage(*outputURL_);
    return loadedPackage_;
}

// Gives no number when the listed project is not the loaded one, which keeps a number of one
// project from being looked up among the versions of another.
std::optional<std::int64_t> StackModel::listedLoadedVersionNumber() const {
    if (!loadedPackage_ || listedPackage() != loadedPackage_) return std::nullopt;
    return loadedVersionNumber();
}

// Also empty when the current list does not hold the loaded version.
std::optional<StackRecord> StackModel::loadedRecord() const {
    const auto number = listedLoadedVersionNumber();
    if (!number) return std::nullopt;
    for (const ProjectVersion& version : versions_)
        if (version.number == *number) return version.record;
    return std::nullopt;
}

// The reference stored with the loaded version counts only while it is still an included light in
// the list and its file is present. Otherwise the answer falls back to `referenceLight`, as it
// does when the version has no geometry.
std::optional<fs::path> StackModel::markedReference() const {
    if (const auto number = listedLoadedVersionNumber()) {
        for (const ProjectVersion& version : versions_) {
            if (version.number != *number) continue;
            if (version.record.geometry) {
                const fs::path named(version.record.geometry->reference);
                for (const StackFrame& frame : frames_)
                    if (frame.url == named && frame.kind == FrameKind::light && frame.included && !frame.missing)
                        return named;
            }
            break;
        }
    }
    const auto light = referenceLight();
    return light ? std::optional(light->url) : std::nullopt;
}

std::optional<std::string> StackModel::documentName() const {
    if (loadedPackage_) {
        if (const auto number = loadedVersionNumber()) {
            fs::path url = loadedPackage_->url();
            // A path that ends in a slash has an empty file name, and its stem would give an empty
            // title. Going to the parent turns "/a/M31.x/" into "/a/M31.x", whose stem is "M31".
            if (!url.has_filename()) url = url.parent_path();
            return Strings::Project::title(url.stem().string(), *number);
        }
    }
    if (loadedRecordMaster_) return loadedRecordMaster_->filename().string();
    return std::nullopt;
}

}  // namespace velnor::app
