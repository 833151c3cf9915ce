#pragma once
#include <QLayout>
#include <QList>
#include <QPointF>
#include <QSizeF>
#include <vector>

namespace velnor::app {

/// Sets its items side by side at their ideal sizes, tops aligned, and wraps
/// onto a further line when the next item would pass the width.
class FlowLayout : public QLayout {
    Q_OBJECT
public:
    /// The origin of every item, in item order, from the arrangement's
    /// top-left corner, and the size of the whole arrangement.
    struct Arrangement {
        std::vector<QPointF> origins;
        QSizeF size;
    };

    FlowLayout(qreal spacing, qreal lineSpacing, QWidget* parent = nullptr);
    ~FlowLayout() override;

    qreal itemSpacing() const { return spacing_; }
    qreal lineSpacing() const { return lineSpacing_; }

    /// The arrangement of items of `sizes` within `maxWidth`: a new line starts
    /// when an item that is not first on its line would end past `maxWidth`.
    Arrangement place(const std::vector<QSizeF>& sizes, qreal maxWidth) const;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    /// The arrangement on one line.
    QSize sizeHint() const override;
    /// The widest item, every item on a line of its own.
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    std::vector<QSizeF> itemSizes() const;
    QSize outer(QSizeF size) const;

    qreal spacing_;
    qreal lineSpacing_;
    QList<QLayoutItem*> items_;
};

}  // namespace velnor::app
