/*
 * Builds the stacking inspector as a column: the frames card above a scroll area of setting cards,
 * then a divider and a row with the status, a spinner and the start button. The widgets are made
 * once in the constructor. After that, signals of the stacking model lead to refresh methods that
 * read the model again, and a click on the button runs the model. The view itself remembers little
 * beyond the last blocker state and glow target, which decide whether a bounce or a fade is due.
 * The scroll area reports its content's measured height as its own, so it grows no taller than its
 * cards.
 */
#include "app/workspace/StackInspectorView.hpp"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

#include "app/kit/ActivitySpinner.hpp"
#include "app/kit/Panel.hpp"
#include "app/kit/WheelGuard.hpp"
#include "app/kit/AreaDivider.hpp"
#include "app/ground/FolderOpener.hpp"
#include "app/kit/LineLimitedLabel.hpp"
#include "app/kit/SymbolIcon.hpp"
#include "app/stacking/StackModel.hpp"
#include "app/kit/LegibleText.hpp"
#include "app/workspace/StackFramesCard.hpp"
#include "app/workspace/StackSettingCards.hpp"
#include "app/workspace/TopFirstColumn.hpp"

namespace velnor::app {

namespace {

constexpr int iconSide = 16;
constexpr int bounceMilliseconds = 350;

QColor accent(const QPalette& palette) { return Panel::systemColor(Panel::SystemColor::blue, palette); }

}  // namespace

// ---- Settings area ----

SettingsScrollArea::SettingsScrollArea(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    // The content takes the viewport's width, which is the width `measure` asks the layout's
    // height for.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
}

// Caches the height the cards need at the current width and makes it both the hint and the upper
// limit. Before the viewport has a width, the hint's width stands in. The early return matters:
// `updateGeometry` can lead to a resize, which calls this again, and an unchanged height ends that
// round.
void SettingsScrollArea::measure() {
    QWidget* content = widget();
    if (content == nullptr || content->layout() == nullptr) return;
    QLayout* layout = content->layout();
    const int width = viewport()->width() > 0 ? viewport()->width() : sizeHint().width();
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
    if (height == settingsHeight_) return;
    settingsHeight_ = height;
    setMaximumHeight(settingsHeight_);
    updateGeometry();
}

QSize SettingsScrollArea::sizeHint() const {
    const QWidget* content = widget();
    const int width = content != nullptr ? content->sizeHint().width() : 0;
    return {width, settingsHeight_};
}

// Lets the surrounding layout shrink the area below its content's height, where it scrolls.
QSize SettingsScrollArea::minimumSizeHint() const { return {0, 0}; }

// Content changes arrive as layout requests, without a resize of the area. The base call must
// stay, as QScrollArea follows its widget through this same filter.
bool SettingsScrollArea::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget() && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show))
        measure();
    return QScrollArea::eventFilter(watched, event);
}

// A new width can wrap the cards' text differently and so change the height they need.
void SettingsScrollArea::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    measure();
}

// ---- The column ----

StackInspectorView::StackInspectorView(StackModel& model, SensorChoice& sensor, QWidget* parent)
    : StackInspectorView(model, sensor, FolderOpener::desktop(), parent) {}

