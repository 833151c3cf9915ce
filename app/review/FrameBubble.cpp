/*
 * Turns one frame of the report into two or three short lines and shows them as a column of labels
 * on a rounded, shadowed card. The lines are built once in the constructor and kept, so a
 * different frame needs a new bubble. The styling goes by position: the first line may be the
 * time, and the last is the frame's fate.
 */
#include "app/review/FrameBubble.hpp"

#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cstdio>

#include "app/kit/Panel.hpp"
#include "app/review/StackTimeline.hpp"
#include "app/ground/Strings.hpp"

namespace velnor::app {

namespace {
QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
}  // namespace

QStringList FrameBubble::linesOf(const StackReport::Frame& frame, const TimeZone& zone) {
    QStringList lines;
    if (frame.time) lines << fromUtf8(Strings::Review::clock(*frame.time, zone));
    if (const auto trail = frame.chartTrail()) {
        // snprintf with the C locale's full stop whatever the user's locale.
        char text[64];
        std::snprintf(text, sizeof text, "trail %.1f px", *trail);
        lines << QString::fromLatin1(text);
    } else {
        lines << QStringLiteral("no stars measured");
    }
    lines << fromUtf8(Strings::Review::fate(frame));
    return lines;
}

FrameBubble::FrameBubble(const StackReport::Frame& frame, const TimeZone& zone, QWidget* parent)
    : QWidget(parent), lines_(linesOf(frame, zone)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 6, 8, 6);
    column->setSpacing(2);
    const bool timed = frame.time.has_value();
    for (qsizetype i = 0; i < lines_.size(); ++i) {
        auto* label = new QLabel(lines_[i], this);
        // Keeps Qt from guessing the format and reading a line as rich text.
        label->setTextFormat(Qt::PlainText);
        QFont font = StackTimeline::Layout::bubbleFont();
        // Without a capture time the first line is the trail, which keeps the normal weight.
        if (timed && i == 0) font.setWeight(QFont::Medium);
        label->setFont(font);
        // `linesOf` ends with the fate in every case, so the last label is the one toned down.
        if (i == lines_.size() - 1) {
            Panel::setTone(label, Panel::Tone::secondary);
        }
        column->addWidget(label);
    }
    // Alpha 38 of 255 is about 15 % black. The effect belongs to the widget once it is set.
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 38));
    shadow->setBlurRadius(8);
    shadow->setOffset(0, 1);
    setGraphicsEffect(shadow);
}

void FrameBubble::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 6, 6);
    // A nearly opaque sheet of the window colour stands for the regular material.
    QColor material = palette().color(QPalette::Window);
    // Replaces the palette colour's own alpha, so the card lets a little of what lies behind it
    // through.
    material.setAlphaF(0.94);
    painter.fillPath(shape, material);
}

}  // namespace velnor::app
