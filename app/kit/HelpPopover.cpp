/*
 * A checkable help button that opens a popup with a text and an optional monospaced detail.
 * Checked state and visibility drive each other: toggled calls setShown, and hiding the popup
 * unchecks the button. The popup is built on the first opening, then reused and placed anew each
 * time. The early return in setShown stops the two from calling each other endlessly.
 */
#include "app/kit/HelpPopover.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/kit/Panel.hpp"
#include "app/kit/SymbolIcon.hpp"

namespace velnor::app {

namespace {

/// Space between the button and the popup, pixels.
constexpr int popupGap = 4;

QColor secondaryText(const QPalette& palette) { return palette.color(QPalette::PlaceholderText); }

/// The popup window. It unchecks its button when it closes, and a click on the
/// button while it is open only closes it (the click is not passed on to reopen it).
class HelpPopup : public QFrame {
public:
    HelpPopup(QToolButton* owner) : QFrame(owner, Qt::Popup), owner_(owner) {}

    // Called before the button deletes the popup, so that the popup no longer reaches a button
    // under destruction.
    void forgetOwner() { owner_ = nullptr; }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        const QPoint global = event->globalPosition().toPoint();
        // An open popup also receives presses outside its own rectangle. If such a press lies on
        // the button, replaying it would toggle the button and open the popup again.
        if (!rect().contains(event->position().toPoint()) && owner_ != nullptr &&
            owner_->rect().contains(owner_->mapFromGlobal(global))) {
            setAttribute(Qt::WA_NoMouseReplay);
        }
        QFrame::mousePressEvent(event);
    }

    void showEvent(QShowEvent* event) override {
        // The attribute set by an earlier press on the button must not last, or later outside
        // presses would not be passed on either.
        setAttribute(Qt::WA_NoMouseReplay, false);
        QFrame::showEvent(event);
    }

    /// The window colour with a 1-pixel border in the area-line colour.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Window));
        painter.setPen(Panel::areaLine(palette()));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }

    void hideEvent(QHideEvent* event) override {
        QFrame::hideEvent(event);
        // This covers closings that did not start at the button, such as a click elsewhere.
        if (owner_ != nullptr) owner_->setChecked(false);
    }

private:
    QToolButton* owner_;
};

}  // namespace

HelpPopover::HelpPopover(const QString& text, const std::optional<QString>& detail, QWidget* parent)
    : QToolButton(parent), text_(text), detail_(detail) {
    setCheckable(true);
    setAutoRaise(true);
    setCursor(Qt::ArrowCursor);
    // Only the Tab key gives the button focus; a click does not.
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(QStringLiteral("Help"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QToolButton::toggled, this, [this](bool checked) { setShown(checked); });
}

HelpPopover::~HelpPopover() {
    if (popup_ != nullptr) {
        // The cast holds because buildPopup assigns popup_ from a HelpPopup.
        static_cast<HelpPopup*>(popup_)->forgetOwner();
        delete popup_;
        popup_ = nullptr;
    }
}

bool HelpPopover::isShown() const { return popup_ != nullptr && popup_->isVisible(); }

// QFontInfo gives the pixel size of the font in use, even where the font was set in points.
int HelpPopover::symbolSize() const { return QFontInfo(Panel::rowFont()).pixelSize(); }

QSize HelpPopover::sizeHint() const {
    const int side = symbolSize() + 2;
    return {side, side};
}

void HelpPopover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const int side = symbolSize();
    const QPixmap symbol = symbolPixmap(QStringLiteral("info.circle"), side, secondaryText(palette()), devicePixelRatioF());
    if (!symbol.isNull()) {
        const QRect target((width() - side) / 2, (height() - side) / 2, side, side);
        painter.drawPixmap(target, symbol);
    }
    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

void HelpPopover::setShown(bool shown) {
    // This also ends the nested calls that setChecked causes through toggled. It protects popup_
    // below as well: hiding is reached only when a popup exists and is visible.
    if (shown == isShown()) return;
    if (!shown) {
        popup_->hide();
        return;
    }
    if (popup_ == nullptr) buildPopup();
    placePopup();
    popup_->show();
    // Needed when setShown is called directly and not through a click.
    if (!isChecked()) setChecked(true);
}

void HelpPopover::buildPopup() {
    auto* popup = new HelpPopup(this);
    popup_ = popup;
    popup->setObjectName(QStringLiteral("helpPopup"));
    // The frame's width keeps the content inside the border `HelpPopup` draws.
    popup->setFrameShape(QFrame::Box);
    popup->setLineWidth(1);

    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(rowSpacing);
    // The layout holds the popup at its size hint, so it cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // Every row is exactly as tall as its lines wrapped at the text width need.
    auto addRow = [&](const QString& content, const QFont& font, const char* name) {
        auto* label = new QLabel(popup);
        label->setObjectName(QLatin1String(name));
        label->setTextFormat(Qt::PlainText);
        label->setText(content);
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignLeading | Qt::AlignTop);
        label->setFont(font);
        label->setFixedWidth(textWidth);
        // The height depends on text, wrapping and font, so it is computed after all three are
        // set.
        label->setFixedHeight(label->heightForWidth(textWidth));
        layout->addWidget(label, 0, Qt::AlignLeading | Qt::AlignTop);
        return label;
    };
    addRow(text_, Panel::rowFont(), "helpText");
    if (detail_) {
        QLabel* detail = addRow(*detail_, detailFont(), "helpDetail");
        QPalette secondary = detail->palette();
        secondary.setColor(QPalette::WindowText, secondaryText(secondary));
        detail->setPalette(secondary);
    }
    popup->adjustSize();
}

