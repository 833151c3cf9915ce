#pragma once
#include <QLayout>
#include <QList>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <optional>
#include <span>
#include <utility>

namespace velnor::app {

/// A layout of two children, the first on top of the second with no space
/// between them. The second gets its ideal height while the first keeps at
/// least its minimum height; the first takes all the rest. Both get the full width.
class TopFirstColumn : public QLayout {
    Q_OBJECT
public:
    /// What a child answers to offers: its width, and the heights it takes when
    /// offered no room (minimum), unlimited room (ideal) and at most (maximum).
    struct Child {
        int width = 0;
        int minimumHeight = 0;
        int idealHeight = 0;
        int maximumHeight = QWIDGETSIZE_MAX;

        /// The height the child takes when offered `height`.
        int heightFor(int height) const;
        bool operator==(const Child&) const = default;
    };

    /// The height given to the second child in a column `height` tall: its ideal
    /// height, at most what is left above the first child's minimum, never below 0.
    static int secondHeight(int height, const Child& first, const Child& second);
    /// The size the column answers for an offered height; with none, the widest
    /// child's width by the sum of every child's ideal height.
    static QSize sizeThatFits(std::optional<int> height, std::span<const Child> children);
    /// Where the two children go inside `bounds`: the first at the top, the second below it.
    static std::pair<QRect, QRect> place(const QRect& bounds, const Child& first, const Child& second);

    explicit TopFirstColumn(QWidget* parent = nullptr);
    ~TopFirstColumn() override;

    void addItem(QLayoutItem* item) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;
    Qt::Orientations expandingDirections() const override;

private:
    Child measure(const QLayoutItem* item, int width) const;

    QList<QLayoutItem*> items_;
};

}  // namespace velnor::app
