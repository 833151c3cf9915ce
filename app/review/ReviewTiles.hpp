#pragma once
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QPalette>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/report/StackReport.hpp"

class QLabel;

namespace velnor::app {

/// Fonts and the line colour shared by the review tiles and their charts.
namespace TileLayout {
/// Card titles: the system font at 11 points, semibold.
const QFont& titleFont();
/// The headline figure: the system font at 24 points, semibold.
const QFont& heroFont();
/// The rows of the count list: the system font at 13 points.
const QFont& rowFont();
/// The footer line: the system font at 13 points.
const QFont& footerFont();
/// The line and fill colour of both charts: the system teal of the palette.
QColor lineColor(const QPalette& palette);
}  // namespace TileLayout

/// A titled card: a symbol and the upper-cased title over the content, on a
/// rounded, lightly filled and outlined background. Stretches to the width it
/// is offered.
class ReviewCard : public QFrame {
    Q_OBJECT
public:
    ReviewCard(const QString& title, const QString& symbol, QWidget* content, QWidget* parent = nullptr);

    /// The title as shown (upper case).
    QString shownTitle() const;
    QWidget* content() const { return content_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* title_ = nullptr;
    QWidget* content_ = nullptr;
};

/// One summary tile: the headline figure, a picture 52 points high and a
/// one-line footer (a single space when there is none) inside a `ReviewCard`.
class ReviewTile : public ReviewCard {
    Q_OBJECT
public:
    ReviewTile(const QString& title, const QString& symbol, const QString& hero,
               const std::optional<QString>& footer, QWidget* picture, QWidget* parent = nullptr);

    QString hero() const;
    QString footer() const;
    QWidget* picture() const { return picture_; }

private:
    QLabel* hero_ = nullptr;
    QLabel* footer_ = nullptr;
    QWidget* picture_ = nullptr;
};

/// The count list of the "Stacked" tile: label at the leading edge, count at the trailing edge.
class StackedRows : public QWidget {
    Q_OBJECT
public:
    struct Row {
        Row(std::string label, std::int64_t count, std::string detail = {})
            : label(std::move(label)), count(count), detail(std::move(detail)) {}

        std::string label;
        std::int64_t count = 0;
        /// Shown on hover over the row: one line per frame, its file name and
        /// why it was left out; empty for none.
        std::string detail;
        bool operator==(const Row&) const = default;
    };

    explicit StackedRows(const StackReport& report, QWidget* parent = nullptr);

    /// "stacked", "left out" (without the frames left out by eye, the
    /// unreadable ones and those of another size) and, each when there is
    /// one, "unreadable" and "other size" (with every file's reason as its
    /// detail) and "left out by you".
    static std::vector<Row> rowsOf(const StackReport& report);
    /// One line per unreadable light, by path: its file name, a colon and why
    /// it could not be read.
    static std::string unreadableDetail(const StackReport& report);
    /// One line per light of another size, by path: its file name, a colon and its size against the night's.
    static std::string otherSizeDetail(const StackReport& report);
    const std::vector<Row>& rows() const { return rows_; }

private:
    std::vector<Row> rows_;
};

/// The row of summary tiles under the review header: "Tracking" with a field
/// track, "Sky" with a light series, and always "Stacked", sharing the width.
/// The sky tile's share of clear frames counts every light of the night: a
/// light whose sky was never measured (left out before, or unreadable) is not
/// clear, and its footer names them ("1 not measured: soft stars (1)").
class ReviewTiles : public QWidget {
    Q_OBJECT
public:
    explicit ReviewTiles(const StackReport& report, QWidget* parent = nullptr);

    /// The shown tiles, left to right.
    const std::vector<ReviewTile*>& tiles() const { return tiles_; }

private:
    std::vector<ReviewTile*> tiles_;
};

}  // namespace velnor::app
