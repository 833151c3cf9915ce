/*
 * Builds a scrolling column of cards that edits the model's recipe, with an empty page in its
 * place while no document is open. Controls read and write through bindings: a change goes to
 * editRecipe, which hands the model a whole new recipe, and the model's recipeChanged signal leads
 * back to recipeDidChange, which brings rows, pickers and histogram into line. Both pages must be
 * built before colours are applied and the model is wired, since those steps use the widgets
 * directly. The shown mode and star rendering record what the replaceable rows were made for, and
 * the foot room is spare height that keeps a clicked header still when a card folds.
 */
#include "app/inspector/AdjustColumn.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QCoreApplication>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/canvas/CropCard.hpp"
#include "app/document/CropSession.hpp"
#include "app/model/SkyMaskSession.hpp"
#include "app/kit/ActivitySpinner.hpp"
#include "app/kit/CaptionLabel.hpp"
#include "app/kit/PanelCards.hpp"
#include "app/inspector/StretchHistogram.hpp"
#include "app/kit/Panel.hpp"
#include "app/kit/SliderRow.hpp"
#include "app/kit/WheelGuard.hpp"
#include "app/model/AppModel.hpp"
#include "app/inspector/ProcessToolRows.hpp"
#include "app/kit/HelpPopover.hpp"
#include "app/ground/Strings.hpp"
#include "app/kit/SymbolIcon.hpp"

