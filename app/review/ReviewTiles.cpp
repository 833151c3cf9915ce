#include "app/review/ReviewTiles.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "app/kit/Panel.hpp"
#include "app/review/ReviewCharts.hpp"
#include "app/ground/Strings.hpp"
#include "app/kit/SymbolIcon.hpp"

namespace velnor::app {

namespace {

QFont systemFont(qreal points, QFont::Weight weight) { return Panel::font(points, weight); }

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

void setSecondary(QWidget* widget) { Panel::setTone(widget, Panel::Tone::secondary); }

constexpr int pictureHeight = 52;

/// A one-line text that ends in an ellipsis when its width runs short; its
/// natural width is the whole text, its least width nothing.
class OneLineLabel : public QLabel {
public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect box = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, box.width());
        style()->drawItemText(&painter, box, Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(), shown,
                              foregroundRole());
    }
};

/// Whether a light's sky has a value: measured by the star survey or the run
/// (a light left out for its stars or a bright sky was measured too), or
/// called dim, which only a measured sky can be.
bool skyKnown(const StackReport::Frame& frame) {
    return frame.skyMeasured || frame.light || frame.mark().flag() == QualityFlag::dim;
}

/// The lights whose sky truly has no value (never measured, or unreadable),
/// counted by what became of them in the order they first occur.
std::vector<std::pair<std::string, std::int64_t>> unmeasuredSky(const StackReport& report) {
    std::vector<std::pair<std::string, std::int64_t>> fates;
    const auto count = [&fates](std::string fate, std::int64_t n) {
        if (n < 1) return;
        if (!fate.empty()) fate[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(fate[0])));
        const auto found = std::find_if(fates.begin(), fates.end(), [&](const auto& f) { return f.first == fate; });
        if (found == fates.end()) fates.emplace_back(std::move(fate), n);
        else found->second += n;
    };
    for (const StackReport::Frame& frame : report.frames) {
        if (skyKnown(frame) || frame.status.is(StackReport::Status::Kind::testShot)) continue;
        count(Strings::Review::fate(frame), 1);
    }
    count("unreadable", report.summary.unreadableCount);
    count("other size", report.summary.otherSizeCount);
    return fates;
}

/// The lights whose sky was measured, and how many of them were dim.
struct SkyCounts {
    std::int64_t measured = 0;
    std::int64_t dim = 0;
};

SkyCounts skyCounts(const StackReport& report) {
    SkyCounts counts;
    for (const StackReport::Frame& frame : report.frames) {
        if (!skyKnown(frame) || frame.status.is(StackReport::Status::Kind::testShot)) continue;
        ++counts.measured;
        if (frame.mark().flag() == QualityFlag::dim) ++counts.dim;
    }
    return counts;
}

/// "4 not measured: soft stars (1), unreadable (3)": the count first, so that
/// it stays in view when the line is cut short; nothing without such lights.
std::optional<std::string> unmeasuredText(const std::vector<std::pair<std::string, std::int64_t>>& fates) {
    if (fates.empty()) return std::nullopt;
    std::int64_t total = 0;
    std::string named;
    for (const auto& [fate, count] : fates) {
        total += count;
        named += (named.empty() ? "" : ", ") + fate + " (" + std::to_string(count) + ")";
    }
    return std::to_string(total) + " not measured: " + named;
}

}  // namespace

namespace TileLayout {
const QFont& titleFont() {
    static const QFont font = systemFont(11, QFont::DemiBold);
    return font;
}
const QFont& heroFont() {
    static const QFont font = systemFont(24, QFont::DemiBold);
    return font;
}
const QFont& rowFont() {
    static const QFont font = systemFont(13, QFont::Normal);
    return font;
}
const QFont& footerFont() {
    static const QFont font = systemFont(13, QFont::Normal);
    return font;
}
QColor lineColor(const QPalette& palette) { return Panel::systemColor(Panel::SystemColor::teal, palette); }
}  // namespace TileLayout

ReviewCard::ReviewCard(const QString& title, const QString& symbol, QWidget* content, QWidget* parent)
    : QFrame(parent), content_(content) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    column->setAlignment(Qt::AlignTop);

    auto* header = new QHBoxLayout;
    header->setSpacing(5);
    QFont font = TileLayout::titleFont();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    const int iconSize = QFontMetrics(font).height();
    auto* icon = new QLabel(this);
    Panel::followPalette(icon, [icon, symbol, iconSize] {
        icon->setPixmap(symbolPixmap(symbol, iconSize, Panel::secondary(icon->palette()), icon->devicePixelRatioF()));
    });
    title_ = new QLabel(title.toUpper(), this);
    title_->setFont(font);
    setSecondary(title_);
    header->addWidget(icon, 0, Qt::AlignVCenter);
    header->addWidget(title_, 0, Qt::AlignVCenter);
    header->addStretch(1);
    column->addLayout(header);
    if (content_) column->addWidget(content_);
}

QString ReviewCard::shownTitle() const { return title_->text(); }

void ReviewCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, 12, 12);
    QColor fill = Panel::primary(palette());
    fill.setAlphaF(0.06 * 0.6);  // the faintest fill, at 0.6 opacity
    painter.fillPath(shape, fill);
    QColor border = Panel::systemColor(Panel::SystemColor::separator, palette());
    border.setAlphaF(border.alphaF() * 0.5);
    painter.setPen(QPen(border, 1));
    painter.drawPath(shape);
}

