/*
 * Lays out one row holding the title, a stretch, Cancel and Done, with the owner's controls
 * slotted in between the title and the stretch. The buttons and the window-wide keys feed the same
 * two signals, so a receiver cannot tell a click from a key press. The rounded, partly see-through
 * background is painted by hand because the widget itself is translucent.
 */
#include "app/canvas/CanvasModeBar.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>

#include "app/kit/Panel.hpp"

namespace velnor::app {

CanvasModeBar::CanvasModeBar(const QString& title, int maxWidth, QWidget* parent) : QFrame(parent) {
    setMaximumWidth(maxWidth);
    setAttribute(Qt::WA_TranslucentBackground);
    layout_ = new QHBoxLayout(this);
    layout_->setSpacing(10);
    layout_->setContentsMargins(12, 8, 12, 8);

    title_ = new QLabel(title, this);
    Panel::setTone(title_, Panel::Tone::secondary);
    layout_->addWidget(title_, 0, Qt::AlignVCenter);
    layout_->addStretch(1);

    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    done_ = new QPushButton(QStringLiteral("Done"), this);
    done_->setDefault(true);
    layout_->addWidget(cancel_, 0, Qt::AlignVCenter);
    layout_->addWidget(done_, 0, Qt::AlignVCenter);
    connect(cancel_, &QPushButton::clicked, this, &CanvasModeBar::cancelled);
    connect(done_, &QPushButton::clicked, this, &CanvasModeBar::done);

    // The keys work anywhere in the window while the bar is shown.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &CanvasModeBar::cancelled);
    // Qt reports the main Return key and the keypad's Enter as different keys, so each needs a
    // shortcut of its own.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* confirm = new QShortcut(QKeySequence(key), this);
        confirm->setContext(Qt::WindowShortcut);
        connect(confirm, &QShortcut::activated, this, &CanvasModeBar::done);
    }
}

void CanvasModeBar::addControl(QWidget* control) {
    control->setParent(this);
    // Index 0 is the title and the stretch comes right after the controls. With two controls
    // present the next one goes in at 1 + 2 = 3, pushing the stretch to 4.
    layout_->insertWidget(1 + controls_, control, 0, Qt::AlignVCenter);
    ++controls_;
}

void CanvasModeBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::Window);
    fill.setAlphaF(0.85);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
}

}  // namespace velnor::app