namespace velnor::app {

namespace {

/// Space below the last card.
constexpr int columnFoot = 24;

}  // namespace

// The shown mode and star rendering start from the same recipe that buildStretchCard reads, so the
// first recipeDidChange finds its rows current and does not replace them.
InspectorView::InspectorView(AppModel& model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      shownMode_(model.recipe().stretchMode),
      shownStarRendering_(model.recipe().starRendering) {
    setMinimumWidth(minimumColumnWidth);
    setMaximumWidth(maximumColumnWidth);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    setBackgroundRole(QPalette::Window);
    setAutoFillBackground(true);
    stack_ = new QStackedLayout(this);
    buildEmptyState();
    buildPanel();
    stack_->addWidget(emptyState_);
    stack_->addWidget(scroll_);
    applyColors();
    WheelGuard::install(this);
    wireModel();
    // Signals sent before wireModel ran were missed, so this call picks the page and brings the
    // controls up to date for whatever the model already holds.
    documentDidChange();
}

void InspectorView::applyColors() {
    // A pixmap has its colour drawn in, so the symbol has to be made again from the label's
    // palette whenever this callback runs. Setting a palette on the label would not recolour a
    // finished picture.
    Panel::followPalette(emptySymbol_, [symbol = emptySymbol_] {
        // About the size of a title-2 heading.
        symbol->setPixmap(symbolPixmap(QStringLiteral("slider.horizontal.3"), 26,
                                       Panel::tertiary(symbol->palette()), symbol->devicePixelRatioF()));
    });
    Panel::setTone(emptyText_, Panel::Tone::secondary);
    Panel::setTone(clipCaption_, Panel::Tone::secondary);
    Panel::setTone(autoButton_, Panel::Tone::secondary);
}

InspectorView::~InspectorView() = default;

void InspectorView::setOpenSettings(std::function<void()> openSettings) { openSettings_ = std::move(openSettings); }

// The width is the column's preferred one, between the minimum and maximum set in the constructor;
// the height is left to the layout.
QSize InspectorView::sizeHint() const { return {idealColumnWidth, QWidget::sizeHint().height()}; }

bool InspectorView::showsPanel() const { return stack_->currentWidget() == scroll_; }

bool InspectorView::panelEnabled() const { return panel_->isEnabled(); }

// Both conditions must hold: a mode that honours dust contrast still hides the row while the
// recipe is not starless. updateRows uses this answer to show or hide the row.
bool InspectorView::showsDustContrast() const {
    const velnor::Recipe& recipe = model_.recipe();
    return velnor::honorsDustContrast(recipe.stretchMode) && recipe.starless;
}

// The model's value is a fraction and the text a percentage with two decimals: 0.0123 reads as
// 1.23 %, written in the current locale.
QString InspectorView::clipCaption() const {
    return QString::fromStdString(Strings::Inspector::clipCaption(model_.clippedBlack()));
}

// Searches the whole panel, including rows nested in the advanced section. For a moment after a
// replacement, two rows with the same key can be children of the panel, so the one marked as
// retiring is passed over. Gives null when no live row has the key.
SliderRow* InspectorView::sliderRow(const std::string& key) const {
    for (SliderRow* row : panel_->findChildren<SliderRow*>()) {
        if (row->descriptor().key == key && !row->property("retiring").toBool()) return row;
    }
    return nullptr;
}

// ---- Building ----

void InspectorView::buildEmptyState() {
    emptyState_ = new QWidget(this);
    emptyState_->setObjectName("inspectorEmptyState");
    auto* column = new QVBoxLayout(emptyState_);
    column->setSpacing(8);
    // This stretch and the equal one after the text share the spare height, which keeps symbol and
    // text together in the vertical middle.
    column->addStretch(1);
    emptySymbol_ = new QLabel(emptyState_);
    emptySymbol_->setObjectName("inspectorEmptySymbol");
    emptySymbol_->setAlignment(Qt::AlignCenter);
    column->addWidget(emptySymbol_);
    emptyText_ = new QLabel(QString::fromUtf8(emptyText), emptyState_);
    emptyText_->setObjectName("inspectorEmptyText");
    emptyText_->setAlignment(Qt::AlignCenter);
    emptyText_->setWordWrap(true);
    column->addWidget(emptyText_);
    column->addStretch(1);
}

void InspectorView::buildPanel() {
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("inspectorScroll");
    scroll_->setFrameShape(QFrame::NoFrame);
    // The scroll area stretches the panel to at least the height of the viewport. trimFootRoom
    // counts on this when it asks for no room in an unscrolled view.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The bar keeps its place when the cards fit: were it to go when a card
    // folds, the cards would widen and the chevron just clicked would move
    // from under the pointer.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->setBackgroundRole(QPalette::Window);
    scroll_->viewport()->setBackgroundRole(QPalette::Window);

    panel_ = new QWidget;
    panel_->setObjectName("inspectorPanel");
    panel_->setBackgroundRole(QPalette::Window);
    auto* column = new QVBoxLayout(panel_);
    column_ = column;
    column->setContentsMargins(20, 18, 20, columnFoot);
    column->setSpacing(12);
    processCard_ = buildProcessCard();
    stretchCard_ = buildStretchCard();
    colorCard_ = buildColorCard();
    cropCard_ = buildCropCard();
    // The casts give the list a single element type; the crop card is of another class than the
    // three other cards, so the type could not be deduced without them.
    for (QWidget* card : {static_cast<QWidget*>(processCard_), static_cast<QWidget*>(stretchCard_),
                          static_cast<QWidget*>(colorCard_), static_cast<QWidget*>(cropCard_)}) {
        column->addWidget(card);
    }
    // Takes up the height left over in a tall window, so that the cards are not pulled apart to
    // fill it.
    column->addStretch(1);
    scroll_->setWidget(panel_);
    // The room at the foot goes as the column scrolls up or grows.
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, &InspectorView::trimFootRoom);
    // The crop card is the last one, so its lower edge marks the end of the cards. Watching it
    // move or resize tells eventFilter when the room at the foot may have become too large.
    cropCard_->installEventFilter(this);
    for (PanelCard* card : {processCard_, stretchCard_, colorCard_}) {
        connect(card, &PanelCard::expandedChanged, this, &InspectorView::holdInPlace);
    }
    connect(advanced_, &AdvancedRows::expandedChanged, this, &InspectorView::holdInPlace);
    // The two signals share one member pointer type, so one loop can connect both. Switching the
    // crop card on or off is treated like folding it, because the scroll position has to be held
    // in both cases.
    for (auto signal : {&SwitchCard::expandedChanged, &SwitchCard::isOnChanged}) {
        connect(cropCard_, signal, this, &InspectorView::holdInPlace);
    }
    // These calls touch rows and pickers from several cards, so they wait until every card is
    // built. Nothing is on screen yet, hence no animation.
    updateRows(false);
    updatePickers();
    updateCaption();
}

// Takes the picker into a new row that has no parent yet; the caller must add the row to a card or
// section, which then owns it. The font flag affects the label alone, so a caller that wants a
// matching picker sets the picker's font itself. The text doubles as the picker's accessible name.
QWidget* InspectorView::pickerRow(const QString& text, const QString& help, QComboBox* picker, bool rowFont) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* label = new QLabel(text, row);
    if (rowFont) label->setFont(Panel::rowFont());
    layout->addWidget(label, 0, Qt::AlignBaseline);
    layout->addWidget(new HelpPopover(help, std::nullopt, row), 0, Qt::AlignVCenter);
    picker->setParent(row);
    picker->setAccessibleName(text);
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    layout->addWidget(picker, 0, Qt::AlignBaseline);
    layout->addStretch(1);
    return row;
}

