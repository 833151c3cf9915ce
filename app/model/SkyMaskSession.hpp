#pragma once
#include <QObject>
#include <QPointF>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "app/model/SampleBoxLattice.hpp"
#include "app/model/SkyMaskBrush.hpp"
#include "core/develop/Recipe.hpp"
#include "core/gradient/GradientRemover.hpp"
#include "core/gradient/SkySample.hpp"
#include "core/image/CropRect.hpp"

namespace velnor::app {

/// The object sample at the integer centre of `rect` (x + width / 2, y + height / 2, truncated).
SkySample objectSampleAtCentre(const CropRect& rect);

/// For every box in report order whose automatic status is `object`, the object sample at its centre.
std::vector<SkySample> automaticNebulaBoxes(const GradientRemover::SampleReport& report);

/// Whether the points of `samples` are exactly the points of the report's
/// automatic suggestion (kinds, order and repeats do not count).
bool isAutomatic(const GradientRemover::SampleReport& report, const std::vector<SkySample>& samples);

/// The first box in report order whose half-open rectangle holds `master`; none when no box does.
std::optional<GradientRemover::SampleBox> boxAt(const GradientRemover::SampleReport& report, QPointF master);

class SkyMaskSession;

/// How a box is drawn: its status from the last fit when no session is open;
/// `forcedObject` for a marked box and `sky` for the others while the session
/// is by hand; the box's automatic status while it is not.
GradientRemover::SampleStatus skySampleStatus(const GradientRemover::SampleBox& box, const SkyMaskSession* session);

/// One edit of the gradient remover's object boxes: the marks (object samples
/// at box centres), whether they are the user's own, the automatic picker's
/// sensitivity and the stroke in progress. Lives on the GUI thread; `samples`,
/// `byHand` and `sensitivity` signal only when they change.
///
/// An automatic pick runs the report's picker on a worker thread and hands its
/// box indices back by a queued call. A newer sensitivity outdates the pending
/// pick; a pick whose report was replaced meanwhile (`fill`) is dropped, and
/// indices outside the report's boxes are ignored. A pick that ends after the
/// session is destroyed is discarded.
class SkyMaskSession : public QObject {
    Q_OBJECT
public:
    /// Marks from the recipe's samples when it is by hand, else the report's suggestion.
    SkyMaskSession(const Recipe& recipe, GradientRemover::SampleReport report, QObject* parent = nullptr);
    ~SkyMaskSession() override;

    const std::vector<SkySample>& samples() const { return samples_; }
    bool byHand() const { return byHand_; }
    /// The picker's sensitivity, −5 … 1; 0 when the session opens.
    double sensitivity() const { return sensitivity_; }
    /// The rectangles of the marked boxes.
    const std::unordered_set<CropRect>& selectedBoxes() const { return selectedBoxes_; }
    const SampleBoxLattice& lattice() const { return lattice_; }
    /// true while a stroke marks, false while it unmarks, none without a stroke.
    std::optional<bool> strokeAdds() const { return strokeAdds_; }
    const GradientRemover::SampleReport& report() const { return report_; }
    /// Whether an automatic pick is running or its result has not yet been taken or dropped.
    bool pickPending() const { return pendingPick_.has_value(); }

    /// "Suggested Boxes": by hand, sensitivity 0, the marks replaced by `report`'s
    /// suggestion, and `report` adopted. A pick in flight is outdated.
    void fill(const GradientRemover::SampleReport& report);
    /// "No Boxes": by hand and no marks.
    void clear();
    /// Starts a stroke on the box under the pointer: it marks when that box is
    /// unmarked and unmarks when it is marked; paints the brush's boxes.
    void beginStroke(const GradientRemover::SampleBox& box, SkyMaskBrush brush);
    /// Paints the brush's boxes in the stroke's direction; nothing without a begun stroke.
    void continueStroke(const GradientRemover::SampleBox& box, SkyMaskBrush brush);
    /// Ends the stroke in progress.
    void endStroke() { strokeAdds_.reset(); }
    /// Sets the sensitivity and starts a new automatic pick with it, outdating the pending one.
    void setSensitivity(double sensitivity);
    /// Switches between the user's own marks and the automatic suggestion; the marks stay.
    void setByHand(bool byHand);

Q_SIGNALS:
    void samplesChanged();
    void byHandChanged(bool byHand);
    void sensitivityChanged(double sensitivity);

private:
    struct Relay;
    void pick(double sensitivity);
    void pickFinished(std::uint64_t pick, std::uint64_t reportGeneration, double sensitivity,
                      const std::set<int>& indices);
    void paint(const GradientRemover::SampleBox& box);
    void setSamples(std::vector<SkySample> samples);
    void setSensitivityValue(double sensitivity);
    void adopt(const GradientRemover::SampleReport& report);

    std::vector<SkySample> samples_;
    bool byHand_ = false;
    double sensitivity_ = 0;
    std::unordered_set<CropRect> selectedBoxes_;
    SampleBoxLattice lattice_;
    std::optional<bool> strokeAdds_;
    GradientRemover::SampleReport report_;
    std::shared_ptr<const ObjectBoxPicker> picker_;
    /// The number of the pick in flight; a result of any other number is stale.
    std::optional<std::uint64_t> pendingPick_;
    std::uint64_t pickCount_ = 0;
    /// Counts adopted reports, so a pick started on an earlier one is recognised.
    std::uint64_t reportGeneration_ = 0;
    std::shared_ptr<Relay> relay_;
};

}  // namespace velnor::app
