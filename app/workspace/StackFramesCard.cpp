/*
 * Builds the workspace card that lists calibration and light frames: a row per frame kind, with
 * the open kind's frame list placed directly under its row. The rows, list and section keep little
 * state of their own; they read the shared `StackModel` through the card and write user choices
 * back to it. The model's change signals then lead to `refresh`, which recomputes sort menu, rows
 * and list. Hover and drop target live in the card, because a row and the section can show the
 * same drop target. `syncing_` in the section separates changes made by code from the user's own,
 * so a refresh does not echo back into the model.
 */
#include "app/workspace/StackFramesCard.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

#include "app/workspace/StackFilePanels.hpp"
#include "app/kit/Panel.hpp"
#include "app/kit/AreaDivider.hpp"
#include "app/ground/FolderOpener.hpp"
#include "app/kit/LinkButton.hpp"
#include "app/ground/Strings.hpp"
#include "app/kit/SymbolIcon.hpp"
#include "app/kit/LegibleText.hpp"
#include "app/workspace/MiddleElidedLabel.hpp"
#include "app/stacking/StackModel.hpp"

namespace velnor::app {

namespace fs = std::filesystem;

namespace {

const QString warningSymbol = QStringLiteral("exclamationmark.triangle.fill");
// Both the symbol's pixel size and the places reserved for it follow from this through
// `symbolSize`, so text next to a symbol shifts along when it changes.
constexpr int symbolPoints = 9;
constexpr qreal cornerRadius = 6;

QColor accent(const QPalette& palette) { return Panel::systemColor(Panel::SystemColor::blue, palette); }

QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(alpha);
    return color;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

QString fileName(const fs::path& url) { return qs(url.filename().string()); }

/// The pixel size of a 9-point symbol.
int symbolSize() { return QFontMetrics(Panel::font(symbolPoints)).ascent(); }

QPixmap warningPixmap(const QColor& color, qreal ratio) {
    return symbolPixmap(warningSymbol, symbolSize(), color, ratio);
}

QString lowerTitle(FrameKind kind) { return frameKindTitle(kind).toLower(); }

/// A link-styled "Add Files…" button for a kind.
QPushButton* makeAddButton(FrameKind kind, QWidget* parent) {
    auto* button = new LinkButton(QStringLiteral("Add Files…"), parent);
    button->setObjectName("addFiles");
    button->setFont(Panel::rowFont());
    button->setToolTip(QStringLiteral("Add files or folders as ") + lowerTitle(kind));
    return button;
}

// A pen is centred on its path, so the path moves inward by half the width to keep the stroke
// inside `rect`. The radius shrinks by the same amount to keep the outer edge at `cornerRadius`:
// for width 2 the path is inset by 1 with radius 5, and the stroke's outer edge has radius 6.
void drawRoundedBorder(QPainter& painter, const QRectF& rect, qreal width, const QColor& color) {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, width));
    const qreal inset = width / 2;
    painter.drawRoundedRect(rect.adjusted(inset, inset, -inset, -inset), cornerRadius - inset, cornerRadius - inset);
}

/// The selection as a set of paths.
std::set<fs::path> selectedPaths(const QListView& list) {
    // A set, so that the order in which rows were selected does not matter when it is compared
    // with the model's selection.
    std::set<fs::path> result;
    for (const QModelIndex& index : list.selectionModel()->selectedIndexes())
        result.insert(fs::path(index.data(FrameListModel::pathRole).toString().toStdString()));
    return result;
}

}  // namespace

QString frameKindTitle(FrameKind kind) {
    switch (kind) {
        case FrameKind::light: return QStringLiteral("Lights");
        case FrameKind::dark: return QStringLiteral("Darks");
        case FrameKind::flat: return QStringLiteral("Flats");
        case FrameKind::bias: return QStringLiteral("Biases");
    }
    // Reached when the value is none of the four kinds. The switch has no default, which lets
    // compilers warn when a new kind has no title.
    return {};
}

// Keeps the local files and folders among the dropped URLs and leaves out the rest, such as web
// links. Null data gives an empty list, and `acceptsDrag` treats an empty list as nothing to drop.
std::vector<fs::path> droppedPaths(const QMimeData* data) {
    std::vector<fs::path> paths;
    if (data == nullptr) return paths;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) paths.emplace_back(url.toLocalFile().toStdString());
    return paths;
}

// ---- Kind rows ----

FrameKindRow::FrameKindRow(StackFramesCard& card, FrameKind kind, QWidget* parent)
    : QWidget(parent), card_(card), kind_(kind) {
    // The font set here is also what `sizeHint`, `warningRect` and `paintEvent` measure with, so
    // the three agree on where the title ends.
    setFont(Panel::rowFont());
    setAcceptDrops(true);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setToolTip(QStringLiteral("Drop ") + lowerTitle(kind) + QStringLiteral(" here, or select the row and use Add Files"));
    refresh();
}

// Takes its numbers from all frames of the kind, not from the filtered list the section shows. The
// results are cached in members, so painting does not ask the model for the frames again.
void FrameKindRow::refresh() {
    const auto rows = card_.model().frames(kind_);
    total_ = static_cast<int>(rows.size());
    const auto included = std::count_if(rows.begin(), rows.end(), [](const StackFrame& f) { return f.included; });
    // An excluded frame does not raise the row's warning, since its mismatch has no bearing on the
    // included ones.
    warning_ = std::any_of(rows.begin(), rows.end(),
                           [](const StackFrame& f) { return f.included && f.warning.has_value(); });
    // With 12 frames of which 10 are included this reads "10 of 12"; with all included it reads
    // "12", and an empty kind reads "0".
    count_ = included == total_ ? QString::number(total_)
                                : QStringLiteral("%1 of %2").arg(included).arg(total_);
    setAccessibleName(frameKindTitle(kind_) + QLatin1Char(' ') + count_);
    update();
}

// The 80 extra pixels have to hold the side margins of 8 each, the gap after the title, the
// warning symbol and the count. The 8 in the height are the 4 pixels above and below the text that
// `paintEvent` leaves free. The vertical size policy is fixed, so this height is the row's height.
QSize FrameKindRow::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(frameKindTitle(kind_)) + 80, metrics.height() + 8};
}

QSize FrameKindRow::minimumSizeHint() const { return sizeHint(); }