// `blockerFree_` starts from the model's present state, so a model that is already free of
// blockers plays no bounce on opening.
StackInspectorView::StackInspectorView(StackModel& model, SensorChoice& sensor, FolderOpener& folders,
                                       QWidget* parent)
    : QWidget(parent), model_(model), blockerFree_(!model.blocker().has_value()) {
    setMinimumWidth(minimumColumnWidth);
    setMaximumWidth(maximumColumnWidth);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    // The column's background is the window colour of the palette it inherits, so it follows the appearance.
    setBackgroundRole(QPalette::Window);
    setAutoFillBackground(true);
    WheelGuard::install(this);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* shared = new QWidget(this);
    auto* column = new TopFirstColumn(shared);
    auto* framesHolder = new QWidget(shared);
    auto* framesLayout = new QVBoxLayout(framesHolder);
    framesLayout->setContentsMargins(20, 18, 20, 12);
    frames_ = new StackFramesCard(model_, folders, framesHolder);
    framesLayout->addWidget(frames_);
    column->addWidget(framesHolder);

    scroll_ = new SettingsScrollArea(shared);
    // Made without a parent; `setWidget` below hands it to the scroll area, which then owns it and
    // its cards.
    auto* settings = new QWidget;
    settings->setAutoFillBackground(false);
    settingsColumn_ = new QVBoxLayout(settings);
    settingsColumn_->setContentsMargins(20, 0, 20, 24);
    settingsColumn_->setSpacing(12);
    crop_ = new StackCropCard(model_, settings);
    autoCrop_ = new StackAutoCropCard(model_, settings);
    flat_ = new StackFlatFromLightsCard(model_, settings);
    sensor_ = new StackSensorCard(sensor, settings);
    for (QWidget* card : std::initializer_list<QWidget*>{crop_, autoCrop_, flat_, sensor_})
        settingsColumn_->addWidget(card);
    scroll_->setWidget(settings);
    settings->installEventFilter(scroll_);
    column->addWidget(scroll_);
    // The stretch gives spare height to the cards, while the divider and run row keep their own.
    root->addWidget(shared, 1);

    root->addWidget(new AreaDivider(this));

    auto* runRow = new QWidget(this);
    auto* row = new QHBoxLayout(runRow);
    row->setContentsMargins(20, 12, 20, 12);
    row->setSpacing(8);
    status_ = new LineLimitedLabel(2, runRow);
    status_->setFont(Panel::captionFont());
    LegibleText::setTone(status_, Panel::Tone::secondary);
    row->addWidget(status_, 1, Qt::AlignVCenter);
    // Takes the room the status leaves when it is hidden, so the button stays at the right.
    row->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    spinner_ = new ActivitySpinner(runRow);
    row->addWidget(spinner_, 0, Qt::AlignVCenter);
    start_ = new QPushButton(symbolIcon(QStringLiteral("square.stack.3d.down.right")), QStringLiteral("Start Stack"),
                             runRow);
    // Room for the bouncing icon, so the row never moves while it plays.
    start_->setIconSize(QSize(iconSide * 13 / 10 + 1, iconSide * 13 / 10 + 1));
    // The hint must be read while the larger icon size is set. That size is 16 * 13 / 10 + 1 = 21
    // in integers, equal to the bounce's peak of 16 * 1.3 = 20.8 rounded. A higher peak in
    // `playBounce` needs more room here.
    start_->setFixedSize(start_->sizeHint());
    start_->setIconSize(QSize(iconSide, iconSide));
    start_->setDefault(true);
    start_->setToolTip(QStringLiteral("Calibrate, align and stack the lights into a master"));
    glow_ = new QGraphicsDropShadowEffect(start_);
    glow_->setOffset(0, 0);
    glow_->setBlurRadius(glowRadius);
    // Starts fully clear, because `glowOpacity` reads this alpha back as the start of the first
    // fade.
    QColor none = accent(palette());
    none.setAlphaF(0);
    glow_->setColor(none);
    start_->setGraphicsEffect(glow_);
    row->addWidget(start_, 0, Qt::AlignVCenter);
    connect(start_, &QPushButton::clicked, this, [this] {
        // The button's enabled state is only as fresh as the last refresh, so the conditions are
        // read again at the click.
        if (isReady()) model_.run();
    });
    root->addWidget(runRow);

    connect(&model_, &StackModel::framesChanged, this, [this] {
        blockerMayHaveChanged();
        refreshSettings();
        refreshRunRow();
    });
    connect(&model_, &StackModel::outputURLChanged, this, [this] {
        blockerMayHaveChanged();
        refreshRunRow();
    });
    // The blocker is not compared here, so the end of a run by itself plays no bounce.
    connect(&model_, &StackModel::phaseChanged, this, [this] {
        refreshSettings();
        refreshRunRow();
    });
    connect(&model_, &StackModel::headerWaitChanged, this, &StackInspectorView::refreshRunRow);
    // A fresh workspace shows its settings from the top.
    connect(&model_, &StackModel::workspaceReset, this, [this] { scroll_->verticalScrollBar()->setValue(0); });

    // Signals tell only of later changes, so the first state is read here. Measuring comes last
    // because a hidden card takes no height.
    refreshSettings();
    refreshRunRow();
    scroll_->measure();
}

