/*
 * Turns a night report into one column of widgets: the header labels, the summary tiles and, when
 * there is a timeline, a card holding the chart. The constructor builds everything once, in
 * display order, and a part the report has nothing for is not made, so its pointer stays null. The
 * header labels wrap, which makes the sheet's height depend on its width; minimumSizeHint()
 * therefore measures that height at a chosen width.
 */
#include "app/review/StackReviewSheet.hpp"

#include <algorithm>

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "app/kit/Panel.hpp"
#include "app/review/ReviewTiles.hpp"
#include "app/review/StackTimeline.hpp"
#include "app/ground/Strings.hpp"

namespace velnor::app {

namespace {

QFont applicationFont(qreal points, QFont::Weight weight) { return Panel::font(points, weight); }

QLabel* headerLabel(const std::string& text, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(QString::fromStdString(text), parent);
    label->setFont(font);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

const QFont& StackReviewSheet::Layout::heroFont() {
    // Built on the first call and then kept, so callers share one font object and the reference
    // stays valid.
    static const QFont font = applicationFont(28, QFont::DemiBold);
    return font;
}

const QFont& StackReviewSheet::Layout::verdictFont() {
    static const QFont font = applicationFont(15, QFont::Normal);
    return font;
}

StackReviewSheet::StackReviewSheet(const StackReport& report, QWidget* parent) : QWidget(parent) {
    setObjectName("stackReviewSheet");
    setMinimumWidth(narrowestWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(inset, inset, inset, inset);
    column->setSpacing(0);

    auto* header = new QVBoxLayout();
    header->setSpacing(6);
    hero_ = headerLabel(Strings::Review::hero(report.integration, report.stackedCount, report.totalCount),
                        Layout::heroFont(), this);
    hero_->setObjectName("reviewHero");
    header->addWidget(hero_);
    if (report.site) {
        site_ = headerLabel(Strings::Review::coordinate(report.site->latitude, "N", "S") + ", " +
                                Strings::Review::coordinate(report.site->longitude, "E", "W"),
                            Layout::verdictFont(), this);
        site_->setObjectName("reviewSite");
        Panel::setTone(site_, Panel::Tone::secondary);
        header->addWidget(site_);
    }
    // An empty verdict adds no label, so the header keeps neither a blank line nor its 6-pixel
    // gap.
    if (const std::string verdict = Strings::Review::verdict(report.summary, report.timeZone); !verdict.empty()) {
        verdict_ = headerLabel(verdict, Layout::verdictFont(), this);
        verdict_->setObjectName("reviewVerdict");
        header->addWidget(verdict_);
    }
    if (report.noCaptureTimes) {
        // Without capture times there is no timeline to show: the sheet says why,
        // and what it shows all the same.
        std::string note = "The frames carry no capture time that can be read, so the night has no timeline.";
        if (!report.fieldTrack.empty()) note += " The tracking chart follows the frames in their order.";
        timeNote_ = headerLabel(note, Layout::verdictFont(), this);
        timeNote_->setObjectName("reviewTimeNote");
        Panel::setTone(timeNote_, Panel::Tone::secondary);
        header->addWidget(timeNote_);
    }
    column->addLayout(header);
    column->addSpacing(20);

    tiles_ = new ReviewTiles(report, this);
    column->addWidget(tiles_);
    if (report.hasTimeline) {
        column->addSpacing(16);
        // StackTimeline takes the report by value, so the card works on its own copy and does not
        // need the caller's report to outlive this constructor.
        frames_ = new ReviewCard(QStringLiteral("Frames"), QStringLiteral("chart.dots.scatter"),
                                 new StackTimeline(report), this);
        frames_->setObjectName("reviewFramesCard");
        column->addWidget(frames_);
    }
    // Takes up the spare height, so the tiles and the card stay at the top when the sheet is
    // taller than its content.
    column->addStretch(1);
    // Never narrower than the tiles' headline figures need: on a small screen
    // the sheet scrolls sideways instead of clipping them.
    setMinimumWidth(std::max(narrowestWidth, column->minimumSize().width()));
}

QSize StackReviewSheet::sizeHint() const {
    return {idealWidth, QWidget::sizeHint().height()};
}

QSize StackReviewSheet::minimumSizeHint() const {
    // The layout's own least height is the one of its narrowest width, where
    // lines wrap most; taken at every width it would leave room unused.
    QSize least = QWidget::minimumSizeHint();
    // With a least width of 680 the height is measured at 780; if the tiles force a least width of
    // 900, it is measured at 900, since the sheet cannot be narrower than that.
    if (hasHeightForWidth()) least.setHeight(heightForWidth(std::max(idealWidth, least.width())));
    return least;
}

}  // namespace velnor::app
