/*
 * Shows a picture with a crop overlay over it and a bar of controls on top, all kept in step with
 * one crop session. The session holds the draft, aspect and turn: user actions go to it, its
 * change signals lead to `refresh`, and `refresh` pushes the state into the overlay and buttons.
 * `fit` gives the picture's rectangle to both the painting and the overlay, so the two line up.
 * The session is used without a null check and has to stay alive as long as the editor works.
 */
#include "app/canvas/CropEditor.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPainter>
#include <QToolButton>

#include <algorithm>

#include "app/canvas/CanvasModeBar.hpp"
#include "app/canvas/CropOverlay.hpp"
#include "app/document/CropSession.hpp"
#include "app/kit/SegmentButton.hpp"
#include "app/kit/SymbolIcon.hpp"

namespace velnor::app {

// `aspectIndex` must be a valid position in `CropAspects::all`, since it is not checked here.
// Free, square and frame read the same whether flipped or not.
QString CropEditor::label(int aspectIndex, bool flipped) {
    switch (CropAspects::all[static_cast<std::size_t>(aspectIndex)]) {
        case CropAspect::free: return QStringLiteral("Free");
        case CropAspect::square: return QStringLiteral("1:1");
        case CropAspect::fourThree: return flipped ? QStringLiteral("3:4") : QStringLiteral("4:3");
        case CropAspect::threeTwo: return flipped ? QStringLiteral("2:3") : QStringLiteral("3:2");
        case CropAspect::sixteenNine: return flipped ? QStringLiteral("9:16") : QStringLiteral("16:9");
        case CropAspect::frame: return QStringLiteral("Frame");
    }
    return {};
}

CropEditor::CropEditor(const QImage& image, QSizeF renderSize, bool wholeFrame, CropSession* session, bool turns,
                       QWidget* parent)
    : QWidget(parent), image_(image), renderSize_(renderSize), wholeFrame_(wholeFrame), session_(session) {
    overlay_ = new CropOverlay(this);
    // When the session reports the new draft, `refresh` hands it to `setCrop`, which emits
    // nothing, so the round trip ends there.
    connect(overlay_, &CropOverlay::cropEdited, session_, &CropSession::setDraft);

    bar_ = new CanvasModeBar(QStringLiteral("Crop"), 660, this);
    connect(bar_, &CanvasModeBar::cancelled, this, &CropEditor::cancelled);
    connect(bar_, &CanvasModeBar::done, this, &CropEditor::done);

    auto* picker = new QWidget;
    picker->setAccessibleName(QStringLiteral("Crop"));
    auto* pickerLayout = new QHBoxLayout(picker);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    pickerLayout->setSpacing(0);
    aspects_ = new QButtonGroup(this);
    aspects_->setExclusive(true);
    const int count = static_cast<int>(CropAspects::all.size());
    for (int i = 0; i < count; ++i) {
        // The text stays empty here because `refresh` writes the labels, which depend on the
        // flipped state.
        auto* button = new SegmentButton(QString(), SegmentButton::placeAt(i, count), picker);
        // The button's id is its index in `CropAspects::all`; the click handler and `refresh` both
        // look the aspect up by it.
        aspects_->addButton(button, i);
        pickerLayout->addWidget(button);
    }
    // `idClicked` fires for clicks only, so the `setChecked` calls in `refresh` do not choose an
    // aspect again.
    connect(aspects_, &QButtonGroup::idClicked, this,
            [this](int id) { session_->choose(CropAspects::all[static_cast<std::size_t>(id)]); });
    bar_->addControl(picker);

    swap_ = new QToolButton;
    swap_->setIcon(symbolIcon(QStringLiteral("arrow.left.arrow.right")));
    swap_->setToolTip(QStringLiteral("Swap Width and Height"));
    swap_->setAccessibleName(QStringLiteral("Swap Width and Height"));
    connect(swap_, &QToolButton::clicked, session_, &CropSession::flipAspect);
    bar_->addControl(swap_);

    // Without turns both rotate pointers stay null, which is why `refresh` tests them.
    if (turns) {
        const auto rotateButton = [this](const QString& title, const QString& symbol, QuarterTurn turn) {
            auto* button = new QToolButton;
            button->setIcon(symbolIcon(symbol));
            button->setToolTip(title);
            button->setAccessibleName(title);
            connect(button, &QToolButton::clicked, this, [this, turn] { session_->rotate(turn); });
            bar_->addControl(button);
            return button;
        };
        rotateLeft_ = rotateButton(QStringLiteral("Rotate Left"), QStringLiteral("rotate.left"),
                                   QuarterTurn::counterclockwise);
        rotateRight_ = rotateButton(QStringLiteral("Rotate Right"), QStringLiteral("rotate.right"),
                                    QuarterTurn::clockwise);
    }

    connect(session_, &CropSession::draftChanged, this, &CropEditor::refresh);
    connect(session_, &CropSession::aspectChanged, this, &CropEditor::refresh);
    connect(session_, &CropSession::aspectFlippedChanged, this, &CropEditor::refresh);
    connect(session_, &CropSession::turnChanged, this, &CropEditor::refresh);
    // Must come last, as `refresh` uses the overlay, the bar, the picker and the swap button.
    refresh();
}

void CropEditor::setImage(const QImage& image, QSizeF renderSize, bool wholeFrame) {
    image_ = image;
    renderSize_ = renderSize;
    wholeFrame_ = wholeFrame;
    refresh();
}

// Solves for the room that puts the picture's top `handleClearance` below the banners. For
// `bottom` = 100 it is 100 + 12 - 64 = 48; `fit` then starts at 48 + 48 + 16 = 112, 12 points
// below. Up to `bottom` = 52 no extra room is needed.
int CropEditor::bannerRoomBelow(int bottom) { return std::max(0, bottom + handleClearance - (barRoom + clearance)); }

void CropEditor::setBannerRoom(int points) {
    points = std::max(0, points);
    if (points == bannerRoom_) return;
    bannerRoom_ = points;
    refresh();
}

// Fits the picture into the area under the bar and banners, then shifts the result down by their
// height. An 800 by 600 editor without banners fits into 800 by 552 and moves down 48.
QRectF CropEditor::fit() const {
    const QSizeF fitting = wholeFrame_ ? session_->frameSize() : renderSize_;
    const double top = barRoom + bannerRoom_;
    return CropMath::fitRect(fitting, QSizeF(width(), height() - top), clearance).translated(0, top);
}

void CropEditor::refresh() {
    const QRectF f = fit();
    overlay_->setGeometry(rect());
    // The overlay maps the session's whole frame onto the fit rectangle, which holds only while
    // the whole frame is what is shown.
    overlay_->setVisible(wholeFrame_);
    overlay_->setImageSize(session_->frameSize());
    overlay_->setFit(f);
    overlay_->setRatio(CropAspects::ratio(session_->aspect(), session_->frameSize(), session_->aspectFlipped()));
    overlay_->setCrop(session_->draft());

    const auto buttons = aspects_->buttons();
    for (QAbstractButton* button : buttons) {
        const int id = aspects_->id(button);
        button->setText(label(id, session_->aspectFlipped()));
        button->setChecked(CropAspects::all[static_cast<std::size_t>(id)] == session_->aspect());
        button->setEnabled(wholeFrame_);
    }
    // Swapping the sides means nothing for a free crop and changes nothing for a square.
    swap_->setEnabled(wholeFrame_ && session_->aspect() != CropAspect::free &&
                      session_->aspect() != CropAspect::square);
    if (rotateLeft_) rotateLeft_->setEnabled(wholeFrame_);
    if (rotateRight_) rotateRight_->setEnabled(wholeFrame_);

    bar_->setGeometry(barGeometry());
    // The overlay spans the entire editor, so the bar has to lie above it to get its clicks.
    bar_->raise();
    update();
    if (f != shownFit_) {
        // Stored before the signal, so a slot that leads back into `refresh` with the same
        // rectangle does not emit again.
        shownFit_ = f;
        Q_EMIT fitChanged();
    }
}

QRect CropEditor::barGeometry() const {
    // In a 1000-point editor the 660-point bar starts at x = 170; an editor narrower than 660 is
    // filled from edge to edge.
    const int barWidth = std::min(width(), bar_->maximumWidth());
    return {(width() - barWidth) / 2, 12, barWidth, bar_->sizeHint().height()};
}

void CropEditor::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    refresh();
}

void CropEditor::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF f = fit();
    if (image_.isNull() || f.isEmpty()) return;
    const int degrees = QuarterTurns::degrees(session_->turn());
    const bool swaps = QuarterTurns::swapsSides(session_->turn());
    // The image is drawn unturned into a rectangle around the origin, and the painter does the
    // turning. For a quarter turn the sides are exchanged first: a 400 by 300 fit draws the image
    // 300 by 400, which covers 400 by 300 once rotated.
    const QSizeF frame = swaps ? QSizeF(f.height(), f.width()) : f.size();
    painter.translate(f.center());
    painter.rotate(degrees);
    painter.drawImage(QRectF(-frame.width() / 2, -frame.height() / 2, frame.width(), frame.height()), image_);
}

}  // namespace velnor::app
