/*
 * Wraps plain text and paints the lines itself, stopping after a set number. `shownLines` does the
 * wrapping for both measuring and drawing: `heightForWidth` counts its lines and `paintEvent`
 * draws them, so the two agree for the same font and width. The text held by `QLabel` is not
 * shortened.
 */
#include "app/kit/LineLimitedLabel.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace velnor::app {

// A limit of zero or less becomes one line. Plain text format keeps `QLabel` from reading markup
// when `sizeHint` asks it for a width.
LineLimitedLabel::LineLimitedLabel(int maximumLines, QWidget* parent)
    : QLabel(parent), maximumLines_(std::max(1, maximumLines)) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QStringList LineLimitedLabel::shownLines(const QString& text, const QFont& font, int width, int maximumLines) {
    QStringList lines;
    if (text.isEmpty() || width <= 0) return lines;
    // A percent sign stays on the line of its number.
    const QString percent = QStringLiteral("\u00a0%");
    QString laid = text;
    // The no-break space forbids a wrap there, so "50 %" moves to the next line whole. `shown`
    // turns it back into an ordinary space.
    laid.replace(QStringLiteral(" %"), percent);
    const auto shown = [&percent](QString line) { return line.replace(percent, QStringLiteral(" %")); };
    QTextLayout layout(laid, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        if (static_cast<int>(lines.size()) + 1 == maximumLines) {
            // The last line allowed: whatever is left, elided to fit.
            const QString rest = shown(laid.mid(line.textStart()).simplified());
            const QString whole = shown(laid.mid(line.textStart(), line.textLength()).trimmed());
            // The elided string runs to the end of the text, not of this line: the line alone fits
            // the width and would get no ellipsis.
            const bool more = line.textStart() + line.textLength() < laid.size();
            lines.push_back(more ? QFontMetrics(font).elidedText(rest, Qt::ElideRight, width) : whole);
            break;
        }
        lines.push_back(shown(laid.mid(line.textStart(), line.textLength()).trimmed()));
    }
    layout.endLayout();
    return lines;
}

// Empty text, or a width used up by the margins, gives no lines and leaves just the vertical
// margins.
int LineLimitedLabel::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    const int room = width - margins.left() - margins.right();
    const auto count = static_cast<int>(shownLines(text(), font(), room, maximumLines_).size());
    return count * fontMetrics().lineSpacing() + margins.top() + margins.bottom();
}

// The width is the one `QLabel` proposes, but the height counts only the lines that will be shown.
QSize LineLimitedLabel::sizeHint() const {
    const QSize natural = QLabel::sizeHint();
    const int width = natural.width();
    return {width, heightForWidth(width)};
}

// Four average characters of width let a layout squeeze the label far below its natural size.
QSize LineLimitedLabel::minimumSizeHint() const {
    return {fontMetrics().averageCharWidth() * 4, text().isEmpty() ? 0 : fontMetrics().lineSpacing()};
}

void LineLimitedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    // An enabled label uses the active group even in an inactive window, so its colour stays put
    // when focus moves.
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    const QRect area = contentsRect();
    const QStringList lines = shownLines(text(), font(), area.width(), maximumLines_);
    const int spacing = fontMetrics().lineSpacing();
    // The block of lines sits in the middle of the label's height.
    int y = area.top() + std::max(0, (area.height() - static_cast<int>(lines.size()) * spacing) / 2);
    for (const QString& line : lines) {
        painter.drawText(QRect(area.left(), y, area.width(), spacing), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += spacing;
    }
}

}  // namespace velnor::app