bool HelpPopover::hasOneGlyphWidth(const QFont& font) {
    // A font marked fixed-pitch may still be refused that mark by the font
    // system (and the reverse), so the glyphs are measured.
    const QFontMetricsF metrics(font);
    const double width = metrics.horizontalAdvance(QLatin1Char('0'));
    // Written as a negation so that a NaN width is refused too.
    if (!(width > 0)) return false;
    // The sample mixes narrow and wide characters, since digits alone often share one width in
    // proportional fonts. The tolerance of 0.01 absorbs rounding.
    for (const QChar c : QStringLiteral("iIlMWmw.,:-_ 19AZaz"))
        if (std::abs(metrics.horizontalAdvance(c) - width) > 0.01) return false;
    return true;
}

QFont HelpPopover::monospaced(const QFont& preferred) {
    if (hasOneGlyphWidth(preferred)) return preferred;
    const auto atSize = [&](const QString& family) {
        QFont font(preferred);
        font.setFamilies({family});
        font.setStyleHint(QFont::Monospace);
        font.setFixedPitch(true);
        return font;
    };
    // Families the font system marks fixed-pitch first, then any other.
    const QStringList families = QFontDatabase::families();
    // The first pass tries the marked families, the second the unmarked ones, and the first family
    // that passes the measurement wins. Private families are skipped.
    for (const bool marked : {true, false}) {
        for (const QString& family : families) {
            if (QFontDatabase::isFixedPitch(family) != marked || QFontDatabase::isPrivateFamily(family)) continue;
            const QFont candidate = atSize(family);
            if (hasOneGlyphWidth(candidate)) return candidate;
        }
    }
    // No family passed, so the preferred font is used even though its widths differ.
    return preferred;
}

QFont HelpPopover::detailFont() {
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setStyleHint(QFont::Monospace);
    mono.setFixedPitch(true);
    // The size is set before the search because each candidate is a copy of this font.
    mono.setPointSizeF(Panel::captionFont().pointSizeF());
    return monospaced(mono);
}

void HelpPopover::placePopup() {
    popup_->adjustSize();
    const QSize size = popup_->size();
    const bool leftToRight = layoutDirection() == Qt::LeftToRight;
    const QPoint centre = mapToGlobal(QPoint(0, height() / 2));
    // Opens on the trailing side. For a button 16 wide at x = 1900 on a screen 1920 wide, a popup
    // 300 wide would start at 1920 and end at 2220, so it moves to 1900 - 4 - 300 = 1596.
    int x = leftToRight ? mapToGlobal(QPoint(width() + popupGap, 0)).x() : centre.x() - popupGap - size.width();
    int y = centre.y() - size.height() / 2;
    if (const QScreen* display = screen()) {
        const QRect area = display->availableGeometry();
        // No room on the trailing side: open on the leading side instead.
        if (leftToRight && x + size.width() > area.right() + 1) x = centre.x() - popupGap - size.width();
        if (!leftToRight && x < area.left()) x = mapToGlobal(QPoint(width() + popupGap, 0)).x();
        // QRect::right() is the last pixel inside, hence the + 1. The inner max keeps the clamp
        // bounds in order when the popup is larger than the screen area; its left and top edges
        // then stay visible.
        x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - size.width()));
        y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - size.height()));
    }
    popup_->move(x, y);
}

}  // namespace velnor::app
