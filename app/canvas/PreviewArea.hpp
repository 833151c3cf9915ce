#pragma once
#include <QImage>
#include <QPointer>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

class QGraphicsOpacityEffect;
class QLabel;
class QMimeData;
class QPropertyAnimation;
class QPushButton;

namespace velnor::app {

class ActivitySpinner;
class AppModel;
class ChainProgressBar;
class CropEditor;
class CropSession;
class ExclusionBar;
class FailureBar;
class ImageLayerView;
class SkySampleEditor;
class ZoomableCanvas;

/// The small dark badge "Rendering…" shown while renders are in flight. It
/// fades in over 0.15 s once renders have run for 0.3 s, and out over 0.1 s;
/// a render shorter than the delay never shows it. It takes no pointer input.
class RenderingSign : public QWidget {
    Q_OBJECT
public:
    static constexpr int delayMs = 300;
    static constexpr int fadeInMs = 150;
    static constexpr int fadeOutMs = 100;

    explicit RenderingSign(QWidget* parent = nullptr);

    /// Whether renders are in flight; every change starts the fade towards it.
    void setShown(bool shown);
    bool shown() const { return shown_; }
    /// The sign's current opacity, 0 to 1.
    double opacity() const;

private:
    void fadeTo(double target, int milliseconds);

    bool shown_ = false;
    QGraphicsOpacityEffect* effect_ = nullptr;
    QPropertyAnimation* fade_ = nullptr;
    QTimer delay_;
};

/// The thumbnail of the whole picture in the canvas's corner while the view
/// shows only part of it: the fit picture 160 points wide with a white frame
/// around the visible part. Pressing or dragging in it centres the canvas on
/// that point.
class NavigatorOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr double thumbnailWidth = 160;

    explicit NavigatorOverlay(AppModel& model, QWidget* parent = nullptr);

    /// Whether the thumbnail is drawn: part of the picture is visible, with a
    /// fit picture of a known width.
    bool applies() const;
    /// The thumbnail's height for a picture of this size.
    static double thumbnailHeight(std::int64_t imageWidth, std::int64_t imageHeight);
    /// The white frame in thumbnail points for the visible unit rectangle `visible`.
    static QRectF frameRect(const QRectF& visible, double height);
    /// The white frame drawn now, in thumbnail points; empty while nothing is drawn.
    QRectF visibleFrame() const;
    /// Follows the model: shown or hidden, sized, drawn again.
    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void scrollTo(QPointF at);

    AppModel& model_;
};

/// The centre of the development screen. From the window model alone it shows
/// a placard while nothing can be shown (no master, the master being read, a
/// failure before any picture), otherwise the picture surface: the crop
/// editor, the object-box editor, the zoomable canvas with its navigator, or a
/// plain picture, with the progress bar or the rendering sign at the top left
/// and the failure bar or the exclusion banner at the top centre. Dropped
/// master TIFFs and project packages open; the pane reports its long edge in
/// device pixels to the canvas state.
class PreviewArea : public QWidget {
    Q_OBJECT
public:
    /// The top-level choice.
    enum class Centre { emptyPlacard, loading, failurePlacard, surface };
    /// What the picture layer of the surface holds.
    enum class Picture { cropEditor, skySampleEditor, canvas, plainPicture, clear };
    /// What the status layer of the surface holds.
    enum class Status { chainProgress, processProgress, renderingSign };

    /// Space around the bars and the navigator.
    static constexpr int inset = 12;
    /// How far the bars move down while the crop editor's bar is at the top.
    static constexpr int editorBarClearance = 48;
    /// Space between bars laid one under another.
    static constexpr int barGap = 8;

    /// `model` must outlive the pane.
    explicit PreviewArea(AppModel& model, QWidget* parent = nullptr);
    ~PreviewArea() override;

    /// The long edge of a pane of `size` points on a display of `scale` device
    /// pixels per point, truncated to whole pixels.
    static int pixelLongEdge(QSizeF size, double scale);
    /// The file a drop opens: the first URL of the drop when it is a local file
    /// named ".tif", ".tiff" or with the project package extension (any case); else nothing.
    static std::optional<std::filesystem::path> droppedDocument(const QMimeData& data);

    Centre centre() const { return centre_; }
    Picture picture() const { return picture_; }
    Status status() const { return status_; }

    QLabel* placardText() const { return placardText_; }
    QPushButton* openButton() const { return open_; }
    QPushButton* locateButton() const { return locate_; }
    /// The failure placard's "Try Again", offered while a document is open.
    QPushButton* placardRetryButton() const { return placardRetry_; }
    QLabel* locateCaption() const { return locateCaption_; }
    QLabel* loadingLabel() const { return loadingText_; }
    ZoomableCanvas* canvas() const { return canvas_; }
    ImageLayerView* plainPicture() const { return plain_; }
    CropEditor* cropEditor() const { return cropEditor_; }
    SkySampleEditor* skySampleEditor() const { return skyEditor_; }
    NavigatorOverlay* navigator() const { return navigator_; }
    ChainProgressBar* progressBar() const { return progress_; }
    RenderingSign* renderingSign() const { return sign_; }
    FailureBar* failureBar() const { return failureBar_; }
    ExclusionBar* exclusionBar() const { return exclusion_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void refresh();
    void syncCropEditor(bool wanted);
    void syncSkyEditor(bool wanted);
    void layoutChildren();
    void reportLongEdge();

    AppModel& model_;
    Centre centre_ = Centre::emptyPlacard;
    Picture picture_ = Picture::clear;
    Status status_ = Status::renderingSign;

    QWidget* emptyPlacard_ = nullptr;
    QLabel* placardText_ = nullptr;
    QPushButton* open_ = nullptr;
    QWidget* loading_ = nullptr;
    ActivitySpinner* loadingSpinner_ = nullptr;
    QLabel* loadingText_ = nullptr;
    QWidget* failurePlacard_ = nullptr;
    QLabel* failureText_ = nullptr;
    QPushButton* locate_ = nullptr;
    QPushButton* placardRetry_ = nullptr;
    QLabel* locateCaption_ = nullptr;

    ZoomableCanvas* canvas_ = nullptr;
    ImageLayerView* plain_ = nullptr;
    CropEditor* cropEditor_ = nullptr;
    /// The session the crop editor edits; held so it outlives the editor's last paint.
    std::shared_ptr<CropSession> editedCrop_;
    SkySampleEditor* skyEditor_ = nullptr;
    NavigatorOverlay* navigator_ = nullptr;
    ChainProgressBar* progress_ = nullptr;
    RenderingSign* sign_ = nullptr;
    FailureBar* failureBar_ = nullptr;
    ExclusionBar* exclusion_ = nullptr;
};

}  // namespace velnor::app
