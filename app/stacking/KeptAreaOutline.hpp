#pragma once

#include <QObject>
#include <QPointF>
#include <QThreadPool>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/stacking/StackFrame.hpp"
#include "core/image/CropRect.hpp"
#include "core/image/SimilarityTransform.hpp"
#include "core/stars/Star.hpp"

namespace velnor::app {

/// The outline of the area a stack keeps after drift trimming, drawn over the
/// frame the stacking preview shows. Lives on the GUI thread; alignments and
/// the corner computation run on a low-priority thread pool and hand their
/// values back by queued calls.
class KeptAreaOutline : public QObject {
    Q_OBJECT

public:
    /// What one outline depends on.
    struct Request {
        /// The stacking model's whole frame list.
        std::vector<StackFrame> frames;
        /// The stack crop when the crop is switched on.
        std::optional<CropRect> crop;
        /// The automatic crop coverage.
        double coverage = 0;
        /// The frame shown in the stacking preview.
        std::filesystem::path shown;
        /// That frame's full size in pixels.
        std::int64_t sensorWidth = 0;
        std::int64_t sensorHeight = 0;

        bool operator==(const Request&) const = default;

        /// A request for the stacking model's state, or nothing when no outline
        /// applies: automatic cropping off, a run going on, a mosaic layout, a
        /// preview that cannot be cropped, or no frame preview shown.
        static std::optional<Request> showing(bool autoCrop, bool running, bool mosaic, bool previewIsCroppable,
                                              const std::optional<std::filesystem::path>& shownPreview,
                                              std::int64_t shownWidth, std::int64_t shownHeight,
                                              std::vector<StackFrame> frames, std::optional<CropRect> cropWhenOn,
                                              double coverage);
    };

    /// The outline to draw: the frame it belongs to and the kept rectangle's
    /// top-left, top-right, bottom-right and bottom-left corners in its pixels.
    struct Shown {
        std::filesystem::path url;
        std::array<QPointF, 4> corners;
        bool operator==(const Shown&) const = default;
    };

    explicit KeptAreaOutline(QObject* parent = nullptr);
    ~KeptAreaOutline() override;

    const std::optional<Shown>& shown() const { return shown_; }
    /// Measured stars of each light, written by the stacking model's survey.
    const std::map<std::filesystem::path, std::vector<Star>>& stars() const { return stars_; }
    /// Records a light's stars; `starsChanged` follows.
    void setStars(const std::filesystem::path& frame, std::vector<Star> stars);
    /// Cached alignments against `transformsReference()`; a key without a
    /// transform records a failed alignment.
    const std::map<std::filesystem::path, std::optional<SimilarityTransform>>& transforms() const {
        return transforms_;
    }
    const std::optional<std::filesystem::path>& transformsReference() const { return transformsReference_; }

    /// Starts an update for the request, cancelling the one running; no request
    /// clears the outline at once. `updateFinished` follows when it is done.
    void update(const std::optional<Request>& request);
    /// Cancels the running update: its finished alignments still enter the
    /// cache, but the shown outline stays as it is.
    void cancel();
    /// Empties the stars and the alignment cache and clears the outline.
    void removeAll();

Q_SIGNALS:
    void shownChanged();
    /// A light's stars were measured: an outline of an unchanged request may now be drawn.
    void starsChanged();
    /// An update's alignments entered the cache (also when there was nothing to align).
    void transformsMerged();
    /// An update ended, whether it set the outline, cleared it or was cancelled.
    void updateFinished();

private:
    struct Job;

    void setShown(std::optional<Shown> shown);
    void finishAlignments(const std::shared_ptr<Job>& job,
                          const std::map<std::filesystem::path, std::optional<SimilarityTransform>>& results);
    void finishCorners(const std::shared_ptr<Job>& job, const std::array<QPointF, 4>& corners);
    void end(const std::shared_ptr<Job>& job);

    std::optional<Shown> shown_;
    std::map<std::filesystem::path, std::vector<Star>> stars_;
    std::map<std::filesystem::path, std::optional<SimilarityTransform>> transforms_;
    std::optional<std::filesystem::path> transformsReference_;
    std::shared_ptr<Job> current_;
    QThreadPool pool_;
};

/// The kept rectangle's corners on the shown frame: the drift trim planned from
/// the lights' transforms (re-expressed at the crop origin when there is a
/// crop), its kept area mapped through the shown frame's transform on the
/// stack canvas, along the outer edges of the kept pixels.
std::array<QPointF, 4> keptAreaCorners(const std::vector<SimilarityTransform>& lightTransforms,
                                       const SimilarityTransform& shownTransform,
                                       const KeptAreaOutline::Request& request);

}  // namespace velnor::app