// Paints from back to front: the fill, the drop border over it, then title, symbol and count. The
// fill value is read once and passed on to `countColor`, so the count's contrast is worked out for
// the very background painted here.
void FrameKindRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect());
    const qreal fill = this->fill();
    if (fill > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(accent(palette()), fill));
        painter.drawRoundedRect(bounds, cornerRadius, cornerRadius);
    }
    if (card_.dropTarget() == kind_) drawRoundedBorder(painter, bounds, 2, accent(palette()));

    const QRect content = rect().adjusted(8, 4, -8, -4);
    const QFontMetrics metrics(font());
    painter.setFont(font());
    painter.setPen(Panel::primary(palette()));
    const QString title = frameKindTitle(kind_);
    painter.drawText(content, Qt::AlignLeft | Qt::AlignVCenter, title);
    if (warning_)
        painter.drawPixmap(warningRect(), warningPixmap(Panel::systemColor(Panel::SystemColor::orange, palette()),
                                                        devicePixelRatioF()));
    // Fixed-width digits at the title's size keep the right-aligned counts of the rows in line
    // with each other.
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPointSizeF(font().pointSizeF());
    painter.setFont(digits);
    painter.setPen(countColor(total_ > 0, fill, palette()));
    painter.drawText(content, Qt::AlignRight | Qt::AlignVCenter, count_);
}

// An empty kind gets the fainter tone. On a filled row the translucent accent is first blended
// over the surface to get the opaque colour the eye sees, and the tone is made legible on that;
// without a fill the palette's usual surfaces apply.
QColor FrameKindRow::countColor(bool hasFrames, qreal fill, const QPalette& palette) {
    const QColor tone = hasFrames ? Panel::secondary(palette) : Panel::tertiary(palette);
    if (fill <= 0) return LegibleText::legible(tone, palette);
    const QColor row = LegibleText::over(withAlpha(accent(palette), fill), LegibleText::surfaces(palette).second);
    return LegibleText::legibleOn(tone, palette, {row});
}

// Selection wins over hover, so moving the pointer over the open kind's row does not change its
// look. Zero means that no background is painted.
qreal FrameKindRow::fill() const {
    if (card_.model().selectedKind() == kind_) return selectedFill;
    if (card_.hoveredKind() == kind_) return hoveredFill;
    return 0;
}

// Shared by `paintEvent` and the tooltip test in `event`, so the symbol and its hover area stay
// together. The margins must match those of `content` in `paintEvent`.
QRect FrameKindRow::warningRect() const {
    const QRect content = rect().adjusted(8, 4, -8, -4);
    const int side = symbolSize();
    const int x = content.left() + QFontMetrics(font()).horizontalAdvance(frameKindTitle(kind_)) + 8;
    return {x, content.center().y() - side / 2, side, side};
}

// Shows the warning's help when the pointer is within 2 pixels of the symbol. Elsewhere on the
// row, or without a warning, the base class shows the row's ordinary tooltip.
bool FrameKindRow::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip && warning_) {
        const auto* help = static_cast<QHelpEvent*>(event);
        if (warningRect().adjusted(-2, -2, 2, 2).contains(help->pos())) {
            QToolTip::showText(help->globalPos(), warningHelp(), this);
            return true;
        }
    }
    return QWidget::event(event);
}

QString FrameKindRow::warningHelp() {
    return QStringLiteral("Some frames do not match the other frames. Check the list for details.");
}

// Buttons other than the left go to the base class, which leaves the press unaccepted so that it
// can travel on to the parent widget.
void FrameKindRow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    card_.selectKind(kind_);
    event->accept();
}

void FrameKindRow::enterEvent(QEnterEvent*) { card_.setHoveredKind(kind_); }

// Clears the hover if it still belongs to this row. Should another row have claimed it already,
// that newer hover stays, whichever order the enter and leave events arrive in.
void FrameKindRow::leaveEvent(QEvent*) { card_.clearHoveredKind(kind_); }

// Qt sends the later move and drop events to this widget only if the enter event is accepted, so a
// refused drag ends here without marking a target.
void FrameKindRow::dragEnterEvent(QDragEnterEvent* event) {
    if (!card_.acceptsDrag(event->mimeData())) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    card_.setDropTarget(kind_);
}