// The row is returned without a parent: the caller either adds it to a card or passes it to
// replaceSliderRow, which gives it the old row's parent. Its drags are reported to the model under
// the key the row supplies.
SliderRow* InspectorView::makeSliderRow(const velnor::ParameterDescriptor& descriptor, Binding<double> value,
                                        std::function<void()> reset) {
    auto* row = new SliderRow(descriptor, std::move(value), false, std::nullopt, std::move(reset));
    row->setSliderGestureChanged([this](bool active, const std::string& key) { reportGesture(active, key); });
    return row;
}

// Puts a new row in the old one's place in the layout and points the caller's member at it, which
// is why the pointer is passed by reference. The old row is deleted later by the event loop and
// stays a child of the panel until then; the "retiring" mark keeps sliderRow and refreshSliders
// from using it meanwhile.
void InspectorView::replaceSliderRow(SliderRow*& row, SliderRow* replacement) {
    QWidget* parent = row->parentWidget();
    QLayout* layout = parent != nullptr ? parent->layout() : nullptr;
    replacement->setParent(parent);
    // isHidden tells whether the row itself was hidden, whereas isVisible would also be false for
    // a shown row inside a folded card. Using the latter would leave the new row hidden once that
    // card opens.
    replacement->setVisible(!row->isHidden());
    // replaceWidget hands back the layout item of the old row and leaves its ownership to the
    // caller, so it is deleted here. The row widget itself is not deleted by this.
    if (layout != nullptr) delete layout->replaceWidget(row, replacement);
    row->hide();
    row->setProperty("retiring", true);
    row->deleteLater();
    row = replacement;
}

