#pragma once
#include <QWidget>

#include <filesystem>
#include <optional>
#include <vector>

#include "app/canvas/OverlayBars.hpp"
#include "app/review/LivePictureView.hpp"

class QLabel;
class QMimeData;
class QPushButton;
class QStackedLayout;

namespace velnor::app {

class FrameStrip;
class MiddleElidedLabel;
class StackModel;
class StackPreviewArea;

/// A failed stack run: its sentence (selectable), "Choose Another Place…"
/// while the model keeps a stacked master it could not write, and "Try
/// Again", which is offered only while a run could start.
class StackFailureBar : public OverlayBarFrame {
    Q_OBJECT
public:
    StackFailureBar(StackModel& model, QWidget* parent = nullptr);

    void setMessage(const QString& message);
    /// Enables "Try Again" by the model: no blocker, no run going, no wait for headers.
    void refresh();

    QLabel* messageLabel() const { return message_; }
    QPushButton* retryButton() const { return retry_; }
    QPushButton* anotherPlaceButton() const { return elsewhere_; }

private:
    void fitMessage();

    StackModel& model_;
    QLabel* message_ = nullptr;
    QPushButton* elsewhere_ = nullptr;
    QPushButton* retry_ = nullptr;
};

/// A finished run's master waiting to be opened: "<name> is stacked and
/// ready." (cut in the middle when long) and "Open".
class StackReadyBar : public OverlayBarFrame {
    Q_OBJECT
public:
    StackReadyBar(StackModel& model, QWidget* parent = nullptr);

    void setMaster(const std::filesystem::path& master);
    const std::filesystem::path& master() const { return master_; }

    MiddleElidedLabel* sentenceLabel() const { return sentence_; }
    QPushButton* openButton() const { return open_; }

private:
    StackModel& model_;
    std::filesystem::path master_;
    MiddleElidedLabel* sentence_ = nullptr;
    QPushButton* open_ = nullptr;
};

/// The centre of the stacking workspace: the frame strip and the chosen
/// frame's preview, or an invitation to bring frames while the list is empty,
/// with the run banner over the top edge (progress, failure or the finished
/// master). Files and folders dropped anywhere on it become frames, except
/// while a stack runs: then a drag is refused and nothing lights up.
class StackArea : public QWidget {
    Q_OBJECT
public:
    /// Banners are inset this far from the main region's edges.
    static constexpr int bannerInset = 12;
    /// Space between the crop editor's bar and a banner under it.
    static constexpr int bannerGap = 8;

    /// `model` must outlive the area; `liveClock` drives the live picture's animations (tests).
    explicit StackArea(StackModel& model, QWidget* parent = nullptr, LivePictureView::SecondsClock liveClock = {});

    /// The local files and folders of a drag, in order; other addresses are left out.
    static std::vector<std::filesystem::path> droppedFiles(const QMimeData& data);

    bool dropTargeted() const { return dropTargeted_; }
    FrameStrip* frameStrip() const { return strip_; }
    StackPreviewArea* previewArea() const { return preview_; }
    QWidget* emptyState() const { return empty_; }
    QLabel* emptyHeadline() const { return headline_; }
    QPushButton* addFramesButton() const { return addFrames_; }
    ChainProgressBar* progressBar() const { return progress_; }
    StackFailureBar* failureBar() const { return failure_; }
    StackReadyBar* readyBar() const { return ready_; }
    /// The region under the strip that the preview or the empty state fills.
    QWidget* mainRegion() const { return main_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void placeOverlays();
    void setDropTargeted(bool targeted);
    bool takesDrop(const QMimeData* data) const;

    StackModel& model_;
    bool dropTargeted_ = false;
    FrameStrip* strip_ = nullptr;
    QWidget* main_ = nullptr;
    QStackedLayout* pages_ = nullptr;
    QWidget* empty_ = nullptr;
    QLabel* headline_ = nullptr;
    QPushButton* addFrames_ = nullptr;
    StackPreviewArea* preview_ = nullptr;
    ChainProgressBar* progress_ = nullptr;
    StackFailureBar* failure_ = nullptr;
    StackReadyBar* ready_ = nullptr;
    QWidget* dropBorder_ = nullptr;
};

}  // namespace velnor::app
