#pragma once
#include <QFont>
#include <QWidget>

#include "core/report/StackReport.hpp"

class QLabel;

namespace velnor::app {

class ReviewCard;
class ReviewTiles;

/// The laid-out review of one night report: the hero line, the site and the
/// verdict, the review tiles and, when the report has a timeline, the "Frames"
/// card. A column with 20-pixel insets, at least 680 and ideally 780 wide, its
/// content at the top. It holds no state beyond the report.
class StackReviewSheet : public QWidget {
    Q_OBJECT
public:
    static constexpr int inset = 20;
    static constexpr int narrowestWidth = 680;
    static constexpr int idealWidth = 780;

    /// The header's fonts.
    struct Layout {
        /// The application font at 28 points, semibold.
        static const QFont& heroFont();
        /// The application font at 15 points.
        static const QFont& verdictFont();
    };

    explicit StackReviewSheet(const StackReport& report, QWidget* parent = nullptr);

    QLabel* heroLabel() const { return hero_; }
    /// Null without a site.
    QLabel* siteLabel() const { return site_; }
    /// Null when the verdict is empty.
    QLabel* verdictLabel() const { return verdict_; }
    /// Says that the frames carry no readable capture time; null when some do.
    QLabel* timeNoteLabel() const { return timeNote_; }
    ReviewTiles* tiles() const { return tiles_; }
    /// Null without a timeline.
    ReviewCard* framesCard() const { return frames_; }

    QSize sizeHint() const override;
    /// At least the narrowest width, and the height of the content at the
    /// ideal width; narrower, wrapped lines ask for more through heightForWidth.
    QSize minimumSizeHint() const override;

private:
    QLabel* hero_ = nullptr;
    QLabel* site_ = nullptr;
    QLabel* verdict_ = nullptr;
    QLabel* timeNote_ = nullptr;
    ReviewTiles* tiles_ = nullptr;
    ReviewCard* frames_ = nullptr;
};

}  // namespace velnor::app