// Creates every row whatever the current mode, and leaves it to updateRows to show those that
// apply. A mode change then needs to reveal or hide rows, and to rebuild just the sky target row,
// whose range depends on the mode.
PanelCard* InspectorView::buildStretchCard() {
    autoAccessory_ = new QWidget;
    auto* accessory = new QHBoxLayout(autoAccessory_);
    accessory->setContentsMargins(0, 0, 0, 0);
    accessory->setSpacing(4);
    autoButton_ = new QPushButton(QStringLiteral("Auto"), autoAccessory_);
    autoButton_->setFlat(true);
    autoButton_->setFont(Panel::rowFont());
    autoButton_->setCursor(Qt::PointingHandCursor);
    accessory->addWidget(autoButton_, 0, Qt::AlignVCenter);
    accessory->addWidget(new HelpPopover(QString::fromUtf8(autoHelp), std::nullopt, autoAccessory_), 0,
                         Qt::AlignVCenter);
    connect(autoButton_, &QPushButton::clicked, this, [this] {
        // autoStretch goes straight to the model and not through editRecipe, so the check for an
        // open document and an enabled panel is repeated here.
        if (editable()) model_.autoStretch();
    });

    auto* card = new PanelCard(QStringLiteral("Stretch"), flag(stretchExpandedKey, true), autoAccessory_);
    card->setObjectName("stretchCard");
    connect(card, &PanelCard::expandedChanged, this, [this](bool open) { setFlag(stretchExpandedKey, open); });

    const velnor::Recipe& recipe = model_.recipe();
    const velnor::StretchMode mode = recipe.stretchMode;
    // Stays empty in a mode without a black point, so the histogram starts with no binding for
    // one. recipeDidChange sets or removes the binding when the recipe changes.
    std::optional<Binding<double>> black;
    if (velnor::honorsBlackPoint(mode)) black = recipeField(&velnor::Recipe::blackLevel);
    // The histogram and the sky target row below are bound to the same recipe field, so an edit in
    // either reaches the other by way of the recipe.
    histogram_ = new HistogramView(model_.histogram(), recipeField(&velnor::Recipe::skyTarget),
                                   velnor::ParameterDescriptor::skyTarget(mode).range, black, model_.clippedBlack());
    histogram_->setSliderGestureChanged([this](bool active, const std::string& key) { reportGesture(active, key); });
    card->addRow(histogram_);

    auto* captionRow = new QWidget;
    auto* captionLayout = new QHBoxLayout(captionRow);
    captionLayout->setContentsMargins(0, 0, 0, 0);
    captionLayout->setSpacing(8);
    toneSpinner_ = new ActivitySpinner(captionRow);
    toneSpinner_->setObjectName("toneSpinner");
    toneSpinner_->hide();
    captionLayout->addWidget(toneSpinner_, 0, Qt::AlignVCenter);
    clipCaption_ = new CaptionLabel(captionRow);
    clipCaption_->setObjectName("clipCaption");
    captionLayout->addWidget(clipCaption_, 0, Qt::AlignVCenter);
    captionLayout->addWidget(new HelpPopover(QString::fromUtf8(histogramHelp), std::nullopt, captionRow), 0,
                             Qt::AlignVCenter);
    captionLayout->addStretch(1);
    card->addRow(captionRow);

    skyTargetRow_ = makeSliderRow(velnor::ParameterDescriptor::skyTarget(mode), recipeField(&velnor::Recipe::skyTarget));
    card->addRow(skyTargetRow_);
    starStretchRow_ = makeSliderRow(velnor::ParameterDescriptor::starStretch(recipe.starRendering),
                                    recipeField(&velnor::Recipe::starStretch));
    card->addRow(starStretchRow_);
    blackLevelRow_ = makeSliderRow(velnor::ParameterDescriptor::blackLevel(), recipeField(&velnor::Recipe::blackLevel));
    card->addRow(blackLevelRow_);
    contrastRow_ = makeSliderRow(velnor::ParameterDescriptor::contrast(), recipeField(&velnor::Recipe::contrast));
    card->addRow(contrastRow_);

    advanced_ = new AdvancedRows(flag(stretchAdvancedKey, false));
    connect(advanced_, &AdvancedRows::expandedChanged, this, [this](bool open) { setFlag(stretchAdvancedKey, open); });
    // Each item carries a visible name and a data string. The string is what stretchModeFromString
    // parses on a choice and what updatePickers searches for from toString, so it must match those
    // spellings; the visible name can change freely.
    modePicker_ = new QComboBox;
    modePicker_->setObjectName("modePicker");
    modePicker_->setFont(Panel::rowFont());
    modePicker_->setFrame(false);
    modePicker_->addItem(QStringLiteral("Contrast"), QStringLiteral("contrast"));
    modePicker_->addItem(QStringLiteral("GHS"), QStringLiteral("ghs"));
    modePicker_->addItem(QStringLiteral("Flat Export"), QStringLiteral("flat"));
    // The activated signal comes from a choice by the user and not from setCurrentIndex, so
    // following the recipe does not start another edit.
    connect(modePicker_, &QComboBox::activated, this, [this](int index) {
        const auto mode = velnor::stretchModeFromString(modePicker_->itemData(index).toString().toStdString());
        if (mode) editRecipe([&](velnor::Recipe& r) { r.stretchMode = *mode; });
        // If the edit was refused because the panel is not editable, the recipe still has its old
        // mode, and this puts the picker back to it.
        updatePickers();
    });
    advanced_->addRow(pickerRow(QStringLiteral("Mode"), QString::fromUtf8(modeHelp), modePicker_, true));
    colorGripRow_ = makeSliderRow(velnor::ParameterDescriptor::colorGrip(), recipeField(&velnor::Recipe::colorGrip));
    advanced_->addRow(colorGripRow_);
    dustContrastRow_ =
        makeSliderRow(velnor::ParameterDescriptor::dustContrast(), recipeField(&velnor::Recipe::dustContrast));
    advanced_->addRow(dustContrastRow_);
    card->addRow(advanced_);
    return card;
}

// ---- Editing ----