// Asked again on each move, because a run may start while the drag is still under way.
void FrameKindRow::dragMoveEvent(QDragMoveEvent* event) {
    if (card_.acceptsDrag(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void FrameKindRow::dragLeaveEvent(QDragLeaveEvent*) { card_.clearDropTarget(kind_); }

// A drop is not followed by a leave event, so the target mark has to be cleared here. That happens
// before the acceptance test, so a refused drop does not leave the border behind.
void FrameKindRow::dropEvent(QDropEvent* event) {
    card_.clearDropTarget(kind_);
    if (!card_.acceptsDrag(event->mimeData())) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    card_.dropOnRow(kind_, droppedPaths(event->mimeData()));
}

// ---- The list ----

FrameListModel::FrameListModel(QObject* parent) : QAbstractListModel(parent) {}

// A valid parent means a question about the children of a row, and a flat list has none.
int FrameListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// `rows_` and `details_` run in parallel, so one index serves both; the range check covers the two
// because `setRows` replaces them together.
QVariant FrameListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(rows_.size())) return {};
    const auto row = static_cast<std::size_t>(index.row());
    const StackFrame& frame = rows_[row];
    const auto& detail = details_[row];
    switch (role) {
        case Qt::DisplayRole: return fileName(frame.url);
        case Qt::ToolTipRole:
        case pathRole: return qs(frame.url.string());
        // An invalid value, rather than an empty string, says that there is no second line. The
        // delegate's `paint`, `sizeHint` and `helpEvent` each test for exactly this.
        case detailTextRole: return detail ? QVariant(qs(detail->text)) : QVariant();
        case detailStyleRole: return detail ? QVariant(static_cast<int>(detail->style)) : QVariant();
        case includedRole: return frame.included;
        case missingRole: return frame.missing;
        case Qt::AccessibleTextRole: return QStringLiteral("Include ") + fileName(frame.url);
        default: return {};
    }
}

// Picks the mildest update that suits the change. Equal data does nothing. The same files in the
// same order give `dataChanged`, which keeps selection and scroll position; that is the case when
// a checkbox flips. An added, removed or reordered file needs a full reset, which clears the
// view's selection, so `FrameSection::refresh` applies it again afterwards. `details` must have
// one entry per row.
void FrameListModel::setRows(std::vector<StackFrame> rows, std::vector<std::optional<FrameDetail>> details) {
    if (rows == rows_ && details == details_) return;
    const bool sameIdentities =
        rows.size() == rows_.size() &&
        std::equal(rows.begin(), rows.end(), rows_.begin(), [](const auto& a, const auto& b) { return a.url == b.url; });
    if (sameIdentities) {
        rows_ = std::move(rows);
        details_ = std::move(details);
        // With no rows the last index would be row -1, so an empty list sends no signal.
        if (!rows_.empty()) Q_EMIT dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
        return;
    }
    // The views must hear of the reset before the old rows go, as their indexes point into them.
    beginResetModel();
    rows_ = std::move(rows);
    details_ = std::move(details);
    endResetModel();
}

FrameRowDelegate::FrameRowDelegate(StackFramesCard& card, QObject* parent) : QStyledItemDelegate(parent), card_(card) {}

// The one definition of where the checkbox sits, used for painting, for the start of the texts and
// for the click test in `FrameListView::checkBoxAt`. It centres the box on the name's line: with a
// line height of 18 and a side of 14 the box starts 4 + 2 pixels below the row's top.
QRect FrameRowDelegate::checkBoxRect(const QRect& rowRect) {
    const int side = QApplication::style()->pixelMetric(QStyle::PM_IndicatorWidth);
    const int lineHeight = MiddleElidedLabel::lineHeight(Panel::rowFont());
    return {rowRect.left() + 6, rowRect.top() + 4 + (lineHeight - side) / 2, side, side};
}

void FrameRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The view uses one painter for its rows, so pen, font and render hints changed here are put
    // back at the end.
    painter->save();
    const QPalette& palette = option.palette;
    const bool selected = option.state & QStyle::State_Selected;
    if (selected) {
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(selectionFill(palette));
        painter->drawRoundedRect(QRectF(option.rect).adjusted(2, 1, -2, -1), 4, 4);
    }
    const bool included = index.data(FrameListModel::includedRole).toBool();
    const bool missing = index.data(FrameListModel::missingRole).toBool();

    QStyleOptionButton box;
    box.rect = checkBoxRect(option.rect);
    box.state = (included ? QStyle::State_On : QStyle::State_Off);
    // The box looks disabled during a run, matching `mouseReleaseEvent`, which then ignores clicks
    // on it. This depends on the card and not on the row's data, which is why
    // `FrameSection::refresh` repaints the viewport itself.
    if (!card_.isRunning()) box.state |= QStyle::State_Enabled;
    // The card's palette: the list's own has a clear base.
    box.palette = card_.palette();
    QApplication::style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, option.widget);

    const QFont rowFont = Panel::rowFont();
    const QFontMetrics metrics(rowFont);
    // `QRect::right()` is the last pixel inside the rectangle, so adding 9 leaves 8 clear pixels.
    // A box from 6 to 19 puts the text at 28. `detailRect` repeats this sum and must change with
    // it.
    const int textLeft = box.rect.right() + 9;
    // Stops at zero, as a very narrow list would otherwise give a negative width.
    const int textWidth = std::max(0, option.rect.right() - 6 - textLeft);
    QRect nameRect(textLeft, option.rect.top() + 4, textWidth, MiddleElidedLabel::lineHeight(rowFont));
    painter->setFont(rowFont);
    painter->setPen(nameColor(included, missing, palette, selected));
    painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                      metrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle, textWidth));

    const QVariant detailText = index.data(FrameListModel::detailTextRole);
    if (detailText.isValid()) {
        const auto style = static_cast<FrameDetailStyle>(index.data(FrameListModel::detailStyleRole).toInt());
        const QColor color = detailColor(style, palette, selected);
        const QFont captionFont = Panel::captionFont();
        const QRect line = detailRect(option.rect, style);
        // The symbol takes the place where the text would start; `detailRect` has already moved
        // the text to the right of it.
        if (style != FrameDetailStyle::plain) {
            const int side = symbolSize();
            painter->drawPixmap(QRect(textLeft, line.center().y() - side / 2, side, side),
                                warningPixmap(color, painter->device()->devicePixelRatioF()));
        }
        painter->setFont(captionFont);
        painter->setPen(color);
        painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter,
                          shownDetail(detailText.toString(), captionFont, line.width(),
                                      index.data(Qt::DisplayRole).toString()));
    }
    painter->restore();
}

// The second line starts 1 pixel under the name and lines up with it. For warning and missing
// details the left edge moves by the symbol's width plus 3 pixels, which also narrows the width
// that `shownDetail` has to fit into.
QRect FrameRowDelegate::detailRect(const QRect& rowRect, FrameDetailStyle style) {
    const int textLeft = checkBoxRect(rowRect).right() + 9;
    const int textWidth = std::max(0, rowRect.right() - 6 - textLeft);
    const int top = rowRect.top() + 4 + MiddleElidedLabel::lineHeight(Panel::rowFont()) + 1;
    QRect line(textLeft, top, textWidth, MiddleElidedLabel::lineHeight(Panel::captionFont()));
    if (style != FrameDetailStyle::plain) line.setLeft(line.left() + symbolSize() + 3);
    return line;
}

