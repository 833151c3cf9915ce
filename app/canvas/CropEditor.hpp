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
    /// Height kept free between the bar's room and the picture for banners the
    /// owner lays under the bar, so they cover no handle; 0 by default.
    void setBannerRoom(int points);
    int bannerRoom() const { return bannerRoom_; }
    /// The room the bar takes at the top, points.
    static constexpr int barRoom = 48;
    /// The space the picture keeps from every side of the rest.
    static constexpr int clearance = 16;
    /// The least space between a banner and the picture's top edge, so the
    /// top handles stay free to grab.
    static constexpr int handleClearance = 12;
    /// The banner room that keeps the picture clear of banners reaching down to `bottom`.
    static int bannerRoomBelow(int bottom);
    QRectF fit() const;
    /// Where the bar lies: centred at the top, 12 points down.
    QRect barGeometry() const;
    CanvasModeBar* bar() const { return bar_; }
    CropOverlay* overlay() const { return overlay_; }
    QButtonGroup* aspectGroup() const { return aspects_; }
    QToolButton* swapButton() const { return swap_; }
    QToolButton* rotateLeftButton() const { return rotateLeft_; }
    QToolButton* rotateRightButton() const { return rotateRight_; }

Q_SIGNALS:
    void cancelled();
    void done();
    /// The picture moved or changed size (a new size, turn or banner room).
    void fitChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();

    QImage image_;
    QSizeF renderSize_;
    bool wholeFrame_;
    int bannerRoom_ = 0;
    QRectF shownFit_;
    CropSession* session_;
    CanvasModeBar* bar_;
    CropOverlay* overlay_;
    QButtonGroup* aspects_;
    QToolButton* swap_;
    QToolButton* rotateLeft_ = nullptr;
    QToolButton* rotateRight_ = nullptr;
};

}  // namespace velnor::app