ReviewTile::ReviewTile(const QString& title, const QString& symbol, const QString& hero,
                       const std::optional<QString>& footer, QWidget* picture, QWidget* parent)
    : ReviewCard(title, symbol, new QWidget, parent), picture_(picture) {
    auto* column = new QVBoxLayout(content());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    hero_ = new QLabel(hero);
    hero_->setFont(TileLayout::heroFont());
    hero_->setTextFormat(Qt::PlainText);
    // The headline figure always shows whole: it sets the tile's least width.
    hero_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    column->addWidget(hero_);
    auto* frame = new QWidget;
    // 52 points for a chart; a count list taller than that keeps its rows whole.
    const bool rows = qobject_cast<StackedRows*>(picture_) != nullptr;
    frame->setFixedHeight(rows ? std::max(pictureHeight, picture_->sizeHint().height()) : pictureHeight);
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    if (picture_) frameLayout->addWidget(picture_);
    column->addWidget(frame);
    footer_ = new OneLineLabel(footer.value_or(QStringLiteral(" ")));
    footer_->setFont(TileLayout::footerFont());
    footer_->setWordWrap(false);
    footer_->setTextFormat(Qt::PlainText);
    footer_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // A footer cut short at the tile's edge is read whole on hover.
    if (footer) footer_->setToolTip(*footer);
    setSecondary(footer_);
    column->addWidget(footer_);
}

QString ReviewTile::hero() const { return hero_->text(); }
QString ReviewTile::footer() const { return footer_->text(); }

std::string StackedRows::unreadableDetail(const StackReport& report) {
    std::string detail;
    for (const auto& [path, reason] : report.unreadableLights) {
        if (!detail.empty()) detail += '\n';
        detail += std::filesystem::path(path).filename().string() + ": " + reason;
    }
    return detail;
}

std::string StackedRows::otherSizeDetail(const StackReport& report) {
    std::string detail;
    for (const auto& [path, reason] : report.otherSizeLights) {
        if (!detail.empty()) detail += '\n';
        detail += std::filesystem::path(path).filename().string() + ": " + reason;
    }
    return detail;
}

std::vector<StackedRows::Row> StackedRows::rowsOf(const StackReport& report) {
    const std::int64_t byEye = report.summary.uncheckedByEyeCount;
    const std::int64_t unreadable = report.summary.unreadableCount;
    const std::int64_t otherSize = report.summary.otherSizeCount;
    std::vector<Row> rows{{"stacked", report.stackedCount, {}},
                          {"left out", report.summary.leftOutCount() - byEye - unreadable - otherSize, {}}};
    if (unreadable >= 1) rows.push_back({"unreadable", unreadable, unreadableDetail(report)});
    if (otherSize >= 1) rows.push_back({"other size", otherSize, otherSizeDetail(report)});
    if (byEye >= 1) rows.push_back({"left out by you", byEye, {}});
    return rows;
}

StackedRows::StackedRows(const StackReport& report, QWidget* parent) : QWidget(parent), rows_(rowsOf(report)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    // The counts right-aligned at the trailing edge; the system font's digits
    // are tabular, so counts of equal length line up.
    for (const Row& row : rows_) {
        auto* line = new QHBoxLayout;
        auto* label = new QLabel(fromUtf8(row.label));
        label->setFont(TileLayout::rowFont());
        label->setObjectName(fromUtf8(row.label));
        char count[32];
        std::snprintf(count, sizeof count, "%lld", static_cast<long long>(row.count));
        auto* value = new QLabel(QString::fromLatin1(count));
        value->setFont(TileLayout::rowFont());
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        if (!row.detail.empty()) {
            label->setToolTip(fromUtf8(row.detail));
            value->setToolTip(fromUtf8(row.detail));
        }
        line->addWidget(label);
        line->addStretch(1);
        line->addWidget(value);
        column->addLayout(line);
    }
}

ReviewTiles::ReviewTiles(const StackReport& report, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    if (!report.fieldTrack.empty()) {
        char hero[48];
        std::snprintf(hero, sizeof hero, "\u00B1%.0f px", report.fieldTop);
        const auto footer = Strings::Review::trackingFooter(report.summary.mount);
        tiles_.push_back(new ReviewTile(QStringLiteral("Tracking"), QStringLiteral("gearshape"), QString::fromUtf8(hero),
                                        footer ? std::optional<QString>(fromUtf8(*footer)) : std::nullopt,
                                        new WobbleChart(report)));
    }
    if (report.light) {
        // The lights whose sky was measured count, and of them the dim ones
        // are not clear; a light whose sky has no value is named apart in the
        // footer and counted neither way.
        const SkyCounts sky = skyCounts(report);
        std::optional<std::string> footer = Strings::Review::skyFooter(report.summary.cloudSpans, report.timeZone);
        if (const auto named = unmeasuredText(unmeasuredSky(report)))
            footer = footer ? *footer + " \u00B7 " + *named : *named;
        tiles_.push_back(new ReviewTile(
            QStringLiteral("Sky"), QStringLiteral("star"), fromUtf8(Strings::Review::skyHero(sky.dim, sky.measured)),
            footer ? std::optional<QString>(fromUtf8(*footer)) : std::nullopt,
            new LightChart(*report.light, report.skySpan)));
    }
    tiles_.push_back(new ReviewTile(QStringLiteral("Stacked"), QStringLiteral("photo.stack"),
                                    fromUtf8(Strings::Review::stackedHero(report.stackedCount, report.totalCount)),
                                    std::nullopt, new StackedRows(report)));
    for (ReviewTile* tile : tiles_) row->addWidget(tile, 1, Qt::AlignTop);
}

}  // namespace velnor::app
