/*
 * Draws the version list and sizes it to show all its rows, leaving scrolling to what surrounds
 * it. The delegate works out each row from fixed font measures: an icon, a title beside it and a
 * caption below, with blank spacing under the row. The view uses the same measures for its height
 * and for hit tests, so the two must change together. When the model is a VersionListModel, the
 * view hands it the fonts and takes back the widest text for its size hint.
 */
#include "app/workspace/VersionListView.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>

#include "app/kit/LegibleText.hpp"
#include "app/kit/Panel.hpp"
#include "app/kit/SymbolIcon.hpp"
#include "app/workspace/MiddleElidedLabel.hpp"
#include "app/workspace/VersionListModel.hpp"

namespace velnor::app {

namespace {

/// The icon's side: the symbol at 9 points, as high as that font's line less 2 pixels.
int iconSide() { return QFontMetrics(Panel::font(9)).height() - 2; }

/// The title's line: the height a one-line label of the row font asks for.
int titleHeight() {
    return QFontMetrics(Panel::rowFont())
        .boundingRect(QRect(0, 0, 2000, 2000), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Version 0"))
        .height();
}

/// The least room for the texts: a caption shortened to almost nothing.
int leastTextWidth() { return QFontMetrics(Panel::captionFont()).horizontalAdvance(QStringLiteral("M…M")); }

}  // namespace

// ---- VersionRowDelegate ----

int VersionRowDelegate::rowHeight() {
    // The 1 is the gap that captionRect leaves under the title; if the two differ, the caption no
    // longer fits the row. A taller icon sets the height instead.
    return std::max(titleHeight() + 1 + MiddleElidedLabel::lineHeight(Panel::captionFont()), iconSide());
}

QFont VersionRowDelegate::titleFont(bool loaded) {
    QFont font = Panel::rowFont();
    font.setWeight(loaded ? QFont::DemiBold : QFont::Normal);
    return font;
}

QRect VersionRowDelegate::iconRect(const QRect& rowRect) {
    const int side = iconSide();
    // The icon sits on the title's line.
    const int lift = std::max(0, (titleHeight() - side) / 2);
    // With a title line of 17 and a side of 11, the icon starts 3 pixels down. An icon taller than
    // the line starts at the row's top.
    return {rowRect.left(), rowRect.top() + lift, side, side};
}

QRect VersionRowDelegate::titleRect(const QRect& rowRect) {
    const int left = rowRect.left() + iconSide() + iconSpacing;
    // QRect::right() is left + width - 1, hence the + 1: a row 200 wide from 0 with texts starting
    // at 20 gives 199 + 1 - 20 = 180. A row too narrow for the icon gives 0, never a negative
    // width.
    return {left, rowRect.top(), std::max(0, rowRect.right() + 1 - left), titleHeight()};
}

QRect VersionRowDelegate::captionRect(const QRect& rowRect) {
    const QRect title = titleRect(rowRect);
    // bottom() is the title's last pixel line, so + 2 leaves one line free: a title from 0 with
    // height 16 ends at 15, and the caption starts at 17.
    return {title.left(), title.bottom() + 2, title.width(), MiddleElidedLabel::lineHeight(Panel::captionFont())};
}

QString VersionRowDelegate::shownCaption(const QString& caption, int width) {
    const QFontMetrics metrics(Panel::captionFont());
    // Cut at its end, so that "138 of 146 lights" never reads as "13…46 lights".
    return metrics.horizontalAdvance(caption) <= width ? caption : metrics.elidedText(caption, Qt::ElideRight, width);
}

QColor VersionRowDelegate::titleColor(const QPalette& palette) { return palette.color(QPalette::WindowText); }

QColor VersionRowDelegate::captionColor(const QPalette& palette) {
    const QPalette::ColorGroup group = palette.currentColorGroup();
    return LegibleText::legible(Panel::toneColor(Panel::Tone::secondary, palette, group), palette, group);
}

QColor VersionRowDelegate::iconColor(bool loaded, const QPalette& palette) {
    return loaded ? Panel::primary(palette) : Panel::tertiary(palette);
}

// The key holds all that changes the picture, including the pixel ratio, so a move to another
// screen draws a new one. At eight icons the next new key empties the cache first. The result
// refers into the cache, so use it before calling this again.
const QPixmap& VersionRowDelegate::icon(const QString& symbol, int side, const QColor& color,
                                       qreal devicePixelRatio) const {
    const QString key = QStringLiteral("%1 %2 %3 %4").arg(symbol).arg(side).arg(color.rgba()).arg(devicePixelRatio);
    auto found = icons_.find(key);
    if (found == icons_.end()) {
        // Appearances come and go: only the last few icons are kept.
        if (icons_.size() >= 8) icons_.clear();
        found = icons_.insert(key, symbolPixmap(symbol, side, color, devicePixelRatio));
    }
    return *found;
}

// The rectangle includes the spacing under the row. All parts are placed from its top, so that
// spacing stays blank. save and restore give the painter back with the font and pen it came with.
void VersionRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    painter->save();
    const QPalette& palette = option.palette;
    const bool loaded = index.data(VersionListModel::loadedRole).toBool();
    const QRect icon = iconRect(option.rect);
    painter->drawPixmap(icon.topLeft(), this->icon(index.data(VersionListModel::symbolRole).toString(), icon.width(),
                                                   iconColor(loaded, palette), painter->device()->devicePixelRatioF()));

