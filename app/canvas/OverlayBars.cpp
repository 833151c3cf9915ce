/*
 * Draws and drives the small bars that float over a picture. OverlayBarFrame paints the rounded
 * background in one of two looks, and the three bars build their labels and buttons on top of it.
 * State comes in through setters, and user actions go out through std::function callbacks that may
 * be left unset. A click does not hide a bar: the owner decides when it shows. ChainProgressBar
 * also runs a one-second timer, which is kept in step with both its start time and its visibility.
 */
#include "app/canvas/OverlayBars.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/kit/Panel.hpp"
#include "app/ground/Strings.hpp"
#include "app/kit/SymbolIcon.hpp"

namespace velnor::app {

namespace {

constexpr int kRadius = 8;
constexpr int kBannerMaxWidth = 560;
constexpr int kTrackWidth = 180;
// The progress bar counts in integers, so a fraction is scaled to thousandths: 0.25 becomes step
// 250.
constexpr int kProgressSteps = 1000;
constexpr int kIconSize = 14;

const QColor kBadgeText(255, 255, 255);
const QColor kBadgeSecondary(255, 255, 255, 140);

/// A banner's symbol in the secondary tone of its palette, drawn again whenever the appearance changes.
QLabel* iconLabel(const QString& symbol, QWidget* parent) {
    auto* label = new QLabel(parent);
    Panel::followPalette(label, [label, symbol] {
        label->setPixmap(symbolPixmap(symbol, kIconSize, Panel::secondary(label->palette()), label->devicePixelRatioF()));
    });
    label->setFixedSize(kIconSize, kIconSize);
    return label;
}

/// A text of at most two lines, selectable, wrapping inside the bar.
QLabel* twoLineLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    // Plain text keeps a message that contains angle brackets or ampersands from being read as
    // markup.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The limit is measured once from the label's font at this moment, so bannerChrome() must have
    // put the caption font on the parent before the label is created.
    label->setMaximumHeight(2 * label->fontMetrics().lineSpacing());
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    return label;
}

/// Lets a banner's text take the width it needs (up to the banner's limit)
/// before it wraps onto its second line.
void setBannerText(QLabel* label, const QString& text) {
    label->setText(text);
    constexpr int kTextMaxWidth = 340;
    // A text 200 pixels wide gets a minimum of 202 and stays on one line; one of 600 gets 340 and
    // wraps.
    label->setMinimumWidth(std::min(label->fontMetrics().horizontalAdvance(text) + 2, kTextMaxWidth));
}

void bannerChrome(QWidget* bar, QHBoxLayout* row) {
    bar->setFont(Panel::captionFont());
    bar->setMaximumWidth(kBannerMaxWidth);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(10);
}

}  // namespace

OverlayBarFrame::OverlayBarFrame(Style style, QWidget* parent) : QWidget(parent), style_(style) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
}

void OverlayBarFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A one-pixel pen is centred on its path; moving the path in by half a pixel puts the line on
    // whole pixels and inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, kRadius, kRadius);
    if (style_ == Style::badge) {
        painter.fillPath(shape, QColor(0, 0, 0, 166));
        painter.setPen(QPen(QColor(255, 255, 255, 31), 1));
        painter.drawPath(shape);
    } else {
        QColor material = QApplication::palette(this).color(QPalette::Window);
        material.setAlpha(235);
        painter.fillPath(shape, material);
        QColor edge = palette().color(QPalette::WindowText);
        edge.setAlpha(30);
        painter.setPen(QPen(edge, 1));
        painter.drawPath(shape);
    }
}

// ChainProgressBar ---------------------------------------------------------

