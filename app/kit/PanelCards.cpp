#include "app/kit/PanelCards.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "app/kit/Panel.hpp"
#include "app/kit/HelpPopover.hpp"

namespace velnor::app {

namespace {

/// The content area of a card: rows 12 pixels apart in the row font, 25
/// pixels below the header.
QWidget* makeBody(QWidget* parent, QVBoxLayout*& layout, int topPadding) {
    auto* body = new QWidget(parent);
    body->setFont(Panel::rowFont());
    layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, topPadding, 0, 0);
    layout->setSpacing(12);
    return body;
}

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
    if (!body->isHidden()) return;
    body->show();
    if (!animated || !body->window()->isVisible()) return;
    auto* grow = Panel::snap(body, "maximumHeight");
    grow->setStartValue(0);
    grow->setEndValue(std::max(1, body->sizeHint().height()));
    QObject::connect(grow, &QPropertyAnimation::finished, body, [body, grow] {
        body->setMaximumHeight(QWIDGETSIZE_MAX);
        grow->deleteLater();
    });
    grow->start();
}

CardChrome::CardChrome(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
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

void CardHeader::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressed_) return;
    pressed_ = false;
    if (rect().contains(event->position().toPoint())) Q_EMIT clicked();
}

PanelCard::PanelCard(const QString& title, bool expanded, QWidget* accessory, QWidget* parent)
    : CardChrome(parent), expanded_(expanded) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    header_ = new CardHeader(this);
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    title_ = makeTitle(title, header_);
    row->addWidget(title_);
    row->addSpacing(8);
    row->addStretch(1);
    if (accessory != nullptr) row->addWidget(accessory);
    chevron_ = new Chevron(10, header_);
    row->addWidget(chevron_);
    stack->addWidget(header_);
    body_ = makeBody(this, contentLayout_, 25);
    stack->addWidget(body_);
    chevron_->setOpen(expanded_);
    showBody(false);
    connect(header_, &CardHeader::clicked, this, [this] {
        if (!foldable_) return;
        setExpanded(!expanded_);
        Q_EMIT expandedChanged(expanded_);
    });
}

void PanelCard::setFoldable(bool foldable) {
    foldable_ = foldable;
    chevron_->setVisible(foldable_);
}

void PanelCard::setExpanded(bool expanded) {
    if (expanded_ == expanded) return;
    expanded_ = expanded;
    chevron_->setOpen(expanded_);
    showBody(true);
}

void PanelCard::addRow(QWidget* row) { contentLayout_->addWidget(row); }

void PanelCard::showBody(bool animated) { revealRow(body_, expanded_, animated); }

SwitchCard::SwitchCard(const QString& title, bool isOn, bool expanded, const std::optional<QString>& help,
                       QWidget* parent)
    : CardChrome(parent), isOn_(isOn), expanded_(expanded) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    header_ = new CardHeader(this);
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    checkBox_ = new QCheckBox(header_);
    checkBox_->setAccessibleName(title);
    checkBox_->setChecked(isOn_);
    row->addWidget(checkBox_);
    title_ = makeTitle(title, header_);
    row->addWidget(title_);
    if (help) {
        help_ = new HelpPopover(*help, std::nullopt, header_);
        row->addWidget(help_);
    }
    row->addSpacing(8);
    row->addStretch(1);
    chevron_ = new Chevron(10, header_);
    row->addWidget(chevron_);
    stack->addWidget(header_);
    body_ = makeBody(this, contentLayout_, 25);
    stack->addWidget(body_);
    refresh(false);
    connect(checkBox_, &QCheckBox::toggled, this, [this](bool on) {
        if (on == isOn_) return;
        setOn(on);
        Q_EMIT isOnChanged(isOn_);
    });
    connect(header_, &CardHeader::clicked, this, [this] {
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
    contentLayout_->addWidget(row);
    refresh(false);
}

void SwitchCard::refresh(bool animated) {
    chevron_->setOpen(expanded_);
    chevron_->setVisible(foldable_ && isOn_ && hasContent());
    revealRow(body_, showsRows(), animated);
}

AdvancedRows::AdvancedRows(bool expanded, QWidget* parent) : QWidget(parent), expanded_(expanded) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    header_ = new CardHeader(this);
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto* text = new QLabel(QStringLiteral("Advanced"), header_);
    Panel::setTone(text, Panel::Tone::secondary);
    row->addWidget(text);
    chevron_ = new Chevron(9, header_);
    row->addWidget(chevron_);
    row->addStretch(1);
    stack->addWidget(header_);
    body_ = new QWidget(this);
    contentLayout_ = new QVBoxLayout(body_);
    contentLayout_->setContentsMargins(0, 0, 0, 0);
    contentLayout_->setSpacing(12);
    stack->addWidget(body_);
    chevron_->setOpen(expanded_);
    showBody(false);
    connect(header_, &CardHeader::clicked, this, [this] {
        setExpanded(!expanded_);
        Q_EMIT expandedChanged(expanded_);
    });
}

void AdvancedRows::setExpanded(bool expanded) {
    if (expanded_ == expanded) return;
    expanded_ = expanded;
    chevron_->setOpen(expanded_);
    showBody(true);
}

void AdvancedRows::addRow(QWidget* row) { contentLayout_->addWidget(row); }

void AdvancedRows::showBody(bool animated) { revealRow(body_, expanded_, animated); }

}  // namespace velnor::app