    painter->setFont(titleFont(loaded));
    painter->setPen(titleColor(palette));
    painter->drawText(titleRect(option.rect), Qt::AlignLeft | Qt::AlignVCenter, index.data(Qt::DisplayRole).toString());

    const QRect caption = captionRect(option.rect);
    painter->setFont(Panel::captionFont());
    painter->setPen(captionColor(palette));
    // The caption is shortened to its rectangle before drawing, since drawText alone would clip it
    // without an ellipsis.
    painter->drawText(caption, Qt::AlignLeft | Qt::AlignVCenter,
                      shownCaption(index.data(VersionListModel::captionRole).toString(), caption.width()));
    painter->restore();
}

// The width leaves out the texts, so no caption is measured here; the view's own sizeHint allows
// for them through widestText.
QSize VersionRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return {iconSide() + iconSpacing, rowHeight() + rowSpacing};
}

// ---- VersionListView ----

VersionListView::VersionListView(QWidget* parent) : QListView(parent) {
    setItemDelegate(new VersionRowDelegate(this));
    // Rows of one height: a new list is laid out without asking each row.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setContextMenuPolicy(Qt::CustomContextMenu);
    // The last row's room below it lies past the list's bottom, so the rows
    // fill the viewport exactly and the list never scrolls by itself.
    setViewportMargins(0, 0, 0, -VersionRowDelegate::rowSpacing);
    // The card shows through.
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    // The viewport is painted with the Base colour, so only that role is made transparent; the
    // text colours the delegate reads stay as they were.
    QPalette clear = palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    setPalette(clear);
}

void VersionListView::setModel(QAbstractItemModel* model) {
    // Has to come before the base call, while model() still names the old model. Otherwise its
    // signals would go on resizing this view.
    if (this->model() != nullptr) disconnect(this->model(), nullptr, this, nullptr);
    QListView::setModel(model);
    if (model == nullptr) return;
    // The height is fixed from the row count, so it must follow each insertion, removal and reset;
    // updateGeometry then tells the parent layout.
    const auto resized = [this] {
        setFixedHeight(listHeight());
        updateGeometry();
    };
    connect(model, &QAbstractItemModel::rowsInserted, this, resized);
    connect(model, &QAbstractItemModel::rowsRemoved, this, resized);
    connect(model, &QAbstractItemModel::modelReset, this, resized);
    if (auto* versions = qobject_cast<VersionListModel*>(model)) {
        // The loaded title's font is the heavier one. Measuring all titles in it means the width
        // need not change when another version is loaded.
        versions->setFonts(VersionRowDelegate::titleFont(true), Panel::captionFont());
        connect(versions, &VersionListModel::widestTextChanged, this, [this] { updateGeometry(); });
    }
    resized();
}

// The spacing lies between rows only, so one is taken off: three rows of 30 with spacing 4 make 3
// * 34 - 4 = 98. No rows give 0, not a negative height.
int VersionListView::listHeight() const {
    const int rows = model() != nullptr ? model()->rowCount() : 0;
    return rows == 0 ? 0 : rows * (VersionRowDelegate::rowHeight() + VersionRowDelegate::rowSpacing) -
                               VersionRowDelegate::rowSpacing;
}

// The base class counts the spacing as part of the row above it. Here a point there hits nothing:
// in a row 30 high, offset 29 is the last that counts.
QModelIndex VersionListView::indexAt(const QPoint& point) const {
    const QModelIndex index = QListView::indexAt(point);
    if (!index.isValid()) return index;
    return point.y() - visualRect(index).top() < VersionRowDelegate::rowHeight() ? index : QModelIndex();
}

// An ignored wheel event goes on to the parent widget; accepting it would stop scrolling while the
// pointer is over the list.
void VersionListView::wheelEvent(QWheelEvent* event) {
    // The column scrolls.
    event->ignore();
}

// Before the first captions arrive the widest text is 0, so the least text width stands in.
// widestTextChanged makes the layout ask again.
QSize VersionListView::sizeHint() const {
    const auto* versions = qobject_cast<const VersionListModel*>(model());
    const int widest = versions != nullptr ? versions->widestText() : 0;
    return {iconSide() + VersionRowDelegate::iconSpacing + std::max(widest, leastTextWidth()), listHeight()};
}

// Leaves the widest text out, so the list can become narrower than its captions, which are then
// elided. The height is the same as in sizeHint, since rows are never cut.
QSize VersionListView::minimumSizeHint() const {
    return {iconSide() + VersionRowDelegate::iconSpacing + leastTextWidth(), listHeight()};
}

}  // namespace velnor::app