// Tries ever shorter forms of the detail and returns the first that fits. It relies on the exact
// wording and separator built in `StackFramesCard::detail`; if one of them changes, the patterns
// here stop matching and the steps pass over that text without effect.
QString FrameRowDelegate::shownDetail(const QString& text, const QFont& font, int width, const QString& fileName) {
    const QFontMetrics metrics(font);
    const auto fits = [&](const QString& candidate) { return metrics.horizontalAdvance(candidate) <= width; };
    if (fits(text)) return text;
    const QString separator = QStringLiteral(" \u00b7 ");
    // What matters least goes first: the light part's explanation, the file
    // name a reason ends with (the row's first line shows it), the light part,
    // the caption in front (exposure and gain), the figures after each
    // verdict's reason, the parts in front. What is left is cut at its end, so
    // the reasons at its start still read.
    QString shorter = text;
    // Turns "Light 82 % of the clearest" into "Light 82 %". This has to come before the light
    // pattern further down, which matches the short form and not the long one.
    shorter.replace(QStringLiteral(" of the clearest"), QString());
    if (fits(shorter)) return shorter;
    if (!fileName.isEmpty() && shorter.endsWith(fileName) &&
        fits(shorter.left(shorter.size() - fileName.size()) + QChar(0x2026)))
        return metrics.elidedText(shorter, Qt::ElideRight, width);
    // From here on the text is handled as parts, which can be dropped whole instead of being cut
    // in the middle.
    QStringList parts = shorter.split(separator);
    if (!fileName.isEmpty())
        for (QString& part : parts)
            if (part.endsWith(QStringLiteral(": ") + fileName)) part.chop(fileName.size() + 2);
    // A text made of nothing but the light part becomes empty here.
    parts.removeIf([](const QString& part) {
        static const QRegularExpression light(QStringLiteral("^Light \\d+ %$"));
        return light.match(part).hasMatch();
    });
    shorter = parts.join(separator);
    if (fits(shorter)) return shorter;
    // Matches parts such as "300 s", "2.5 s", "Gain 100" or "ISO 800". They go one at a time from
    // the front, and the loop ends at the first part of another form or when one part remains:
    // "300 s · Gain 100 · Reference" becomes "Gain 100 · Reference", then "Reference".
    static const QRegularExpression caption(QStringLiteral("^(\\d+(\\.\\d+)? s|(Gain|ISO) \\d+)$"));
    while (parts.size() > 1 && caption.match(parts.front()).hasMatch()) {
        parts.removeFirst();
        shorter = parts.join(separator);
        if (fits(shorter)) return shorter;
    }
    // A lone reason keeps its figures, which are its substance ("400x300 pixels, unlike the other lights'
    // 800x600"): the words between its first and its last figure give way.
    if (parts.size() == 1 && !parts.front().contains(QStringLiteral("; ")))
        return metrics.elidedText(shorter, shorter.back().isDigit() ? Qt::ElideMiddle : Qt::ElideRight, width);
    // Within a part, verdicts are separated by semicolons and their figures follow the first
    // comma. A part "soft, 4.2; dim, 30" is reduced to "soft; dim".
    for (QString& part : parts) {
        QStringList phrases = part.split(QStringLiteral("; "));
        for (QString& phrase : phrases) phrase = phrase.section(QStringLiteral(", "), 0, 0);
        part = phrases.join(QStringLiteral("; "));
    }
    shorter = parts.join(separator);
    // Gives up parts from the front, but keeps the last one even when it is too wide; the elision
    // below then cuts its end.
    while (!fits(shorter) && parts.size() > 1) {
        parts.removeFirst();
        shorter = parts.join(separator);
    }
    return metrics.elidedText(shorter, Qt::ElideRight, width);
}

namespace {

/// `color` legible on the card, and on the selection too when the row is selected.
QColor legibleOnRow(const QColor& color, const QPalette& palette, bool selected) {
    // An unselected row shows the card's own surface, so the general contrast rule is enough
    // there.
    if (!selected) return LegibleText::legible(color, palette);
    return LegibleText::legibleOn(color, palette, {FrameRowDelegate::selectionSurface(palette)});
}

}  // namespace

// Used both for painting the selection and, through `selectionSurface`, for choosing text colours
// on it. Changing the opacity here keeps the two in step.
QColor FrameRowDelegate::selectionFill(const QPalette& palette) { return withAlpha(accent(palette), 0.35); }

// The opaque colour that results from the translucent fill, since contrast cannot be judged
// against a see-through colour.
QColor FrameRowDelegate::selectionSurface(const QPalette& palette) {
    return LegibleText::over(selectionFill(palette), LegibleText::surfaces(palette).second);
}

// A missing file turns red whether it is included or not; otherwise an excluded frame is dimmed.
// The colour is then adjusted for legibility, so the final tone can differ from the palette's.
QColor FrameRowDelegate::nameColor(bool included, bool missing, const QPalette& palette, bool selected) {
    QColor color = included ? Panel::primary(palette) : Panel::secondary(palette);
    if (missing) color = Panel::systemColor(Panel::SystemColor::red, palette);
    return legibleOnRow(color, palette, selected);
}

QColor FrameRowDelegate::detailColor(FrameDetailStyle style, const QPalette& palette, bool selected) {
    QColor color = Panel::secondary(palette);
    if (style == FrameDetailStyle::warning) color = Panel::systemColor(Panel::SystemColor::orange, palette);
    if (style == FrameDetailStyle::missing) color = Panel::systemColor(Panel::SystemColor::red, palette);
    return legibleOnRow(color, palette, selected);
}

// Must add up to what `paint` uses: 4 pixels above and below, the name's line and, with a detail,
// 1 pixel and the caption's line. Line heights of 16 and 13 give 24 without a detail and 38 with
// one. The width is nominal, as the texts are elided to the row's real width.
QSize FrameRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    int height = 8 + MiddleElidedLabel::lineHeight(Panel::rowFont());
    if (index.data(FrameListModel::detailTextRole).isValid())
        height += 1 + MiddleElidedLabel::lineHeight(Panel::captionFont());
    return {200, height};
}

bool FrameRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) {
    if (event == nullptr || view == nullptr) return false;
    // Over the detail line its full text, elsewhere the file's full path.
    const QVariant detailText = index.data(FrameListModel::detailTextRole);
    const int nameBottom = option.rect.top() + 4 + MiddleElidedLabel::lineHeight(Panel::rowFont());
    const QString text = detailText.isValid() && event->pos().y() > nameBottom
                             ? detailText.toString()
                             : index.data(FrameListModel::pathRole).toString();
    QToolTip::showText(event->globalPos(), text, view);
    return true;
}

FrameListView::FrameListView(StackFramesCard& card, QWidget* parent) : QListView(parent), card_(card) {}

// The target is 3 pixels larger than the box on each side, so near misses count. Returns the row's
// index, or an invalid one when the position is on no row or away from its box.
QModelIndex FrameListView::checkBoxAt(const QPoint& position) const {
    const QModelIndex index = indexAt(position);
    if (!index.isValid()) return {};
    const QRect box = FrameRowDelegate::checkBoxRect(visualRect(index)).adjusted(-3, -3, 3, 3);
    return box.contains(position) ? index : QModelIndex();
}