bool InspectorView::editable() const { return model_.isDocumentOpen() && panel_->isEnabled(); }

// The change is made on a copy, and the model hears of it only if the result differs. Setting
// contrast to the value it already has therefore ends at the comparison, which also stops a
// control that echoes its value from causing endless updates.
void InspectorView::editRecipe(const std::function<void(velnor::Recipe&)>& change) {
    if (!editable()) return;
    velnor::Recipe recipe = model_.recipe();
    change(recipe);
    if (recipe == model_.recipe()) return;
    model_.setRecipe(recipe);
}

// Ties a control to one number in the recipe. The getter asks the model on every read, so it stays
// right after the whole recipe is replaced; the setter goes through editRecipe and is ignored
// while editing is blocked. The binding captures this view and must not be used after it is gone.
Binding<double> InspectorView::recipeField(double velnor::Recipe::*field) {
    return {[this, field] { return model_.recipe().*field; },
            [this, field](double value) { editRecipe([&](velnor::Recipe& r) { r.*field = value; }); }};
}

void InspectorView::reportGesture(bool active, const std::string& key) { model_.sliderGestureChanged(active, key); }

void InspectorView::holdInPlace() {
    QScrollBar* bar = scroll_->verticalScrollBar();
    // Read before any layout runs, because a column that became shorter would clamp the bar and
    // the old position would be lost.
    const int value = bar->value();
    if (value == 0 || !scroll_->isVisible()) return;  // nothing above to scroll back into view
    // A header stays where it was in the column when what lies below it folds
    // or opens, so keeping the scroll keeps it under the pointer. The column
    // is laid out at once with room enough, so that the scroll does not clamp
    // (and the view is not drawn moved) before the room is cut to measure.
    setFootRoom(footRoom_ + panel_->height());
    layOutColumn();
    // If the bar never moved, this emits no valueChanged signal, so trimFootRoom is called
    // explicitly afterwards. The second layout then applies the trimmed height to the bar's range.
    bar->setValue(value);
    trimFootRoom();
    layOutColumn();
}

// Runs the waiting layouts now and not on return to the event loop, so that holdInPlace can
// measure the final positions before anything is painted.
void InspectorView::layOutColumn() {
    // The cards first (a folded body changes their height only once their
    // own layouts have run), then the column, then the scroll area, which
    // sizes the column to it and sets the bar's range.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QEvent request(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(scroll_, &request);
}

bool InspectorView::eventFilter(QObject* watched, QEvent* event) {
    // The last card moves down as a card above it opens.
    if (watched == cropCard_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) trimFootRoom();
    // The event is only observed, so it still goes on to the crop card.
    return QWidget::eventFilter(watched, event);
}

// Only ever shrinks the room; holdInPlace is where it grows. With no room left it returns at once,
// which keeps ordinary scrolling cheap.
void InspectorView::trimFootRoom() {
    if (footRoom_ == 0) return;
    // The cards' own height, measured where the last of them ends.
    const int cards = cropCard_->geometry().bottom() + 1 + columnFoot;
    const int shown = scroll_->viewport()->height();
    // With the view 600 high and scrolled to 300, the lowest point seen is 900. If cards and foot
    // end at 700, 200 of room is needed: the column is then 900 high and 300 is exactly the
    // furthest scroll. Scrolling up to 200 lowers the need to 100, and at 0 none is kept.
    const int seen = scroll_->verticalScrollBar()->value() + shown;
    // The column is never shorter than the view, so room is needed only
    // when the view is scrolled at all; then the cards and the room below
    // them reach down to what is seen.
    const int needed = seen <= shown ? 0 : std::clamp(seen - cards, 0, footRoom_);
    if (needed < footRoom_) setFootRoom(needed);
}

// The first three margins repeat those set in buildPanel and must stay equal to them, or the cards
// would shift whenever the room changes.
void InspectorView::setFootRoom(int room) {
    footRoom_ = room;
    column_->setContentsMargins(20, 18, 20, columnFoot + room);
}

void InspectorView::setFlag(const char* key, bool value) { model_.settings().set(key, value); }

// The fallback applies when the setting has no stored value: the stretch card then starts open and
// its advanced section closed.
bool InspectorView::flag(const char* key, bool fallback) const {
    return model_.settings().boolean(key).value_or(fallback);
}

