#pragma once
#include <QImage>
#include <QSizeF>
#include <QWidget>

class QButtonGroup;
class QToolButton;

namespace velnor::app {

class CanvasModeBar;
class CropOverlay;
class CropSession;

/// The crop and quarter-turn editor that takes over the canvas while a crop
/// session is open: the picture turned by the session's turn, the crop overlay
/// over it, and a bar with the aspect picker, swap and (optionally) rotate buttons.
class CropEditor : public QWidget {
    Q_OBJECT
public:
    CropEditor(const QImage& image, QSizeF renderSize, bool wholeFrame, CropSession* session, bool turns,
               QWidget* parent = nullptr);

    /// The picker label of `aspect`, its sides exchanged when `flipped`.
    static QString label(int aspectIndex, bool flipped);

    void setImage(const QImage& image, QSizeF renderSize, bool wholeFrame);
    QRectF fit() const;
    CanvasModeBar* bar() const { return bar_; }
    CropOverlay* overlay() const { return overlay_; }
    QButtonGroup* aspectGroup() const { return aspects_; }
    QToolButton* swapButton() const { return swap_; }
    QToolButton* rotateLeftButton() const { return rotateLeft_; }
    QToolButton* rotateRightButton() const { return rotateRight_; }

Q_SIGNALS:
    void cancelled();
    void done();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();

    QImage image_;
    QSizeF renderSize_;
    bool wholeFrame_;
    CropSession* session_;
    CanvasModeBar* bar_;
    CropOverlay* overlay_;
    QButtonGroup* aspects_;
    QToolButton* swap_;
    QToolButton* rotateLeft_ = nullptr;
    QToolButton* rotateRight_ = nullptr;
};

}  // namespace velnor::app
