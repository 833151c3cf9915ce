#include <exception>
#include <map>
#include <string>
#include <vector>

#include "app/model/AppModel.hpp"
#include "app/ground/Strings.hpp"
#include "app/stacking/StackModel.hpp"
#include "core/report/StackReport.hpp"
#include "core/stars/QualityFlag.hpp"
#include "core/util/Uuid.hpp"

namespace velnor::app {

// Taking over the master of a finished stack, the review of its exclusions,
// and the retired colour rows the inspector keeps showing.

namespace fs = std::filesystem;

namespace {

/// The banner of a finished run: frames counted under their main flag.
AppModel::ExclusionBanner bannerFor(const fs::path& master, const StackModel::RunOutcome& run) {
    std::map<QualityFlag, std::int64_t> reasons;
    for (const auto& [frame, flags] : run.flags)
        if (const auto flag = QualityFlags::main(flags)) ++reasons[*flag];
    const std::optional<double> fwhm = run.medians ? std::optional(run.medians->fwhm) : std::nullopt;
    return {master, Strings::Stack::exclusionBanner(run.aligned, run.total, reasons, run.skipped, fwhm,
                                                    run.leftOutByYou, run.unreadable, run.otherSize)};
}

}  // namespace

void AppModel::stackFinished(const fs::path& master) {
    if (stack_->lastRunOutcome) setExclusionBanner(bannerFor(master, *stack_->lastRunOutcome));
    // The open source's look includes its edits not saved yet; leaving it saves them too.
    const std::optional<fs::path> source = stack_->lastRunSource();
    const std::optional<Recipe> openLook =
        source && document_ && document_->master == *source ? std::optional(recipe_) : std::nullopt;
    // Carrying the look over reads (and may write) the project file: off the GUI thread.
    projectFiles_.run<CarriedLook>(
        [source, openLook, master] { return carryLook(source, openLook, master); }, this,
        [this, master](CarriedLook carried) { handOver(master, carried); });
}

AppModel::CarriedLook AppModel::carryLook(const std::optional<fs::path>& source, const std::optional<Recipe>& openLook,
                                          const fs::path& into) {
    CarriedLook carried;
    if (!source) return carried;
    const std::optional<Recipe> look = openLook ? openLook : OpenDocument::storedRecipe(*source);
    if (!look) return carried;
    try {
        carried.note = OpenDocument::inheritLook(*look, *source, into);
    } catch (...) {
        carried.failure = "Recipe save failed: " + PipelineController::sentence(std::current_exception());
    }
    return carried;
}

void AppModel::handOver(const fs::path& master, const CarriedLook& carried) {
    const std::optional<fs::path> openNow = document_ ? std::optional(document_->master) : std::nullopt;
    if (openNow == masterAtJobStart_) {
        // Opening empties the log: a failed carry-over is told with the summary once the master is open.
        const std::optional<std::string> told = carried.failure ? carried.failure : carried.note;
        std::string joined;
        for (const auto& part : {stack_->lastRunSummary(), told}) {
            if (!part) continue;
            if (!joined.empty()) joined += ' ';
            joined += *part;
        }
        pendingOpenNote = joined.empty() ? std::nullopt : std::optional(OpenNote{master, joined});
        open(master);
        return;
    }
    // The user opened or closed something while the run went on: offer the master instead.
    stack_->setPendingMaster(master);
    if (carried.failure) log(*carried.failure);
    if (carried.note) log(*carried.note);
}

std::optional<QString> AppModel::visibleExclusionBanner() const {
    if (!exclusionBanner_ || !document_ || document_->master != exclusionBanner_->master) return std::nullopt;
    return QString::fromStdString(exclusionBanner_->text);
}

void AppModel::reviewExclusions(const std::optional<fs::path>& pressedFor) {
    if (pressedFor && stack_->loadedRecordMaster() != *pressedFor) {
        // The workspace holds another stack (or frames still being gathered): the
        // review is the one of the master it was pressed for.
        if (documentRecord_ && documentRecord_->master == *pressedFor)
            setStackReview(
                StackReviewItem{Uuid::random(), StackReport(documentRecord_->record, documentRecord_->earlier)});
        else
            log("The stack record of " +
                (document_ && document_->master == *pressedFor ? document_->name() : pressedFor->filename().string()) +
                " could not be read.");
        return;
    }
    const std::optional<StackRecord> record = stack_->loadedRecord();
    if (!record) {
        stack_->reviewFlagged();
        setAppMode(AppMode::stack);
        return;
    }
    const std::optional<std::int64_t> loaded = stack_->loadedVersionNumber();
    std::vector<ProjectVersion> earlier;
    for (const ProjectVersion& version : stack_->versions())
        if (!loaded || version.number != *loaded) earlier.push_back(version);
    setStackReview(StackReviewItem{Uuid::random(), StackReport(*record, earlier)});
}

// ---- Retired colour rows ----

void AppModel::noteRetiredColorRows() {
    // Keys are only added: a row stays shown for the document once it was.
    for (const RetiredColorRow& row : retiredColorRows(recipe_)) {
        if (shownRetiredColorKeys_.contains(row.descriptor.key)) continue;
        std::set<std::string> keys = shownRetiredColorKeys_;
        keys.insert(row.descriptor.key);
        setShownRetiredColorKeys(keys);
    }
}

void AppModel::resetRetiredColorRow(const RetiredColorRow& row) {
    Recipe reset = recipe_;
    reset.*row.key = row.descriptor.defaultValue;
    setRecipe(reset);
    std::set<std::string> keys = shownRetiredColorKeys_;
    keys.erase(row.descriptor.key);
    setShownRetiredColorKeys(keys);
}

}  // namespace velnor::app
