/*
 * Shows the state of the picture and of background work in a strip with a divider on top.
 * StatusBar listens to the window, stacking and canvas models; each signal leads to refresh(),
 * which reads everything again, while the zoom menu is built only as it opens. A chosen zoom goes
 * to the canvas command, and the bar never sets the level itself. StackStatusBar has no model and
 * shows the line it is handed. Both shorten their text to the label's width and must do so again
 * on every resize.
 */
#include "app/shell/StatusBar.hpp"

#include <QActionGroup>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <filesystem>

#include "app/kit/Panel.hpp"
#include "app/model/AppModel.hpp"
#include "app/kit/AreaDivider.hpp"
#include "app/ground/Strings.hpp"
#include "app/stacking/StackModel.hpp"

namespace velnor::app {

namespace {

/// The zoom as a whole percentage, halves away from zero.
long long percent(double zoomLevel) { return std::llround(zoomLevel * 100); }

// A level of 0.5 gives "50%" and 2 gives "200%".
QString levelTitle(double level) {
    if (level == 1) return QStringLiteral("100%");
    return QString::number(percent(level)) + QLatin1Char('%');
}

/// Caption text in the secondary tone: the bar takes the tone and its texts inherit it (toning a
/// text again inside the bar would make it fainter still).
void styleCaption(QWidget& bar) {
    bar.setFont(Panel::captionFont());
    Panel::setTone(&bar, Panel::Tone::secondary);
}

/// A bar's divider on top and, below it, the row of its contents with the bar's insets.
QHBoxLayout* barRow(QWidget& bar) {
    auto* column = new QVBoxLayout(&bar);
    // No margins here, so the divider reaches both edges; the insets belong to the inner row
    // alone.
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new AreaDivider(&bar));
    auto* row = new QHBoxLayout();
    row->setContentsMargins(12, 6, 12, 6);
    column->addLayout(row);
    return row;
}

}  // namespace

// Cuts the text in the middle, which keeps its beginning and its end, such as a file name's
// extension. Callers must pass the full text each time, never the label's own: a shortened text
// cannot grow back when the label widens.
void setElidedText(QLabel& label, const QString& text) {
    const int width = label.width();
    // A label without a width yet takes the full text, since nothing readable fits into zero
    // pixels.
    label.setText(width > 0 ? label.fontMetrics().elidedText(text, Qt::ElideMiddle, width) : text);
    // The tooltip carries the full text only when something was cut, and is cleared again once it
    // fits.
    label.setToolTip(label.text() == text ? QString() : text);
}

// ---- StatusBar ----

const std::vector<double>& StatusBar::zoomLevels() {
    // Kept in rising order, which is also the order of the menu entries made from it.
    static const std::vector<double> levels{0.5, 1, 2, 4};
    return levels;
}

// A zoom of 0.334 reads "Fit 33%" at fit and "33%" otherwise.
QString StatusBar::zoomText(double zoomLevel, bool isAtFit) {
    const QString value = QString::number(percent(zoomLevel)) + QLatin1Char('%');
    return isAtFit ? QStringLiteral("Fit ") + value : value;
}

// At fit with a proxy factor of 4 the tip says the preview is at 1/4 scale. Away from fit, or with
// a factor of 1, it explains the zoom control instead.
QString StatusBar::zoomHelp(bool isAtFit, std::int64_t proxyFactor) {
    if (isAtFit && proxyFactor > 1)
        return QStringLiteral("Fit · preview 1/%1 scale, judge at 100%").arg(proxyFactor);
    return QStringLiteral("Zoom. Double-click the image to switch between Fit and 100%.");
}

// Levels at or below the fit level are left out. A fit level of 0.6 offers Fit, 100%, 200% and
// 400%; a fit level of 4 or more offers only Fit.
std::vector<StatusBar::ZoomOption> StatusBar::zoomOptions(double fitLevel) {
    std::vector<ZoomOption> options{{QStringLiteral("Zoom to Fit"), ZoomTarget::fit()}};
    for (double level : zoomLevels())
        if (level > fitLevel) options.push_back({levelTitle(level), ZoomTarget::level(level)});
    return options;
}