ChainProgressBar::ChainProgressBar(QWidget* parent) : OverlayBarFrame(Style::badge, parent) {
    setFont(Panel::captionFont());
    QPalette dark = palette();
    dark.setColor(QPalette::WindowText, kBadgeText);
    dark.setColor(QPalette::Text, kBadgeText);
    dark.setColor(QPalette::ButtonText, kBadgeText);
    // Set before the child labels exist, which then inherit the light text; elapsed_ starts from
    // this palette and dims it below.
    setPalette(dark);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 8, 12, 8);
    column->setSpacing(4);

    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    stage_ = new QLabel(this);
    elapsed_ = new QLabel(this);
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPointSizeF(Panel::captionFont().pointSizeF());
    elapsed_->setFont(digits);
    QPalette secondary = elapsed_->palette();
    secondary.setColor(QPalette::WindowText, kBadgeSecondary);
    elapsed_->setPalette(secondary);
    elapsed_->hide();
    top->addWidget(stage_);
    top->addWidget(elapsed_);
    top->addStretch(1);
    column->addLayout(top);

    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(8);
    progress_ = new QProgressBar(this);
    progress_->setFixedWidth(kTrackWidth);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(6);
    // A range of 0 to 0 makes QProgressBar show its busy state until a fraction is known.
    progress_->setRange(0, 0);
    stop_ = new QToolButton(this);
    stop_->setAutoRaise(true);
    // Drawn once, without followPalette(), because the badge colours do not depend on the
    // appearance.
    stop_->setIcon(QIcon(symbolPixmap(QStringLiteral("xmark.circle.fill"), kIconSize, kBadgeSecondary,
                                      devicePixelRatioF())));
    stop_->setToolTip(QStringLiteral("Stop after the current step"));
    stop_->setAccessibleName(QStringLiteral("Stop"));
    bottom->addWidget(progress_);
    bottom->addWidget(stop_);
    column->addLayout(bottom);

    escape_ = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Window scope lets Escape work while the keyboard focus is in another widget of the same
    // window.
    escape_->setContext(Qt::WindowShortcut);
    connect(escape_, &QShortcut::activated, this, &ChainProgressBar::stop);
    connect(stop_, &QToolButton::clicked, this, &ChainProgressBar::stop);

    ticker_.setInterval(1000);
    connect(&ticker_, &QTimer::timeout, this, &ChainProgressBar::tick);
}

// Shared end of the button and the shortcut. It just asks the owner to cancel; the bar stays until
// the owner hides it.
void ChainProgressBar::stop() {
    if (stoppable_ && cancel_) cancel_();
}

void ChainProgressBar::setStage(const QString& stage) { stage_->setText(stage + QStringLiteral("…")); }

QString ChainProgressBar::stageText() const { return stage_->text(); }

void ChainProgressBar::setProgress(std::optional<double> progress) {
    // NaN and infinity count as unknown, since clamping would let NaN through to the rounding.
    if (!progress || !std::isfinite(*progress)) {
        progress_->setRange(0, 0);
        return;
    }
    progress_->setRange(0, kProgressSteps);
    // For example 0.4567 gives step 457, and 1.2 is held at 1000.
    const double clamped = std::clamp(*progress, 0.0, 1.0);
    progress_->setValue(static_cast<int>(std::lround(clamped * kProgressSteps)));
}

void ChainProgressBar::setStartedAt(std::optional<QDateTime> startedAt) {
    startedAt_ = std::move(startedAt);
    elapsed_->setVisible(startedAt_.has_value());
    // Fills or clears the text at once, rather than leaving it as it was until the first timeout a
    // second later.
    tick();
    updateTimer();
}

void ChainProgressBar::setEscapeEnabled(bool enabled) {
    escapeEnabled_ = enabled;
    // Both flags must allow Escape, so the two setters can be called in any order.
    escape_->setEnabled(escapeEnabled_ && stoppable_);
}

void ChainProgressBar::setStoppable(bool stoppable) {
    stoppable_ = stoppable;
    stop_->setVisible(stoppable_);
    escape_->setEnabled(escapeEnabled_ && stoppable_);
}

QString ChainProgressBar::elapsedText() const { return elapsed_->text(); }

// isHidden() tells whether the label itself was hidden; isVisible() would also be false whenever
// the bar or its window is not on screen.
bool ChainProgressBar::elapsedVisible() const { return !elapsed_->isHidden(); }

