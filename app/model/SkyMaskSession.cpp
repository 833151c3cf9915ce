/*
 * Holds the object boxes being edited in two forms kept in step: the samples, and the rectangles
 * of the boxes they mark. Strokes, `fill`, `clear` and finished picks update the rectangles first
 * and then go through `setSamples`, so a listener to `samplesChanged` finds both up to date. The
 * setters emit only on a real change. A pick runs on the global thread pool and returns through
 * the event queue, where its number, sensitivity and report generation decide whether it still
 * counts.
 */
#include "app/model/SkyMaskSession.hpp"

#include <QMetaObject>
#include <QRunnable>
#include <QThreadPool>

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace velnor::app {

namespace {

using SampleBox = GradientRemover::SampleBox;
using SampleReport = GradientRemover::SampleReport;
using SampleStatus = GradientRemover::SampleStatus;

// Half-open, so a point on the edge shared by two adjacent boxes belongs to just one of them.
// Doubles allow fractional points and keep the far edge from overflowing.
bool holds(const CropRect& r, double x, double y) {
    const double left = static_cast<double>(r.x);
    const double top = static_cast<double>(r.y);
    return left <= x && x < left + static_cast<double>(r.width) && top <= y && y < top + static_cast<double>(r.height);
}

// The standard library has no hash for pairs.
struct PointHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept {
        return std::hash<std::int64_t>{}(p.first) * 1000003u ^ std::hash<std::int64_t>{}(p.second);
    }
};
using PointSet = std::unordered_set<std::pair<std::int64_t, std::int64_t>, PointHash>;

PointSet points(const std::vector<SkySample>& samples) {
    PointSet out;
    for (const auto& s : samples) out.emplace(s.x, s.y);
    return out;
}

}  // namespace

SkySample objectSampleAtCentre(const CropRect& rect) {
    // Integer halves round down: x = 64 with width 5 gives 66. For a positive size the point lies
    // inside the rectangle.
    return SkySample{rect.x + rect.width / 2, rect.y + rect.height / 2, SkySample::Kind::object};
}

std::vector<SkySample> automaticNebulaBoxes(const SampleReport& report) {
    std::vector<SkySample> out;
    for (const auto& box : report.boxes)
        if (box.automaticStatus == SampleStatus::object) out.push_back(objectSampleAtCentre(box.rect));
    return out;
}

bool isAutomatic(const SampleReport& report, const std::vector<SkySample>& samples) {
    // Comparing sets of positions ignores order, duplicates and the kind of each sample.
    return points(samples) == points(automaticNebulaBoxes(report));
}

std::optional<SampleBox> boxAt(const SampleReport& report, QPointF master) {
    for (const auto& box : report.boxes)
        if (holds(box.rect, master.x(), master.y())) return box;
    return std::nullopt;
}

SampleStatus skySampleStatus(const SampleBox& box, const SkyMaskSession* session) {
    if (!session) return box.status;
    // By hand there are just two outcomes, marked or sky; the report's own verdict on the box no
    // longer shows.
    if (session->byHand()) return session->selectedBoxes().contains(box.rect) ? SampleStatus::forcedObject : SampleStatus::sky;
    return box.automaticStatus;
}

/// The way back from a pick's worker to its session: cleared when the session
/// goes, under the same lock the worker posts its result with.
struct SkyMaskSession::Relay {
    std::mutex mutex;
    SkyMaskSession* session = nullptr;
};

SkyMaskSession::SkyMaskSession(const Recipe& recipe, SampleReport report, QObject* parent)
    : QObject(parent), relay_(std::make_shared<Relay>()) {
    relay_->session = this;
    byHand_ = recipe.skyMaskByHand;
    samples_ = recipe.skyMaskByHand ? recipe.skySamples : automaticNebulaBoxes(report);
    // The members are set directly, so construction emits nothing. `adopt` has to come before the
    // next line, which looks the samples up in the lattice it builds.
    adopt(report);
    selectedBoxes_ = lattice_.rects(samples_);
}

SkyMaskSession::~SkyMaskSession() {
    // Waits for a worker that is posting right now; a later one finds no session. Calls already
    // queued are discarded by Qt when the object is destroyed.
    const std::lock_guard lock(relay_->mutex);
    relay_->session = nullptr;
}

void SkyMaskSession::adopt(const SampleReport& report) {
    report_ = report;
    lattice_ = SampleBoxLattice(report_);
    // Shared ownership lets a running pick keep its picker after a newer report has replaced it
    // here.
    picker_ = report_.picker ? std::make_shared<const ObjectBoxPicker>(*report_.picker) : nullptr;
    // Outdates picks begun on the previous report, whose indices refer to that report's boxes.
    ++reportGeneration_;
}

void SkyMaskSession::setSamples(std::vector<SkySample> samples) {
    if (samples == samples_) return;
    samples_ = std::move(samples);
    Q_EMIT samplesChanged();
}

void SkyMaskSession::setByHand(bool byHand) {
    if (byHand == byHand_) return;
    byHand_ = byHand;
    Q_EMIT byHandChanged(byHand_);
}