// The entry to tick for the current zoom. Fit wins even when its level happens to be exactly 100%.
// Otherwise whole percentages are compared, as the button shows them: 0.9996 rounds to 100 and
// matches the 100% entry, while 0.7 matches none.
std::optional<StatusBar::ZoomTarget> StatusBar::zoomChoice(double zoomLevel, bool isAtFit) {
    if (isAtFit) return ZoomTarget::fit();
    const long long shown = percent(zoomLevel);
    for (double level : zoomLevels())
        if (percent(level) == shown) return ZoomTarget::level(level);
    return std::nullopt;
}

// All widgets are made before the signals are connected, and refresh() comes last because it uses
// every one of them unchecked. That last call is needed since signals report only later changes.
StatusBar::StatusBar(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("statusBar");
    QHBoxLayout* row = barRow(*this);
    row->setSpacing(12);

    // Groups zoom, size and integration so that refresh() can hide them together while there is no
    // picture.
    pictureGroup_ = new QWidget(this);
    auto* group = new QHBoxLayout(pictureGroup_);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(12);

    zoomButton_ = new QToolButton(pictureGroup_);
    zoomButton_->setObjectName("zoomMenu");
    zoomButton_->setAutoRaise(true);
    // One press opens the menu, as the button has no action of its own.
    zoomButton_->setPopupMode(QToolButton::InstantPopup);
    zoomButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    zoomButton_->setAccessibleName(QStringLiteral("Zoom"));
    // Fixed-width digits at the caption's size keep the number from jittering while the zoom
    // changes.
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPointSizeF(Panel::captionFont().pointSizeF());
    zoomButton_->setFont(digits);
    zoomMenu_ = new QMenu(zoomButton_);
    zoomButton_->setMenu(zoomMenu_);
    // The menu keeps its natural size in a frame 88 wide, at the leading edge.
    auto* zoomFrame = new QWidget(pictureGroup_);
    // The fixed width keeps the size and integration texts in place when the button changes
    // between, say, "Fit 33%" and "400%".
    zoomFrame->setFixedWidth(88);
    auto* zoomFrameLayout = new QHBoxLayout(zoomFrame);
    zoomFrameLayout->setContentsMargins(0, 0, 0, 0);
    zoomFrameLayout->addWidget(zoomButton_);
    zoomFrameLayout->addStretch();
    group->addWidget(zoomFrame);
    // Built on opening, so the ticks and the levels above fit are current without refresh() having
    // to touch the menu.
    connect(zoomMenu_, &QMenu::aboutToShow, this, &StatusBar::rebuildMenu);

    sizeLabel_ = new QLabel(pictureGroup_);
    sizeLabel_->setObjectName("pictureSize");
    integrationLabel_ = new QLabel(pictureGroup_);
    integrationLabel_->setObjectName("integration");
    group->addWidget(sizeLabel_);
    group->addWidget(integrationLabel_);
    row->addWidget(pictureGroup_);
    row->addStretch(1);

    trailingLabel_ = new QLabel(this);
    trailingLabel_->setObjectName("statusText");
    trailingLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The text's own width is ignored, so a long message cannot force the window wider; the label
    // takes what the row gives and the text is shortened to that.
    trailingLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Shares spare width two to one with the stretch before it: of 300 spare pixels, about 200 go
    // to the text.
    row->addWidget(trailingLabel_, 2);

    styleCaption(*this);
    for (QWidget* text : {static_cast<QWidget*>(sizeLabel_), static_cast<QWidget*>(integrationLabel_),
                          static_cast<QWidget*>(trailingLabel_)})
        text->setFont(Panel::captionFont());
    // Set after the bar's caption font, which child widgets inherit, so the button ends up with
    // the digits.
    zoomButton_->setFont(digits);

    // Despite its name it runs refresh() at once, within the signal; the lambda also drops the
    // signal's arguments.
    const auto refreshLater = [this] { refresh(); };
    connect(&model_, &AppModel::imageWidthChanged, this, refreshLater);
    connect(&model_, &AppModel::imageHeightChanged, this, refreshLater);
    connect(&model_, &AppModel::proxyFactorChanged, this, refreshLater);
    connect(&model_, &AppModel::integrationChanged, this, refreshLater);
    connect(&model_, &AppModel::phaseChanged, this, refreshLater);
    connect(&model_, &AppModel::statusLogChanged, this, refreshLater);
    // The trailing text names the running stack's output file, so both the phase and the output
    // matter.
    connect(&model_.stack(), &StackModel::phaseChanged, this, refreshLater);
    connect(&model_.stack(), &StackModel::outputURLChanged, this, refreshLater);
    CanvasState& canvas = model_.canvas();
    connect(&canvas, &CanvasState::zoomLevelChanged, this, refreshLater);
    connect(&canvas, &CanvasState::fitLevelChanged, this, refreshLater);
    connect(&canvas, &CanvasState::isAtFitChanged, this, refreshLater);
    refresh();
}