void FrameListView::mousePressEvent(QMouseEvent* event) {
    // The checkbox takes its clicks; the selection is left alone.
    if (event->button() == Qt::LeftButton && checkBoxAt(event->position().toPoint()).isValid()) {
        // Passed on, the press would reduce a multiple selection to this row, and
        // `StackFramesCard::setIncluded` could no longer apply the change to all selected frames.
        event->accept();
        return;
    }
    QListView::mousePressEvent(event);
}

// The second press of a quick double click arrives here instead of in `mousePressEvent`, so it
// needs the same treatment. Its release toggles the box once more.
void FrameListView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && checkBoxAt(event->position().toPoint()).isValid()) {
        event->accept();
        return;
    }
    QListView::mouseDoubleClickEvent(event);
}

// The toggle happens on release, after the press has been held back from the list. A release away
// from the boxes goes to the base class, which completes the selection begun by its own press.
void FrameListView::mouseReleaseEvent(QMouseEvent* event) {
    const QModelIndex index =
        event->button() == Qt::LeftButton ? checkBoxAt(event->position().toPoint()) : QModelIndex();
    if (!index.isValid()) {
        QListView::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    if (card_.isRunning()) return;
    const auto* rows = qobject_cast<const FrameListModel*>(model());
    if (rows == nullptr || index.row() >= static_cast<int>(rows->rows().size())) return;
    // A copy, since the model's change can come back through `refresh` and `setRows`, which
    // replaces the rows; a reference into them would not outlive that.
    const StackFrame frame = rows->rows()[static_cast<std::size_t>(index.row())];
    card_.setIncluded(frame, !frame.included);
}

void FrameListView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
        card_.model().remove(card_.model().frameSelection());
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

// ---- The section of the open kind ----

FrameSection::FrameSection(StackFramesCard& card, QWidget* parent) : QWidget(parent), card_(card) {
    setAcceptDrops(true);
    setMinimumHeight(minimumListHeight + bottomPadding);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* outer = new QVBoxLayout(this);
    // The frame is drawn 2 pixels wide at most; 10 pixels of room stay below it.
    outer->setContentsMargins(2, 2, 2, 2 + bottomPadding);
    outer->setSpacing(0);
    // The order in which pages are added counts: page 0 is the empty state and page 1 the list,
    // and `refresh` and `showsEmptyState` use these numbers.
    pages_ = new QStackedWidget(this);
    outer->addWidget(pages_);

    auto* empty = new QWidget(pages_);
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setSpacing(6);
    emptyLayout->addStretch(1);
    emptyLabel_ = new QLabel(empty);
    emptyLabel_->setFont(Panel::rowFont());
    emptyLabel_->setAlignment(Qt::AlignCenter);
    emptyLabel_->setWordWrap(true);
    LegibleText::setTone(emptyLabel_, Panel::Tone::tertiary);
    emptyLayout->addWidget(emptyLabel_);
    // The kind given here affects just the first tooltip. `refresh` rewrites it for the open kind,
    // and the click handler asks the model for the kind.
    emptyAdd_ = makeAddButton(FrameKind::light, empty);
    emptyLayout->addWidget(emptyAdd_, 0, Qt::AlignHCenter);
    emptyLayout->addStretch(1);
    pages_->addWidget(empty);

    auto* listPage = new QWidget(pages_);
    auto* listLayout = new QVBoxLayout(listPage);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    list_ = new FrameListView(card_, listPage);
    // Model and delegate are children of the list because a Qt view does not take ownership of
    // either.
    rows_ = new FrameListModel(list_);
    // This also gives the list a new selection model, so the connection to `selectionModel()`
    // below has to be made later than this.
    list_->setModel(rows_);
    list_->setItemDelegate(new FrameRowDelegate(card_, list_));
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setFrameShape(QFrame::NoFrame);
    // Rows with a detail line are taller than those without, so the view must ask for each row's
    // height.
    list_->setUniformItemSizes(false);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->viewport()->setAutoFillBackground(false);
    list_->setAutoFillBackground(false);
    // A transparent base lets the card show through behind the rows. The delegate's text colours
    // count on that.
    QPalette clear = list_->palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    list_->setPalette(clear);
    listLayout->addWidget(list_, 1);
    listLayout->addWidget(new AreaDivider(listPage));
    auto* footer = new QWidget(listPage);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(8, 5, 8, 5);
    footerAdd_ = makeAddButton(FrameKind::light, footer);
    footerLayout->addWidget(footerAdd_);
    footerLayout->addStretch(1);
    flaggedOnly_ = new QCheckBox(QStringLiteral("Flagged only"), footer);
    flaggedOnly_->setFont(Panel::rowFont());
    flaggedOnly_->setToolTip(QStringLiteral("Show only the frames the quality check or alignment flagged"));
    footerLayout->addWidget(flaggedOnly_);
    listLayout->addWidget(footer);
    pages_->addWidget(listPage);

    // The add buttons act on the open kind, whichever it is when clicked.
    for (QPushButton* button : {emptyAdd_, footerAdd_}) {
        connect(button, &QPushButton::clicked, &card_, [this] { card_.addFiles(card_.model().selectedKind()); });
    }
    // `toggled` also fires when `refresh` calls `setChecked`; `syncing_` keeps that from being
    // taken for a click.
    connect(flaggedOnly_, &QCheckBox::toggled, this, [this](bool on) {
        if (!syncing_) card_.model().setShowFlaggedOnly(on);
    });
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { selectionEdited(); });
    connect(list_, &QListView::customContextMenuRequested, this, &FrameSection::showContextMenu);
}

bool FrameSection::showsEmptyState() const { return pages_->currentIndex() == 0; }

