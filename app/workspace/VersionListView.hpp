#pragma once
#include <QHash>
#include <QListView>
#include <QPixmap>
#include <QStyledItemDelegate>

class QFont;

namespace velnor::app {

class VersionListModel;

/// Draws one version row: the check icon of the loaded version (an empty
/// circle otherwise), "Version n" (semibold when loaded) and the caption on
/// one line, cut at its end to the row's width. Only the rows on screen are
/// drawn and only their captions are shortened.
class VersionRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    /// Every row is as high as `rowHeight()` plus the room below it.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    /// Room between two rows, pixels.
    static constexpr int rowSpacing = 4;
    /// Room between the icon and the texts, pixels.
    static constexpr int iconSpacing = 8;
    /// The height of one row's texts: the title's line, 1 pixel, the caption's line.
    static int rowHeight();
    /// The title's font, semibold for the loaded version.
    static QFont titleFont(bool loaded);
    /// Where the icon, the title and the caption of a row drawn in `rowRect` sit.
    static QRect iconRect(const QRect& rowRect);
    static QRect titleRect(const QRect& rowRect);
    static QRect captionRect(const QRect& rowRect);
    /// The caption as drawn `width` pixels wide: whole when it fits, else cut at its end.
    static QString shownCaption(const QString& caption, int width);
    /// The colours of a row's title, caption and icon, legible on the card.
    static QColor titleColor(const QPalette& palette);
    static QColor captionColor(const QPalette& palette);
    static QColor iconColor(bool loaded, const QPalette& palette);

private:
    /// The icon drawn in `color`, made once for each symbol, colour and scale.
    const QPixmap& icon(const QString& symbol, int side, const QColor& color, qreal devicePixelRatio) const;

    mutable QHash<QString, QPixmap> icons_;
};

/// The project's versions, one row each, laid out at the height of all of
/// them so that the column around scrolls them: no row takes a widget, and a
/// paint lays out and draws only the rows in view. A click on a row emits
/// `clicked`; the room between rows belongs to none. Nothing is selected and
/// the list takes no focus.
class VersionListView : public QListView {
    Q_OBJECT
public:
    explicit VersionListView(QWidget* parent = nullptr);

    void setModel(QAbstractItemModel* model) override;
    /// The row under `point`, none in the room between rows.
    QModelIndex indexAt(const QPoint& point) const override;
    /// As high as all rows with the room between them, as wide as the widest
    /// row's texts once measured; at least room for a caption cut short.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    /// The wheel goes on to the column around.
    void wheelEvent(QWheelEvent* event) override;

private:
    int listHeight() const;
};

}  // namespace velnor::app