// A running stack takes precedence over the document's own status line, which shows only while the
// document is ready. In all other cases the text is empty.
QString StatusBar::trailingText() const {
    const StackModel& stack = model_.stack();
    if (stack.phase().kind == StackModel::Phase::Kind::running) {
        const QString name = stack.outputURL()
                                 ? QString::fromStdString(stack.outputURL()->filename().string())
                                 : QString();
        return QStringLiteral("Stacking ") + name + QStringLiteral(" in the background, previews may be slower");
    }
    if (model_.phase().kind == AppModel::Phase::Kind::ready) {
        if (const auto line = model_.currentStatusLine()) return QString::fromStdString(*line);
    }
    return {};
}

void StatusBar::refresh() {
    const CanvasState& canvas = model_.canvas();
    pictureGroup_->setVisible(model_.imageWidth() >= 1);
    zoomButton_->setText(zoomText(canvas.zoomLevel(), canvas.isAtFit()));
    zoomButton_->setToolTip(zoomHelp(canvas.isAtFit(), model_.proxyFactor()));
    // Reads the button's text, so it has to follow the line that sets it.
    zoomButton_->setAccessibleDescription(zoomButton_->text());
    sizeLabel_->setText(QStringLiteral("%1 × %2 px").arg(model_.imageWidth()).arg(model_.imageHeight()));
    if (model_.integration()) {
        integrationLabel_->setText(QString::fromStdString(Strings::Stack::integrationText(*model_.integration())) +
                                   QStringLiteral(" integration"));
        integrationLabel_->show();
    } else {
        integrationLabel_->hide();
    }
    setElidedText(*trailingLabel_, trailingText());
}

void StatusBar::rebuildMenu() {
    // Drops the entries of the last opening; otherwise they would pile up.
    zoomMenu_->clear();
    const CanvasState& canvas = model_.canvas();
    // Looks the canvas command up at the click, and does nothing while none is installed.
    const auto command = [this](ZoomTarget target) {
        if (model_.canvas().zoomCommand) model_.canvas().zoomCommand(target);
    };
    zoomMenu_->addAction(QStringLiteral("Zoom In"), this, [command] { command(ZoomTarget::zoomIn()); });
    zoomMenu_->addAction(QStringLiteral("Zoom Out"), this, [command] { command(ZoomTarget::zoomOut()); });
    zoomMenu_->addSeparator();
    auto* choices = new QActionGroup(zoomMenu_);
    // Allows no tick at all, which a plain exclusive group does not; at 70%, for example, no entry
    // matches.
    choices->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    const auto chosen = zoomChoice(canvas.zoomLevel(), canvas.isAtFit());
    for (const ZoomOption& option : zoomOptions(canvas.fitLevel())) {
        QAction* action = zoomMenu_->addAction(option.title);
        action->setCheckable(true);
        // Nothing is ticked either when the matching level was left out of the menu, as with a
        // zoom of 50% below a fit level of 60%.
        action->setChecked(chosen && *chosen == option.target);
        choices->addAction(action);
        // Copied for the handler, because the list of options ends with this loop.
        const ZoomTarget target = option.target;
        connect(action, &QAction::triggered, this, [command, target] { command(target); });
    }
}

void StatusBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Starts from the full text again, so widening the bar brings back what was cut.
    setElidedText(*trailingLabel_, trailingText());
}

// ---- StackStatusBar ----

StackStatusBar::StackStatusBar(QWidget* parent) : QWidget(parent) {
    setObjectName("stackStatusBar");
    QHBoxLayout* row = barRow(*this);
    label_ = new QLabel(this);
    label_->setObjectName("statusText");
    label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Keeps the height of a line even while the text is empty, so the bar does not collapse.
    label_->setMinimumHeight(label_->fontMetrics().height());
    styleCaption(*label_);
    row->addWidget(label_, 1);
}

void StackStatusBar::setText(const QString& text) {
    // The full text is kept here because the label may hold only a shortened one.
    text_ = text;
    elide();
}

void StackStatusBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    elide();
}

void StackStatusBar::elide() { setElidedText(*label_, text_); }

}  // namespace velnor::app
