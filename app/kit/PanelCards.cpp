/*
 * Builds foldable cards and groups from shared pieces: a painted frame, a clickable header, a
 * drawn chevron and a body of rows. A left click on the header reaches the card's handler, which
 * flips the stored state, updates the chevron and body, and then emits a signal for the caller.
 * Setters called from code update the same parts without emitting, so a caller can echo its state
 * back without a loop. The chevron and body do not exist until addChevronAndBody has run, so
 * showing or folding must come after it.
 */
#include "app/kit/PanelCards.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "app/kit/Panel.hpp"
#include "app/kit/HelpPopover.hpp"

namespace velnor::app {

namespace {

QLabel* makeTitle(const QString& text, QWidget* parent) {
    auto* title = new QLabel(text, parent);
    title->setFont(Panel::headingFont());
    return title;
}

}  // namespace

void revealRow(QWidget* body, bool shown, bool animated) {
    if (!shown) {
        body->hide();
        return;
    }
    // isHidden() reads the body's own hide state, not whether it is on screen, so a repeated call
    // for a body already shown returns here and does not restart its growth.
    if (!body->isHidden()) return;
    body->show();
    if (!animated || !body->window()->isVisible()) return;
    auto* grow = Panel::snap(body, "maximumHeight");
    grow->setStartValue(0);
    // Growth is done by raising the height limit: a body with a hint of 80 pixels has its maximum
    // run from 0 to 80. The floor of 1 keeps an end value above the start for an empty body.
    grow->setEndValue(std::max(1, body->sizeHint().height()));
    QObject::connect(grow, &QPropertyAnimation::finished, body, [body, grow] {
        // The limit must be lifted once grown, or rows added later would be squeezed into the old
        // height.
        body->setMaximumHeight(QWIDGETSIZE_MAX);
        grow->deleteLater();
    });
    grow->start();
}

CardChrome::CardChrome(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The layout set on this widget works inside these margins, which is why Disclosure can use
    // zero margins of its own and still be padded.
    setContentsMargins(padding, padding, padding, padding);
}

void CardChrome::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Panel::cardBackground(palette()));
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
}

Chevron::Chevron(qreal points, QWidget* parent) : QWidget(parent), points_(points) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Chevron::setOpen(bool open) {
    if (open_ == open) return;
    open_ = open;
    update();
}

QSize Chevron::sizeHint() const {
    const int side = QFontMetrics(Panel::font(points_)).height();
    return {side, side};
}

// Draws the open "v" around the centre and turns it a quarter anticlockwise when closed. With a
// side of 20, half is 6 and the tip (0, 3) lands at (3, 0), pointing right. The pen is points_ / 6
// wide but at least 1.5, so 10 points give about 1.67 and 9 give 1.5.
void Chevron::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    painter.translate(centre);
    if (!open_) painter.rotate(-90);
    const qreal half = std::min(width(), height()) * 0.3;
    QPen pen(Panel::secondary(palette()), std::max<qreal>(1.5, points_ / 6.0));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    const QPointF points[] = {{-half, -half / 2}, {0, half / 2}, {half, -half / 2}};
    painter.drawPolyline(points, 3);
}

CardHeader::CardHeader(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void CardHeader::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    pressed_ = true;
    event->accept();
}

// A click needs a left press here and a release still inside the header; dragging off before
// letting go cancels it. The flag is cleared either way, so a stray release later does nothing.
void CardHeader::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressed_) return;
    pressed_ = false;
    if (rect().contains(event->position().toPoint())) Q_EMIT clicked();
}

Disclosure::Disclosure(QWidget* owner, int bodyGap, int rowGap) : owner_(owner), column_(new QVBoxLayout(owner)) {
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(bodyGap);
    header = new CardHeader(owner);
    column_->addWidget(header);
    row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(rowGap);
}

// The chevron goes at the row's current end, so a stretch added before this call pushes it to the
// far edge and one added after keeps it beside the title. The bodyTop gap lies inside the body and
// disappears with it when folded.
void Disclosure::addChevronAndBody(qreal points, int bodyTop, bool rowFont) {
    chevron = new Chevron(points, header);
    row->addWidget(chevron);
    body = new QWidget(owner_);
    if (rowFont) body->setFont(Panel::rowFont());
    contentLayout = new QVBoxLayout(body);
    contentLayout->setContentsMargins(0, bodyTop, 0, 0);
    contentLayout->setSpacing(12);
    column_->addWidget(body);
}

void Disclosure::show(bool open, bool animated) {
    chevron->setOpen(open);
    revealRow(body, open, animated);
}