void ChainProgressBar::tick() {
    if (!startedAt_) {
        elapsed_->clear();
        return;
    }
    // msecsTo() compares instants, so a start time in another time zone works too; 1500 ms is
    // passed on as 1.5 seconds.
    const double seconds =
        static_cast<double>(startedAt_->msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0;
    elapsed_->setText(QString::fromStdString(Strings::Canvas::elapsed(seconds)));
}

void ChainProgressBar::updateTimer() {
    if (startedAt_ && isVisible()) {
        // A running timer is left alone, because start() would restart its interval and delay the
        // next tick.
        if (!ticker_.isActive()) ticker_.start();
    } else {
        ticker_.stop();
    }
}

void ChainProgressBar::showEvent(QShowEvent* event) {
    OverlayBarFrame::showEvent(event);
    // The timer stood still while the bar was hidden, so the text is brought up to date before
    // ticking resumes.
    tick();
    updateTimer();
}

void ChainProgressBar::hideEvent(QHideEvent* event) {
    OverlayBarFrame::hideEvent(event);
    // startedAt_ is kept, so showing the bar again resumes with the true elapsed time.
    ticker_.stop();
}

// FailureBar ---------------------------------------------------------------

FailureBar::FailureBar(QWidget* parent) : OverlayBarFrame(Style::banner, parent) {
    auto* row = new QHBoxLayout(this);
    bannerChrome(this, row);
    row->addWidget(iconLabel(QStringLiteral("exclamationmark.triangle"), this));
    text_ = twoLineLabel(this);
    row->addWidget(text_, 1);
    action_ = new QPushButton(this);
    row->addWidget(action_);
    connect(action_, &QPushButton::clicked, this, [this] {
        // The choice is made at the click from the latest setFailure(), so one button serves both
        // cases.
        const auto& call = toolMissing_ ? locate_ : retry_;
        if (call) call();
    });
    setFailure(QString(), false);
}

void FailureBar::setFailure(const QString& message, bool toolMissing) {
    toolMissing_ = toolMissing;
    // With toolMissing set, the message is ignored in favour of the fixed sentence.
    setBannerText(text_, toolMissing ? QStringLiteral(
                                           "This step needs the RC-Astro command-line tool, and it was not found.")
                                     : message);
    action_->setText(toolMissing ? QStringLiteral("Locate rc-astro…") : QStringLiteral("Try Again"));
}

QString FailureBar::shownText() const { return text_->text(); }

// ExclusionBar -------------------------------------------------------------

ExclusionBar::ExclusionBar(QWidget* parent) : OverlayBarFrame(Style::banner, parent) {
    auto* row = new QHBoxLayout(this);
    bannerChrome(this, row);
    row->addWidget(iconLabel(QStringLiteral("info.circle"), this));
    text_ = twoLineLabel(this);
    text_->setTextInteractionFlags(Qt::NoTextInteraction);
    row->addWidget(text_, 1);
    review_button_ = new QPushButton(QStringLiteral("Review"), this);
    row->addWidget(review_button_);
    dismiss_button_ = new QToolButton(this);
    dismiss_button_->setAutoRaise(true);
    Panel::followPalette(dismiss_button_, [button = dismiss_button_] {
        button->setIcon(QIcon(
            symbolPixmap(QStringLiteral("xmark"), kIconSize, Panel::secondary(button->palette()), button->devicePixelRatioF())));
    });
    dismiss_button_->setToolTip(QStringLiteral("Dismiss"));
    dismiss_button_->setAccessibleName(QStringLiteral("Dismiss"));
    row->addWidget(dismiss_button_);
    connect(review_button_, &QPushButton::clicked, this, [this] {
        if (review_) review_();
    });
    connect(dismiss_button_, &QToolButton::clicked, this, [this] {
        if (dismiss_) dismiss_();
    });
}

void ExclusionBar::setText(const QString& text) { setBannerText(text_, text); }

QString ExclusionBar::shownText() const { return text_->text(); }

}  // namespace velnor::app