// ---- Following the model ----

void InspectorView::wireModel() {
    connect(&model_, &AppModel::documentChanged, this, &InspectorView::documentDidChange);
    connect(&model_, &AppModel::recipeChanged, this, &InspectorView::recipeDidChange);
    connect(&model_, &AppModel::histogramChanged, this, [this] { histogram_->setHistogram(model_.histogram()); });
    connect(&model_, &AppModel::clippedBlackChanged, this, [this] {
        histogram_->setClippedBlack(model_.clippedBlack());
        updateCaption();
    });
    // These are the model changes that can alter whether a running chain hides edits, so each of
    // them has the panel's enabled state worked out afresh.
    for (auto signal : {&AppModel::phaseChanged, &AppModel::chainCompletionsChanged, &AppModel::derivedChanged}) {
        connect(&model_, signal, this, &InspectorView::updateEnabled);
    }
    for (auto signal : {&AppModel::phaseChanged, &AppModel::derivedChanged}) {
        connect(&model_, signal, this, &InspectorView::showPanelOrEmptyState);
    }
    connect(&model_, &AppModel::cropSessionChanged, this, [this] {
        followCropSession();
        updateCrop();
        updateEnabled();
    });
    connect(&model_, &AppModel::skyMaskSessionChanged, this, [this] {
        followSkyMaskSession();
        updateSkyGradientRow();
        updateEnabled();
    });
    connect(&model_, &AppModel::skySampleReportChanged, this, &InspectorView::updateSkyGradientRow);
    connect(&model_, &AppModel::processDraftChanged, this, [this] {
        processToolRows_->setDraft(model_.processDraft());
        updateSkyGradientRow();
    });
    connect(&model_, &AppModel::enginesChanged, this, [this] { processToolRows_->setEngines(model_.engines()); });
    connect(&model_, &AppModel::processFailureChanged, this,
            [this] { processToolRows_->setFailure(model_.processFailure()); });
    connect(&model_, &AppModel::shownRetiredColorKeysChanged, this, [this] { syncRetiredRows(true); });
    connect(&model_, &AppModel::measuringStartingToneChanged, this, &InspectorView::followStartingTone);
    // A crop or sky mask session may already be open when this view is made, and its signal came
    // before the connections above.
    followCropSession();
    followSkyMaskSession();
}

void InspectorView::documentDidChange() {
    // The panel appears with the recipe as it is: the stretch-mode check runs
    // only for later changes.
    shownMode_ = model_.recipe().stretchMode;
    showPanelOrEmptyState();
    recipeDidChange();
    syncRetiredRows(false);
    updateEnabled();
}

void InspectorView::showPanelOrEmptyState() {
    // Until the document's own recipe is in place (while its master is read,
    // or when it could not be), the model still holds another recipe: the
    // panel would show those values as this document's.
    QWidget* page = model_.isDocumentOpen() ? static_cast<QWidget*>(scroll_) : emptyState_;
    if (stack_->currentWidget() != page) stack_->setCurrentWidget(page);
}

void InspectorView::recipeDidChange() {
    const velnor::Recipe& recipe = model_.recipe();
    // Kept in a variable because the shown mode is overwritten just below, while the answer is
    // needed again at the end.
    const bool modeChanged = recipe.stretchMode != shownMode_;
    if (modeChanged) {
        shownMode_ = recipe.stretchMode;
        replaceSliderRow(skyTargetRow_, makeSliderRow(velnor::ParameterDescriptor::skyTarget(shownMode_),
                                                      recipeField(&velnor::Recipe::skyTarget)));
    }
    if (recipe.starRendering != shownStarRendering_) {
        shownStarRendering_ = recipe.starRendering;
        replaceSliderRow(starStretchRow_, makeSliderRow(velnor::ParameterDescriptor::starStretch(shownStarRendering_),
                                                        recipeField(&velnor::Recipe::starStretch)));
    }
    histogram_->setSkyTargetRange(velnor::ParameterDescriptor::skyTarget(recipe.stretchMode).range);
    if (velnor::honorsBlackPoint(recipe.stretchMode)) {
        histogram_->setBlackLevel(recipeField(&velnor::Recipe::blackLevel));
    } else {
        histogram_->setBlackLevel(std::nullopt);
    }
    histogram_->update();
    // Rows slide in or out only while the column is on screen; otherwise they change at once.
    updateRows(isVisible());
    updatePickers();
    updateSkyGradientRow();
    updateCrop();
    refreshSliders();
    // Has to come after the replacements above: a new sky target row starts enabled, even if the
    // starting tone is still being measured.
    followStartingTone();
    updateEnabled();
    // Moving the sky target into the new mode's range is itself a recipe edit,
    // which comes back here with the mode already shown.
    if (modeChanged && model_.document()) {
        model_.clampSkyTargetToMode();
        model_.fitBlackPointToMode();
    }
}