PanelCard::PanelCard(const QString& title, bool expanded, QWidget* accessory, QWidget* parent)
    : CardChrome(parent), expanded_(expanded), parts_(this, 0, 6) {
    title_ = makeTitle(title, parts_.header);
    parts_.row->addWidget(title_);
    parts_.row->addSpacing(8);
    parts_.row->addStretch(1);
    if (accessory != nullptr) parts_.row->addWidget(accessory);
    parts_.addChevronAndBody(10, 25, true);
    // The starting state is applied without animation, before the click handler is connected.
    parts_.show(expanded_, false);
    connect(parts_.header, &CardHeader::clicked, this, [this] {
        if (!foldable_) return;
        setExpanded(!expanded_);
        Q_EMIT expandedChanged(expanded_);
    });
}

void PanelCard::setFoldable(bool foldable) {
    foldable_ = foldable;
    // The body is left as it is: an open card made unfoldable stays open, and setExpanded still
    // works on it.
    parts_.chevron->setVisible(foldable_);
}

void PanelCard::setExpanded(bool expanded) {
    if (expanded_ == expanded) return;
    expanded_ = expanded;
    parts_.show(expanded_, true);
}

void PanelCard::addRow(QWidget* row) { parts_.contentLayout->addWidget(row); }

SwitchCard::SwitchCard(const QString& title, bool isOn, bool expanded, const std::optional<QString>& help,
                       QWidget* parent)
    : CardChrome(parent), isOn_(isOn), expanded_(expanded), parts_(this, 0, 6) {
    checkBox_ = new QCheckBox(parts_.header);
    checkBox_->setAccessibleName(title);
    checkBox_->setChecked(isOn_);
    parts_.row->addWidget(checkBox_);
    title_ = makeTitle(title, parts_.header);
    parts_.row->addWidget(title_);
    if (help) {
        help_ = new HelpPopover(*help, std::nullopt, parts_.header);
        parts_.row->addWidget(help_);
    }
    parts_.row->addSpacing(8);
    parts_.row->addStretch(1);
    parts_.addChevronAndBody(10, 25, true);
    refresh(false);
    connect(checkBox_, &QCheckBox::toggled, this, [this](bool on) {
        // setOn stores the state before it touches the checkbox, so a change made from code
        // arrives here already equal and is not reported. A user's click arrives different and
        // goes on to the signal.
        if (on == isOn_) return;
        setOn(on);
        Q_EMIT isOnChanged(isOn_);
    });
    connect(parts_.header, &CardHeader::clicked, this, [this] {
        if (!foldable_ || !isOn_ || !hasContent()) return;
        setExpanded(!expanded_);
        Q_EMIT expandedChanged(expanded_);
    });
}

void SwitchCard::setOn(bool on) {
    isOn_ = on;
    if (checkBox_->isChecked() != on) checkBox_->setChecked(on);
    refresh(true);
}

// The choice is remembered even while the card is off or empty, so its rows appear in that state
// once it is switched on and has content.
void SwitchCard::setExpanded(bool expanded) {
    expanded_ = expanded;
    refresh(true);
}

void SwitchCard::setFoldable(bool foldable) {
    foldable_ = foldable;
    refresh(false);
}

bool SwitchCard::showsRows() const { return expanded_ && hasContent() && isOn_; }

void SwitchCard::addRow(QWidget* row) {
    parts_.contentLayout->addWidget(row);
    // The first row turns hasContent() true, which can bring up both the chevron and the body, so
    // they are worked out again after each addition.
    refresh(false);
}

void SwitchCard::refresh(bool animated) {
    parts_.chevron->setOpen(expanded_);
    parts_.chevron->setVisible(foldable_ && isOn_ && hasContent());
    revealRow(parts_.body, showsRows(), animated);
}

AdvancedRows::AdvancedRows(bool expanded, QWidget* parent)
    : QWidget(parent), expanded_(expanded), parts_(this, 12, 4) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* text = new QLabel(QStringLiteral("Advanced"), parts_.header);
    Panel::setTone(text, Panel::Tone::secondary);
    parts_.row->addWidget(text);
    parts_.addChevronAndBody(9, 0, false);
    // The stretch follows the chevron here, so the chevron sits right after the text instead of at
    // the far edge.
    parts_.row->addStretch(1);
    parts_.show(expanded_, false);
    connect(parts_.header, &CardHeader::clicked, this, [this] {
        setExpanded(!expanded_);
        Q_EMIT expandedChanged(expanded_);
    });
}

void AdvancedRows::setExpanded(bool expanded) {
    if (expanded_ == expanded) return;
    expanded_ = expanded;
    parts_.show(expanded_, true);
}

void AdvancedRows::addRow(QWidget* row) { parts_.contentLayout->addWidget(row); }

}  // namespace velnor::app