void SkyMaskSession::setSensitivityValue(double sensitivity) {
    if (sensitivity == sensitivity_) return;
    sensitivity_ = sensitivity;
    Q_EMIT sensitivityChanged(sensitivity_);
}

void SkyMaskSession::fill(const SampleReport& report) {
    std::vector<SkySample> suggestion = automaticNebulaBoxes(report);
    adopt(report);
    selectedBoxes_ = lattice_.rects(suggestion);
    setByHand(true);
    // Sets the value without starting a pick; one still in flight is turned away because `adopt`
    // raised the generation.
    setSensitivityValue(0);
    setSamples(std::move(suggestion));
}

void SkyMaskSession::clear() {
    selectedBoxes_.clear();
    setByHand(true);
    setSamples({});
}

void SkyMaskSession::beginStroke(const SampleBox& box, SkyMaskBrush brush) {
    setByHand(true);
    // The box under the press decides for the whole stroke. If it is unmarked and 4 of the 9 boxes
    // under a 3 × 3 brush are marked, the other 5 are added and the 4 stay.
    strokeAdds_ = !selectedBoxes_.contains(box.rect);
    for (const auto& covered : lattice_.boxes(box, SkyMaskBrushes::raw(brush))) paint(covered);
}

void SkyMaskSession::continueStroke(const SampleBox& box, SkyMaskBrush brush) {
    if (!strokeAdds_) return;
    for (const auto& covered : lattice_.boxes(box, SkyMaskBrushes::raw(brush))) paint(covered);
}

void SkyMaskSession::paint(const SampleBox& box) {
    if (!strokeAdds_) return;
    const bool marked = selectedBoxes_.contains(box.rect);
    // Passing over a box again during a drag changes nothing, so it does not gain a second sample.
    if (marked == *strokeAdds_) return;
    std::vector<SkySample> next = samples_;
    if (*strokeAdds_) {
        next.push_back(objectSampleAtCentre(box.rect));
        selectedBoxes_.insert(box.rect);
    } else {
        // Removes whatever samples lie in the box, not only one at its centre, or the box would
        // still hold a sample while shown as unmarked.
        std::erase_if(next, [&](const SkySample& s) {
            return holds(box.rect, static_cast<double>(s.x), static_cast<double>(s.y));
        });
        selectedBoxes_.erase(box.rect);
    }
    // Runs once per box that changes, so one 3 × 3 step can emit `samplesChanged` up to nine
    // times.
    setSamples(std::move(next));
}

void SkyMaskSession::setSensitivity(double sensitivity) {
    setSensitivityValue(sensitivity);
    // Needed although `pick` sets a new number, because `pick` returns early when there is no
    // picker.
    pendingPick_.reset();  // outdates the pick in flight, if any
    pick(sensitivity);
}

void SkyMaskSession::pick(double sensitivity) {
    setSensitivityValue(sensitivity);
    if (!picker_) return;
    // The number tells this pick from later ones, and the generation ties it to the current
    // report; both travel with the result for `pickFinished` to compare.
    const std::uint64_t number = ++pickCount_;
    const std::uint64_t generation = reportGeneration_;
    pendingPick_ = number;
    QThreadPool::globalInstance()->start(
        [picker = picker_, relay = relay_, number, generation, sensitivity] {
            // Computed before taking the lock, so a session being destroyed waits at most for the
            // short posting step.
            std::set<int> indices = picker->objectBoxes(sensitivity);
            const std::lock_guard lock(relay->mutex);
            if (!relay->session) return;
            SkyMaskSession* session = relay->session;
            // Queued so that the result is applied on the session's thread. The lock keeps the
            // session alive while the call is posted.
            QMetaObject::invokeMethod(
                session,
                [session, number, generation, sensitivity, indices = std::move(indices)] {
                    session->pickFinished(number, generation, sensitivity, indices);
                },
                Qt::QueuedConnection);
        });
}

void SkyMaskSession::pickFinished(std::uint64_t pick, std::uint64_t reportGeneration, double sensitivity,
                                  const std::set<int>& indices) {
    // If pick 5 started while 4 was running, the result of 4 ends here and leaves 5 pending.
    if (pendingPick_ != pick) return;  // a newer sensitivity outdated this pick
    pendingPick_.reset();
    // The pick may be the latest and still be stale, for instance after `fill` reset the
    // sensitivity and adopted another report.
    if (sensitivity != sensitivity_ || reportGeneration != reportGeneration_) return;
    std::vector<SkySample> next;
    next.reserve(indices.size());
    for (const int index : indices)  // a std::set is ascending
        if (index >= 0 && static_cast<std::size_t>(index) < report_.boxes.size())
            next.push_back(objectSampleAtCentre(report_.boxes[static_cast<std::size_t>(index)].rect));
    // The result replaces the selection as a whole and is not merged with it.
    selectedBoxes_ = lattice_.rects(next);
    setByHand(true);
    setSamples(std::move(next));
}

}  // namespace velnor::app
