/*
 * Builds the cards for crop, drift border trim, flat from lights and sensor. The first three work
 * on a shared StackModel, the last on a SensorChoice. A user's change is written to that object,
 * and its change signals lead to the card's refresh, which copies the stored state back to the
 * controls, so the cards hold no settings of their own. The StackModel cards also refresh on
 * phaseChanged and are disabled while a phase is running. Both objects are held by reference and
 * must outlive the cards.
 */
#include "app/workspace/StackSettingCards.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>

#include "app/document/CropSession.hpp"
#include "app/kit/Panel.hpp"
#include "app/kit/SliderRow.hpp"
#include "app/kit/HelpPopover.hpp"
#include "app/stacking/StackModel.hpp"
#include "app/kit/LegibleText.hpp"
#include "core/develop/ParameterDescriptor.hpp"

namespace velnor::app {

namespace {

const QString cropHelp = QStringLiteral(
    "The same rectangle cut from every frame before alignment, in the frame's own pixels. Leave margin for "
    "tracking drift so every frame still covers it.");

// An open edit's draft comes before the stored crop, so the size on the card follows the rectangle
// while it is being changed.
CropRect shownCrop(const StackModel& model) {
    if (const CropSession* session = model.cropSession()) return session->draft();
    return model.crop();
}

// An open edit counts as on even while the stored crop is disabled; otherwise the switch would
// fall back to off as soon as the edit opened.
bool cropSwitch(const StackModel& model) { return model.cropSession() != nullptr || model.cropEnabled(); }

}  // namespace

// ---- Sensor choice ----

SensorChoice::SensorChoice(std::string value, QObject* parent) : QObject(parent), value_(std::move(value)) {}

// The early return ends the round trip when this object is connected both ways: a value sent back
// unchanged emits nothing.
void SensorChoice::setValue(const std::string& value) {
    if (value == value_) return;
    value_ = value;
    Q_EMIT valueChanged(value_);
}

// The position in this table is also the row index in the sensor menu, so the menu must be filled
// in this order. The second string is what gets stored and compared; after changing one, a value
// kept with the old key finds no row.
const std::vector<std::pair<QString, std::string>>& SensorChoice::sensors() {
    static const std::vector<std::pair<QString, std::string>> table = {
        {QStringLiteral("Rec. 709"), "rec709"},        {QStringLiteral("Sony A7 III"), "a7iii"},
        {QStringLiteral("Sony A7 IV"), "a7iv"},        {QStringLiteral("Sony A7R V"), "a7rv"},
        {QStringLiteral("DWARF / Seestar"), "imx662"},
    };
    return table;
}

// ---- Crop ----

StackCropCard::StackCropCard(StackModel& model, QWidget* parent)
    : CropCard(cropSwitch(model), true, cropHelp, shownCrop(model), model.cropSession() != nullptr, parent),
      model_(model) {
    connect(this, &SwitchCard::isOnChanged, this, &StackCropCard::switched);
    // The card never folds.
    setFoldable(false);
    // On this column's cards the size reads as clearly as every other text.
    LegibleText::setTone(sizeLabel(), Panel::Tone::secondary);
    connect(this, &CropCard::edit, this, [this] { model_.beginCropEditing(); });
    // Each session has its own draftChanged, so it must be connected again when the session
    // changes. After a session closes, watchSession finds none and refresh goes back to the stored
    // crop.
    connect(&model_, &StackModel::cropSessionChanged, this, [this] {
        watchSession();
        refresh();
    });
    connect(&model_, &StackModel::cropEnabledChanged, this, &StackCropCard::refresh);
    connect(&model_, &StackModel::cropChanged, this, &StackCropCard::refresh);
    connect(&model_, &StackModel::phaseChanged, this, &StackCropCard::refresh);
    // A session may already be open when the card is built, and then no signal would announce it.
    watchSession();
    refresh();
}

// May run more than once for the same session. Qt::UniqueConnection keeps draftChanged from being
// connected twice; it needs a member function as the slot and does not work with a lambda. A
// destroyed session takes its connections with it, so nothing is disconnected here.
void StackCropCard::watchSession() {
    if (CropSession* session = model_.cropSession())
        connect(session, &CropSession::draftChanged, this, &StackCropCard::refresh, Qt::UniqueConnection);
}

// On only asks for an edit and leaves the enabled flag alone. Off has to end the edit and clear
// the flag, since cropSwitch reads as on while either one remains.
void StackCropCard::switched(bool on) {
    if (on) {
        model_.beginCropEditing();
    } else {
        model_.cancelCropEditing();
        model_.setCropEnabled(false);
    }
    // The switch reads the model again: on without an open edit stays off.
    refresh();
}

// Takes everything from the model, so it can run after any of the signals and in any order.
void StackCropCard::refresh() {
    setOn(cropSwitch(model_));
    setSize(shownCrop(model_));
    setEditing(model_.cropSession() != nullptr);
    setEnabled(!model_.phase().isRunning());
}

// ---- Drift borders ----

StackAutoCropCard::StackAutoCropCard(StackModel& model, QWidget* parent)
    : SwitchCard(QStringLiteral("Trim drift borders"), model.autoCrop(), true,
                 QStringLiteral("Crops the master to the area the aligned frames actually cover."), parent),
      model_(model) {
    // The row reaches the coverage through this pair: the first function reads the model, the
    // second writes it. Both capture the card, so the row must not call them after the card is
    // gone.
    Binding<double> coverage{[this] { return model_.autoCropCoverage(); },
                             [this](double value) { model_.setAutoCropCoverage(value); }};
    coverage_ = new SliderRow(ParameterDescriptor::autoCropCoverage(), coverage);
    addRow(coverage_);
    // The card never folds: the coverage row shows while the trim is on.
    setFoldable(false);
    connect(this, &SwitchCard::isOnChanged, this, [this](bool on) { model_.setAutoCrop(on); });
    connect(&model_, &StackModel::autoCropChanged, this, &StackAutoCropCard::refresh);
    connect(&model_, &StackModel::autoCropCoverageChanged, this, &StackAutoCropCard::refresh);
    connect(&model_, &StackModel::phaseChanged, this, &StackAutoCropCard::refresh);
    // Comes last because refresh uses coverage_, which is set above.
    refresh();
}

void StackAutoCropCard::refresh() {
    setOn(model_.autoCrop());
    // The row has no connection to the model here, so autoCropCoverageChanged reaches it through
    // this call.
    coverage_->refresh();
    setEnabled(!model_.phase().isRunning());
}

// ---- Flat from lights ----

StackFlatFromLightsCard::StackFlatFromLightsCard(StackModel& model, QWidget* parent)
    : SwitchCard(QStringLiteral("Flat from lights"), model.flatFromLights(), true,
                 QStringLiteral("Measures how the lens darkens the corners, from your light frames, and evens it out "
                                "like a flat frame does. Works with camera RAW files. If you add flat frames, Velnor "
                                "uses them instead. Dark spots from dust on the sensor or lens still need real flat "
                                "frames."),
                 parent),
      model_(model) {
    connect(this, &SwitchCard::isOnChanged, this, [this](bool on) { model_.setFlatFromLights(on); });
    connect(&model_, &StackModel::flatFromLightsChanged, this, &StackFlatFromLightsCard::refresh);
    connect(&model_, &StackModel::phaseChanged, this, &StackFlatFromLightsCard::refresh);
    // Sets the enabled state at once, so a card built during a running phase starts disabled.
    refresh();
}

void StackFlatFromLightsCard::refresh() {
    setOn(model_.flatFromLights());
    setEnabled(!model_.phase().isRunning());
}

// ---- Sensor ----

StackSensorCard::StackSensorCard(SensorChoice& sensor, QWidget* parent) : CardChrome(parent), sensor_(sensor) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    title_ = new QLabel(QStringLiteral("Sensor"), this);
    title_->setFont(Panel::headingFont());
    row->addWidget(title_, 0, Qt::AlignBaseline);
    help_ = new HelpPopover(QStringLiteral("The camera that took the frames. Its luminance weights steer the stretch "
                                           "solve. Velnor picks it from the frames when it knows the camera. The "
                                           "choice is kept with the image and is the start for the next one."),
                            std::nullopt, this);
    row->addWidget(help_, 0, Qt::AlignVCenter);
    row->addSpacing(8);
    row->addStretch(1);
    menu_ = new QComboBox(this);
    menu_->setAccessibleName(QStringLiteral("Sensor"));
    menu_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    menu_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    menu_->setFont(Panel::rowFont());
    // The stored key goes in as the item's data, which refresh searches; the label is only for
    // display.
    for (const auto& [label, key] : SensorChoice::sensors()) menu_->addItem(label, QString::fromStdString(key));
    row->addWidget(menu_, 0, Qt::AlignVCenter);
    // QComboBox emits activated only for a choice by the user, not for setCurrentIndex, so refresh
    // never writes back to the sensor.
    connect(menu_, &QComboBox::activated, this, [this](int index) {
        const auto& table = SensorChoice::sensors();
        if (index >= 0 && index < static_cast<int>(table.size()))
            sensor_.setValue(table[static_cast<std::size_t>(index)].second);
    });
    connect(&sensor_, &SensorChoice::valueChanged, this, &StackSensorCard::refresh);
    refresh();
}

// Finds the row by its key: "a7iv" gives row 2. An unlisted key gives -1, which blanks the menu
// while the sensor keeps its key.
void StackSensorCard::refresh() {
    // A key outside the table shows no row.
    menu_->setCurrentIndex(menu_->findData(QString::fromStdString(sensor_.value())));
}

}  // namespace velnor::app