// Brings the whole section in line with the model. Rows come first, because replacing them can
// clear the selection, and the selection is restored near the end. It can be called at any time
// and as often as needed, as unchanged rows are left alone.
void FrameSection::refresh() {
    StackModel& model = card_.model();
    const FrameKind kind = model.selectedKind();
    const QString title = frameKindTitle(kind);
    const bool running = card_.isRunning();
    const std::optional<fs::path> referenceURL = model.markedReference();
    auto listed = model.listedFrames(kind);
    std::vector<std::optional<FrameDetail>> details;
    details.reserve(listed.size());
    for (const auto& frame : listed) details.push_back(StackFramesCard::detail(frame, model.frameSort(), referenceURL));
    {
        // The former value is put back instead of plain false, so a nested call does not lift the
        // guard of an outer one.
        const bool wasSyncing = syncing_;
        syncing_ = true;
        rows_->setRows(std::move(listed), std::move(details));
        syncing_ = wasSyncing;
    }
    // Follows the listed rows, which is what the list would show, and not the total number of
    // frames of the kind.
    pages_->setCurrentIndex(rows_->rowCount() == 0 ? 0 : 1);
    emptyLabel_->setText(qs(Strings::Stack::noFramesOfKind(title.toStdString())));
    const QString addHelp = QStringLiteral("Add files or folders as ") + title.toLower();
    for (QPushButton* button : {emptyAdd_, footerAdd_}) {
        button->setEnabled(!running);
        button->setToolTip(addHelp);
    }
    // Looks at the kind's full set rather than at the listed frames, so the switch does not depend
    // on what it filters itself.
    const auto all = model.frames(kind);
    const bool flagged = std::any_of(all.begin(), all.end(), [](const StackFrame& f) {
        return f.autoExcluded || f.alignmentSkipped || f.qualityExempt;
    });
    flaggedOnly_->setVisible(flagged);
    {
        const bool wasSyncing = syncing_;
        syncing_ = true;
        flaggedOnly_->setChecked(model.showFlaggedOnly());
        syncing_ = wasSyncing;
    }
    applySelection();
    list_->viewport()->update();
    update();
}

// Carries the model's selection over to the list, the opposite way from `selectionEdited`. Paths
// with no row here are skipped. When both already agree it returns at once, which is the usual
// case right after the user's own click.
void FrameSection::applySelection() {
    const auto& wanted = card_.model().frameSelection();
    if (selectedPaths(*list_) == std::set<fs::path>(wanted.begin(), wanted.end())) return;
    QItemSelection selection;
    for (int row = 0; row < rows_->rowCount(); ++row) {
        const QModelIndex index = rows_->index(row);
        if (wanted.contains(fs::path(index.data(FrameListModel::pathRole).toString().toStdString())))
            selection.select(index, index);
    }
    const bool wasSyncing = syncing_;
    // Without the guard this change would return through `selectionEdited` and overwrite the
    // model's selection with the part of it that this list can show.
    syncing_ = true;
    list_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    syncing_ = wasSyncing;
}

void FrameSection::selectionEdited() {
    if (syncing_) return;
    auto chosen = selectedPaths(*list_);
    // Selected frames of other kinds are not in this list; the list's own choice replaces them.
    card_.model().setFrameSelection(std::move(chosen));
}

// A click on a selected frame acts on the whole selection, a click on another frame on that one
// alone. With A and B selected, A gives {A, B} and C gives {C}. A click on empty space gives an
// empty set, for which `contextMenu` offers adding files.
void FrameSection::showContextMenu(const QPoint& position) {
    const QModelIndex clicked = list_->indexAt(position);
    std::set<fs::path> urls;
    if (clicked.isValid()) {
        const fs::path url(clicked.data(FrameListModel::pathRole).toString().toStdString());
        const auto& selection = card_.model().frameSelection();
        if (selection.contains(url))
            urls = selection;
        else
            urls = {url};
    }
    QMenu* menu = card_.contextMenu(urls, this);
    // `popup` returns at once while the menu stays open, so the menu has to delete itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(list_->viewport()->mapToGlobal(position));
}

void FrameSection::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The bottom padding stays outside the border, in line with the layout margins set in the
    // constructor.
    const QRectF frame = QRectF(rect()).adjusted(0, 0, 0, -bottomPadding);
    if (card_.dropTarget() == card_.model().selectedKind())
        drawRoundedBorder(painter, frame, 2, accent(palette()));
    else
        drawRoundedBorder(painter, frame, 1, withAlpha(Panel::primary(palette()), 0.12));
}

// The target is the open kind, so while the drag is over the list both the section and that kind's
// row draw the drop border.
void FrameSection::dragEnterEvent(QDragEnterEvent* event) {
    if (!card_.acceptsDrag(event->mimeData())) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    card_.setDropTarget(card_.model().selectedKind());
}

