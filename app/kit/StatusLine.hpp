#pragma once
#include <QHBoxLayout>
#include <algorithm>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace velnor::app {

/// One line of text after a coloured symbol: a green check, a yellow warning
/// triangle or a red cross. Used by the settings panes.
class StatusLine : public QWidget {
public:
    enum class Symbol { ok, warning, failed };

    /// "checkmark.circle.fill", "exclamationmark.triangle.fill" or "xmark.circle.fill".
    static QString symbolName(Symbol symbol) {
        switch (symbol) {
        case Symbol::ok: return QStringLiteral("checkmark.circle.fill");
        case Symbol::warning: return QStringLiteral("exclamationmark.triangle.fill");
        case Symbol::failed: return QStringLiteral("xmark.circle.fill");
        }
        return {};
    }
    /// Green, yellow or red.
    static QColor color(Symbol symbol) {
        switch (symbol) {
        case Symbol::ok: return QColor(52, 199, 89);
        case Symbol::warning: return QColor(255, 204, 0);
        case Symbol::failed: return QColor(255, 59, 48);
        }
        return {};
    }

    StatusLine(const QString& text, Symbol symbol, QWidget* parent = nullptr) : QWidget(parent), symbol_(symbol) {
        setObjectName("statusLine");
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(4);
        icon_ = new QLabel(this);
        icon_->setObjectName("statusSymbol");
        text_ = new QLabel(text, this);
        text_->setObjectName("statusText");
        text_->setTextFormat(Qt::PlainText);
        text_->setWordWrap(true);
        // The callout font in the secondary colour; the symbol keeps its own colour.
        QFont callout = text_->font();
        callout.setPointSizeF(callout.pointSizeF() * 0.92);
        text_->setFont(callout);
        text_->setForegroundRole(QPalette::PlaceholderText);
        const int side = std::min(text_->fontMetrics().height(), 16);
        icon_->setPixmap(draw(symbol, side, devicePixelRatioF()));
        icon_->setFixedSize(16, text_->fontMetrics().height());
        icon_->setAlignment(Qt::AlignCenter);
        layout->addWidget(icon_, 0, Qt::AlignTop);
        layout->addWidget(text_, 1);
    }

    Symbol symbol() const { return symbol_; }
    /// Whether the text wraps over lines (the default) or keeps to one line,
    /// for a line that shares its row with buttons.
    void setWrapping(bool wraps) { text_->setWordWrap(wraps); }
    QString text() const { return text_->text(); }

    /// The symbol drawn at `side` device-independent pixels.
    static QPixmap draw(Symbol symbol, int side, qreal ratio = 1.0) {
        QPixmap pixmap(QSize(side, side) * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box(1, 1, side - 2, side - 2);
        p.setPen(Qt::NoPen);
        p.setBrush(color(symbol));
        QPen mark(Qt::white, qMax(1.5, side / 8.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        const qreal w = box.width(), x = box.x(), y = box.y();
        if (symbol == Symbol::warning) {
            QPainterPath triangle;
            triangle.moveTo(x + w / 2, y);
            triangle.lineTo(x + w, y + w);
            triangle.lineTo(x, y + w);
            triangle.closeSubpath();
            p.drawPath(triangle);
            p.setPen(QPen(Qt::black, mark.widthF(), Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(x + w / 2, y + w * 0.38), QPointF(x + w / 2, y + w * 0.66));
            p.drawPoint(QPointF(x + w / 2, y + w * 0.84));
            return pixmap;
        }
        p.drawEllipse(box);
        p.setPen(mark);
        if (symbol == Symbol::ok) {
            p.drawPolyline(QPolygonF({QPointF(x + w * 0.28, y + w * 0.52), QPointF(x + w * 0.44, y + w * 0.68),
                                      QPointF(x + w * 0.72, y + w * 0.34)}));
        } else {
            p.drawLine(QPointF(x + w * 0.32, y + w * 0.32), QPointF(x + w * 0.68, y + w * 0.68));
            p.drawLine(QPointF(x + w * 0.68, y + w * 0.32), QPointF(x + w * 0.32, y + w * 0.68));
        }
        return pixmap;
    }

private:
    Symbol symbol_;
    QLabel* icon_ = nullptr;
    QLabel* text_ = nullptr;
};

}  // namespace velnor::app