QSize StackInspectorView::sizeHint() const { return {idealColumnWidth, QWidget::sizeHint().height()}; }

// Puts the card below the sensor card, and the settings widget becomes its parent. A card it
// replaces is deleted, so callers must not keep using it; null just removes the current one, and
// passing the same card again does nothing.
void StackInspectorView::setProjectCard(QWidget* card) {
    if (projectCard_ == card) return;
    if (projectCard_) {
        settingsColumn_->removeWidget(projectCard_);
        projectCard_->deleteLater();
    }
    projectCard_ = card;
    if (card != nullptr) {
        settingsColumn_->addWidget(card);
        card->show();
    }
}

// The one test behind the click, the button's enabled state and the glow, so the three agree.
bool StackInspectorView::isReady() const {
    return !model_.blocker() && !model_.phase().isRunning() && !model_.isWaitingForHeaders();
}

qreal StackInspectorView::glowOpacity() const { return glow_->color().alphaF(); }

// Showing or hiding the flat card sends the settings widget a layout request, which makes the
// scroll area measure again.
void StackInspectorView::refreshSettings() {
    flat_->setVisible(model_.offersFlatFromLights());
    sensor_->setEnabled(!model_.phase().isRunning());
}

// A blocker's text goes before the keep line. Having no text does not mean ready: while headers
// are awaited without a blocker, the spinner shows and the button stays disabled.
void StackInspectorView::refreshRunRow() {
    std::optional<std::string> text = model_.blocker();
    if (!text) text = model_.keepLine();
    status_->setText(text ? QString::fromStdString(*text) : QString());
    status_->setToolTip(status_->text());
    status_->setVisible(text.has_value());
    spinner_->setVisible(model_.isWaitingForHeaders());
    const bool ready = isReady();
    start_->setEnabled(ready);
    animateGlow(ready ? readyGlowOpacity : 0.0);
}

// Bounces only on the step from blocked to free; further signals while free change nothing. A run
// or a wait for headers is not considered.
void StackInspectorView::blockerMayHaveChanged() {
    const bool free = !model_.blocker().has_value();
    if (free && !blockerFree_) {
        ++readyBounces_;
        playBounce();
    }
    blockerFree_ = free;
}

// Refreshes call this often with the same target, and the early return keeps them from restarting
// a fade under way. Fades delete themselves when stopped, so `glowFade_` has to turn null with
// them.
void StackInspectorView::animateGlow(qreal target) {
    if (target == glowTarget_) return;
    glowTarget_ = target;
    if (glowFade_) glowFade_->stop();
    auto* fade = new QVariantAnimation(this);
    fade->setDuration(glowMilliseconds);
    fade->setEasingCurve(QEasingCurve::InOutQuad);
    // Starts from the alpha now showing, so a fade interrupted at 0.2 turns round there without a
    // jump.
    fade->setStartValue(glowOpacity());
    fade->setEndValue(target);
    connect(fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        // The accent is read at each step, so a palette change during the fade is followed.
        QColor color = accent(palette());
        color.setAlphaF(std::clamp(value.toReal(), 0.0, 1.0));
        glow_->setColor(color);
    });
    glowFade_ = fade;
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void StackInspectorView::playBounce() {
    if (bounce_) bounce_->stop();
    auto* bounce = new QVariantAnimation(this);
    bounce->setDuration(bounceMilliseconds);
    bounce->setStartValue(1.0);
    // The easing bends the whole run before the key values are looked up, so the peak comes early:
    // OutQuad reaches 0.35 after about 19% of the time, some 68 of the 350 ms.
    bounce->setKeyValueAt(0.35, 1.3);
    bounce->setKeyValueAt(0.7, 0.92);
    bounce->setEndValue(1.0);
    bounce->setEasingCurve(QEasingCurve::OutQuad);
    connect(bounce, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        // Whole pixels: 16 rises to 21 at the peak, dips to 15 at 0.92 and returns to 16.
        const int side = static_cast<int>(std::lround(iconSide * value.toReal()));
        start_->setIconSize(QSize(side, side));
    });
    connect(bounce, &QVariantAnimation::finished, this, [this] { start_->setIconSize(QSize(iconSide, iconSide)); });
    bounce_ = bounce;
    bounce->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace velnor::app