void FrameSection::dragMoveEvent(QDragMoveEvent* event) {
    if (card_.acceptsDrag(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void FrameSection::dragLeaveEvent(QDragLeaveEvent*) { card_.clearDropTarget(card_.model().selectedKind()); }

// The kind is read once, so the mark that is cleared and the kind the files go to are the same.
void FrameSection::dropEvent(QDropEvent* event) {
    const FrameKind kind = card_.model().selectedKind();
    card_.clearDropTarget(kind);
    if (!card_.acceptsDrag(event->mimeData())) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    card_.dropOnList(kind, droppedPaths(event->mimeData()));
}

// ---- The card ----

namespace {

struct SortEntry {
    const char* title;
    FrameSort sort;
};

// The position in this list is also the index in the combo box. `makeSortMenu` fills it in this
// order, and both the choice handler and `refreshSort` rely on it.
const std::vector<SortEntry>& sortEntries() {
    static const std::vector<SortEntry> entries = {
        {"FWHM", FrameSort::metric(QualityGate::Metric::fwhm)},
        {"Elongation", FrameSort::metric(QualityGate::Metric::eccentricity)},
        {"Stars", FrameSort::metric(QualityGate::Metric::starCount)},
        {"Background", FrameSort::metric(QualityGate::Metric::background)},
        {"Light", FrameSort::metric(QualityGate::Metric::light)},
        {"Capture order", FrameSort::capture()},
    };
    return entries;
}

// Created without a parent; the card's constructor hands it to `PanelCard` and finds it again
// among the header's children.
QComboBox* makeSortMenu() {
    auto* box = new QComboBox;
    box->setFont(Panel::rowFont());
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    box->setAccessibleName(QStringLiteral("Sort"));
    box->setToolTip(QStringLiteral("Order the lights by one quality measure, worst first, or by capture order. "
                                   "The stack itself is not affected."));
    for (const auto& entry : sortEntries()) box->addItem(QString::fromLatin1(entry.title));
    return box;
}

}  // namespace

// Uses the desktop's folder opener; the other constructor takes one from the caller, which must
// outlive the card, as must the model.
StackFramesCard::StackFramesCard(StackModel& model, QWidget* parent)
    : StackFramesCard(model, FolderOpener::desktop(), parent) {}

StackFramesCard::StackFramesCard(StackModel& model, FolderOpener& folders, QWidget* parent)
    : PanelCard(QStringLiteral("Frames"), true, makeSortMenu(), parent), model_(model), folders_(folders) {
    // The menu was created inside the call to the base class, so its pointer is fetched back here.
    // `findChild` returns the first match, so another combo box in the header could be taken for
    // it.
    sort_ = header()->findChild<QComboBox*>();
    // The card never closes.
    setFoldable(false);
    // `activated` reports choices by the user and stays silent for `setCurrentIndex`, so
    // `refreshSort` needs no guard like the section's `syncing_`.
    connect(sort_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(sortEntries().size()))
            model_.setFrameSort(sortEntries()[static_cast<std::size_t>(index)].sort);
    });

    auto* content = new QWidget(this);
    content->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    // `kindRow` uses the kind's numeric value as an index into `rows_`, so `FrameKinds::all` must
    // list the kinds in the order of their values.
    for (FrameKind kind : FrameKinds::all) {
        auto* row = new FrameKindRow(*this, kind, content);
        rows_.push_back(row);
        column->addWidget(row);
    }
    section_ = new FrameSection(*this, content);
    contentLayout()->setContentsMargins(0, 12, 0, 0);
    contentLayout()->addWidget(content, 1);
    body()->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    // The section is in no layout until this call. It needs the rows to be there already, as it
    // looks up the open kind's row.
    placeSection();

    connect(&model_, &StackModel::framesChanged, this, &StackFramesCard::refresh);
    // The section moves and gets its new contents before the fade starts, so the old kind's frames
    // do not appear in the new place.
    connect(&model_, &StackModel::selectedKindChanged, this, [this] {
        placeSection();
        refresh();
        fadeInSection();
    });
    connect(&model_, &StackModel::showFlaggedOnlyChanged, this, &StackFramesCard::refresh);
    connect(&model_, &StackModel::frameSortChanged, this, &StackFramesCard::refresh);
    connect(&model_, &StackModel::qualityMediansChanged, this, &StackFramesCard::refresh);
    // A changed selection touches neither counts nor rows, so the section alone is updated and the
    // full refresh is spared.
    connect(&model_, &StackModel::frameSelectionChanged, section_, &FrameSection::applySelection);
    // Starting or ending a run switches the buttons and the checkboxes' look.
    connect(&model_, &StackModel::phaseChanged, this, &StackFramesCard::refresh);
    // The "Reference" mark follows the loaded version's record.
    connect(&model_, &StackModel::versionsChanged, this, &StackFramesCard::refresh);
    connect(&model_, &StackModel::loadedRecordMasterChanged, this, &StackFramesCard::refresh);
    refresh();
}

bool StackFramesCard::isRunning() const { return model_.phase().isRunning(); }

// `at` throws for a value without a row instead of reading past the end.
FrameKindRow* StackFramesCard::kindRow(FrameKind kind) const { return rows_.at(static_cast<std::size_t>(kind)); }

// The section is taken out before the row's position is looked up; left in above that row, it
// would make the index one too high. With the open kind's row at position 1 the section goes in at
// 2, and the remaining rows follow below it.
void StackFramesCard::placeSection() {
    auto* column = static_cast<QVBoxLayout*>(section_->parentWidget()->layout());
    column->removeWidget(section_);
    // Below its kind's row, taking the card's remaining height.
    column->insertWidget(column->indexOf(kindRow(model_.selectedKind())) + 1, section_, 1);
}

void StackFramesCard::fadeInSection() {
    // Nobody would see the fade in a window that is not shown, so the section simply appears at
    // full opacity.
    if (!section_->window()->isVisible()) return;
    auto* fade = new QGraphicsOpacityEffect(section_);
    fade->setOpacity(0);
    // The widget takes ownership of the effect and deletes the one it had, which ends an earlier
    // fade still in progress.
    section_->setGraphicsEffect(fade);
    QPropertyAnimation* appear = Panel::snap(fade, "opacity");
    appear->setStartValue(0.0);
    appear->setEndValue(1.0);
    // The effect goes once the section is fully shown (unless a newer fade replaced it).
    connect(appear, &QPropertyAnimation::finished, section_, [section = section_, fade] {
        // Removing the effect deletes it, so this waits for the next pass of the event loop, when
        // the animation has finished sending its signal. `section` as context cancels the call if
        // the section is gone by then. `fade` may be deleted by that time too, but it is merely
        // compared and not dereferenced.
        QTimer::singleShot(0, section, [section, fade] {
            if (section->graphicsEffect() == fade) section->setGraphicsEffect(nullptr);
        });
    });
    appear->start();
}

// The menu is offered once at least one light has a quality measurement, whichever kind is open.
// If no entry matches the model's order, the box keeps its present choice.
void StackFramesCard::refreshSort() {
    const auto lights = model_.frames(FrameKind::light);
    const bool offered =
        std::any_of(lights.begin(), lights.end(), [](const StackFrame& f) { return f.quality.has_value(); });
    sort_->setVisible(offered);
    const auto& entries = sortEntries();
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].sort == model_.frameSort()) sort_->setCurrentIndex(static_cast<int>(i));
}

void StackFramesCard::updateRows() {
    for (FrameKindRow* row : rows_) row->refresh();
}

void StackFramesCard::refresh() {
    refreshSort();
    updateRows();
    section_->refresh();
}

// A click on a row also drops the frame selection, so that later actions do not reach selected
// frames of the kind just left.
void StackFramesCard::selectKind(FrameKind kind) {
    model_.setSelectedKind(kind);
    model_.setFrameSelection({});
}

// The early return spares the rows a refresh when nothing changed, as each refresh fetches the
// frames from the model again.
void StackFramesCard::setHoveredKind(std::optional<FrameKind> kind) {
    if (hoveredKind_ == kind) return;
    hoveredKind_ = kind;
    updateRows();
}

void StackFramesCard::clearHoveredKind(FrameKind kind) {
    if (hoveredKind_ == kind) setHoveredKind(std::nullopt);
}