// A running or loading chain locks the panel unless the preview stays live during it, while an
// open sky mask or crop session locks it in any case. The lock also reaches the code, since
// editable, and with it editRecipe, checks the panel's state.
void InspectorView::updateEnabled() {
    const AppModel::Phase::Kind phase = model_.phase().kind;
    const bool chainHidesEdits = (phase == AppModel::Phase::Kind::running || phase == AppModel::Phase::Kind::loading) &&
                                 !model_.previewLiveDuringChain();
    const bool enabled = !chainHidesEdits && !model_.skyMaskSession() && !model_.cropSession();
    if (panel_->isEnabled() != enabled) panel_->setEnabled(enabled);
}

// For a recipe that is not starless, the star stretch, dust contrast, palette and OIII rows are
// all hidden. A starless one with the natural palette shows the palette row but not the OIII row.
// The Auto button goes together with the black point.
void InspectorView::updateRows(bool animated) {
    const velnor::Recipe& recipe = model_.recipe();
    const bool blackPoint = velnor::honorsBlackPoint(recipe.stretchMode);
    autoAccessory_->setVisible(blackPoint);
    revealRow(starStretchRow_, recipe.starless, animated);
    revealRow(blackLevelRow_, blackPoint, animated);
    revealRow(colorGripRow_, velnor::honorsColorGrip(recipe.stretchMode), animated);
    revealRow(dustContrastRow_, showsDustContrast(), animated);
    revealRow(paletteRow_, recipe.starless, animated);
    revealRow(oiiiRow_, recipe.starless && recipe.palette != velnor::Palette::natural, animated);
}

void InspectorView::updateCaption() {
    const bool measuring = model_.measuringStartingTone();
    toneSpinner_->setVisible(measuring);
    clipCaption_->showText(measuring ? QString::fromUtf8(measuringToneText) : clipCaption());
}

void InspectorView::followStartingTone() {
    // Shown as they are, but not to be taken for the document's own until the tone lands.
    const bool waiting = model_.measuringStartingTone();
    // These are the controls tied to the sky target and black point; the other rows stay usable
    // during the measurement. A control enabled here still does not respond while the panel as a
    // whole is disabled.
    for (QWidget* control : {static_cast<QWidget*>(skyTargetRow_), static_cast<QWidget*>(blackLevelRow_),
                             static_cast<QWidget*>(histogram_), static_cast<QWidget*>(autoButton_)}) {
        control->setEnabled(!waiting);
    }
    updateCaption();
}

// Moves both pickers to the recipe's values with their signals blocked, so that following the
// recipe is not taken for a choice. A value without a matching item gives index -1, which leaves
// the picker with nothing selected.
void InspectorView::updatePickers() {
    const velnor::Recipe& recipe = model_.recipe();
    {
        const QSignalBlocker blocker(modePicker_);
        modePicker_->setCurrentIndex(modePicker_->findData(QString::fromStdString(std::string(velnor::toString(recipe.stretchMode)))));
    }
    {
        const QSignalBlocker blocker(palettePicker_);
        palettePicker_->setCurrentIndex(
            palettePicker_->findData(QString::fromStdString(std::string(velnor::toString(recipe.palette)))));
    }
}

// Has each live row read its binding again, so that recipe changes made elsewhere show up on the
// sliders. Rows waiting for deletion are skipped.
void InspectorView::refreshSliders() {
    for (SliderRow* row : panel_->findChildren<SliderRow*>()) {
        if (!row->property("retiring").toBool()) row->refresh();
    }
}

}  // namespace velnor::app