// The single test behind enter, move and drop for rows and list alike. Nothing is accepted during
// a run, and a drag holding nothing but web links is refused because no local path is left.
bool StackFramesCard::acceptsDrag(const QMimeData* data) const {
    return !isRunning() && data != nullptr && data->hasUrls() && !droppedPaths(data).empty();
}

// Both the rows and the section draw the target's border, so both are repainted.
void StackFramesCard::setDropTarget(std::optional<FrameKind> kind) {
    if (dropTarget_ == kind) return;
    dropTarget_ = kind;
    updateRows();
    section_->update();
}

void StackFramesCard::clearDropTarget(FrameKind kind) {
    if (dropTarget_ == kind) setDropTarget(std::nullopt);
}

// The kind is opened before the files are added, so the list already shows the kind that receives
// them. Unlike `selectKind`, this leaves the frame selection as it is.
void StackFramesCard::dropOnRow(FrameKind kind, const std::vector<fs::path>& urls) {
    if (isRunning()) return;
    model_.setSelectedKind(kind);
    model_.add(urls, kind);
}

void StackFramesCard::dropOnList(FrameKind kind, const std::vector<fs::path>& urls) {
    if (isRunning()) return;
    model_.add(urls, kind);
}

void StackFramesCard::addFiles(FrameKind kind) {
    if (isRunning()) return;
    presentAddFramesPanel(model_, kind, window());
}

// A checkbox inside the selection sets all selected frames to the clicked frame's new state rather
// than flipping each one. With A included, B excluded and both selected, clicking A's box excludes
// A and leaves B excluded. A box outside the selection changes its own frame alone.
void StackFramesCard::setIncluded(const StackFrame& frame, bool included) {
    const auto& selection = model_.frameSelection();
    // Copied into a set of its own, so the call below does not depend on the model's selection
    // staying unchanged.
    const std::set<fs::path> target = selection.contains(frame.url) ? selection : std::set<fs::path>{frame.url};
    model_.setIncluded(included, target);
}

void StackFramesCard::showInFolder(const std::set<fs::path>& urls) {
    showInFolders(std::vector<fs::path>(urls.begin(), urls.end()), folders_);
}

// The caller shows the menu and sees to its deletion. The actions hold their own copies of `urls`,
// since they run after this call has returned, and they act on the frames chosen at the time of
// the click even if the selection has changed since.
QMenu* StackFramesCard::contextMenu(const std::set<fs::path>& urls, QWidget* parent) {
    auto* menu = new QMenu(parent);
    const bool running = isRunning();
    if (urls.empty()) {
        const FrameKind kind = model_.selectedKind();
        QAction* add = menu->addAction(QStringLiteral("Add Files…"), this, [this, kind] { addFiles(kind); });
        add->setEnabled(!running);
        return menu;
    }
    menu->addAction(QStringLiteral("Include"), this, [this, urls] { model_.setIncluded(true, urls); })
        ->setEnabled(!running);
    menu->addAction(QStringLiteral("Exclude"), this, [this, urls] { model_.setIncluded(false, urls); })
        ->setEnabled(!running);
    QMenu* move = menu->addMenu(QStringLiteral("Move to"));
    move->setEnabled(!running);
    for (FrameKind kind : FrameKinds::all) {
        // Moving frames to the kind they are listed under would do nothing, so the open kind is
        // left out.
        if (kind == model_.selectedKind()) continue;
        move->addAction(frameKindTitle(kind), this, [this, kind, urls] { model_.setKind(kind, urls); });
    }
    menu->addSeparator();
    // Stays available during a run, unlike the entries around it, because it changes nothing in
    // the model.
    menu->addAction(QStringLiteral("Show in Folder"), this, [this, urls] { showInFolder(urls); });
    menu->addSeparator();
    QAction* remove = menu->addAction(QStringLiteral("Remove"), this, [this, urls] { model_.remove(urls); });
    remove->setShortcut(QKeySequence(Qt::Key_Delete));
    // Limits the shortcut to the widget's own focus. In the list, `FrameListView::keyPressEvent`
    // handles the key itself.
    remove->setShortcutContext(Qt::WidgetShortcut);
    remove->setEnabled(!running);
    return menu;
}

// Chooses the second line of a frame's row, or none when there is nothing to say. A missing file
// outranks everything else; next comes the reason for an automatic exclusion or a skipped
// alignment, which stands alone. Otherwise the parts that apply are joined in a fixed order, from
// which `shownDetail` drops the leading ones first when space is short.
std::optional<FrameDetail> StackFramesCard::detail(const StackFrame& frame, const FrameSort& sort,
                                                   const std::optional<fs::path>& reference) {
    if (frame.missing) return FrameDetail{"Missing", FrameDetailStyle::missing};
    if (frame.note && (frame.autoExcluded || frame.alignmentSkipped))
        return FrameDetail{*frame.note, FrameDetailStyle::warning};
    std::vector<std::string> parts;
    // A note takes the place of the exposure and gain caption, so the two do not appear together.
    if (frame.note) {
        parts.push_back(*frame.note);
    } else if (frame.metadata) {
        if (auto caption = Strings::Stack::frameCaption(frame.metadata->exposureSeconds, frame.metadata->gain,
                                                        frame.metadata->gainIsISO))
            parts.push_back(*caption);
    }
    // The light figure is shown in capture order or when sorting by light; under another measure
    // it would not explain the order.
    const bool showsLight = sort.isCapture() || sort.metricValue == QualityGate::Metric::light;
    if (showsLight && frame.quality && frame.quality->light) {
        char text[64];
        // A share of 0.824 becomes "Light 82 % of the clearest", rounded to whole percent.
        // `shownDetail` looks for this wording, so the two change together.
        std::snprintf(text, sizeof text, "Light %.0f %% of the clearest", *frame.quality->light * 100);
        parts.emplace_back(text);
    }
    if (reference && frame.url == *reference) parts.emplace_back("Reference");
    if (frame.warning) parts.push_back(*frame.warning);
    if (parts.empty()) return std::nullopt;
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The same separator at which `shownDetail` splits the text into parts again.
        if (i > 0) text += " · ";
        text += parts[i];
    }
    // The warning decides the style of the whole line; a note without a warning stays plain.
    return FrameDetail{std::move(text), frame.warning ? FrameDetailStyle::warning : FrameDetailStyle::plain};
}

}  // namespace velnor::app
