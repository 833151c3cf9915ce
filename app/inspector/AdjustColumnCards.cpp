// The Process, Color and Crop cards of the adjust inspector.

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

#include "app/canvas/CropCard.hpp"
#include "app/document/CropSession.hpp"
#include "app/model/SkyMaskSession.hpp"
#include "app/kit/PanelCards.hpp"
#include "app/inspector/AdjustColumn.hpp"
#include "app/kit/Panel.hpp"
#include "app/kit/SliderRow.hpp"
#include "app/model/AppModel.hpp"
#include "app/inspector/ProcessToolRows.hpp"
#include "app/kit/HelpPopover.hpp"
#include "app/ground/Strings.hpp"

namespace velnor::app {

namespace {

using Choice = AppModel::SkyGradientChoice;

}  // namespace

// ---- Process card ----

PanelCard* InspectorView::buildProcessCard() {
    // The card's open state starts from the model's settings, with true as the fallback handed to
    // flag(), and each toggle is written back under the same key.
    auto* card = new PanelCard(QStringLiteral("Process"), flag(processExpandedKey, true));
    card->setObjectName("processCard");
    connect(card, &PanelCard::expandedChanged, this, [this](bool open) { setFlag(processExpandedKey, open); });

    auto* row = new QWidget;
    row->setObjectName("skyGradientRow");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(new QLabel(QStringLiteral("Sky gradient"), row), 0, Qt::AlignBaseline);
    layout->addWidget(new HelpPopover(QString::fromUtf8(skyGradientHelp), std::nullopt, row), 0, Qt::AlignVCenter);
    skyGradientPicker_ = new QComboBox(row);
    skyGradientPicker_->setObjectName("skyGradientPicker");
    skyGradientPicker_->setAccessibleName(QStringLiteral("Sky gradient"));
    skyGradientPicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    skyGradientPicker_->setFont(Panel::rowFont());  // the row's small controls
    skyGradientPicker_->addItem(QStringLiteral("Off"), static_cast<int>(Choice::off));
    skyGradientPicker_->addItem(QStringLiteral("Automatic"), static_cast<int>(Choice::automatic));
    skyGradientPicker_->addItem(QStringLiteral("By hand"), static_cast<int>(Choice::byHand));
    // QComboBox emits activated for a user's pick and not for setCurrentIndex(), so
    // updateSkyGradientRow() can move the picker without entering this handler again. The closing
    // refresh reads the model back, so a pick that editable() turned down does not stay on screen.
    connect(skyGradientPicker_, &QComboBox::activated, this, [this](int index) {
        const auto choice = static_cast<Choice>(skyGradientPicker_->itemData(index).toInt());
        // activated also fires when the current entry is picked again; the comparison keeps that
        // from reaching the model as a change.
        if (editable() && choice != model_.skyGradientChoice()) model_.setSkyGradientChoice(choice);
        updateSkyGradientRow();
    });
    layout->addWidget(skyGradientPicker_, 0, Qt::AlignBaseline);
    layout->addStretch(1);
    card->addRow(row);

    // A fit that would have cut part of the picture far below the sky is not
    // taken off: said under the row that asked for it.
    skyFitRefused_ = new QLabel;
    skyFitRefused_->setObjectName("skyFitRefused");
    skyFitRefused_->setWordWrap(true);
    skyFitRefused_->setFont(Panel::captionFont());
    Panel::setTone(skyFitRefused_, Panel::Tone::secondary);
    skyFitRefused_->hide();
    card->addRow(skyFitRefused_);

    // The boxes' Edit button sits on a line of its own, at the right: beside
    // the picker it would make the row wider than the narrowest column.
    auto* editRow = new QWidget;
    editRow->setObjectName("skySamplesEditRow");
    auto* editLayout = new QHBoxLayout(editRow);
    editLayout->setContentsMargins(0, 0, 0, 0);
    editLayout->addStretch(1);
    skySamplesEdit_ = new QPushButton(QStringLiteral("Edit"), editRow);
    skySamplesEdit_->setObjectName("skySamplesEdit");
    skySamplesEdit_->setFont(Panel::rowFont());
    connect(skySamplesEdit_, &QPushButton::clicked, this, [this] {
        if (editable()) model_.beginSkySamplesEditing();
    });
    editLayout->addWidget(skySamplesEdit_);
    card->addRow(editRow);

    // The rows start from the model's present values and report back through two callbacks. The
    // second looks at openSettings_ only when it runs, so setOpenSettings() may be called after
    // the card is built.
    processToolRows_ = new ProcessToolRows(
        model_.processDraft(), model_.engines(), model_.processFailure(), &model_.processTools(),
        [this](const ProcessSettings& draft) {
            if (editable()) model_.setProcessDraft(draft);
        },
        [this] {
            if (openSettings_) openSettings_();
        });
    card->addRow(processToolRows_);
    return card;
}

// Moves the signal connection from the session followed so far to the model's present one, if
// there is one. It does not refresh the row itself.
void InspectorView::followSkyMaskSession() {
    // The QPointer turns null when its session is destroyed, so a dead session is skipped.
    // disconnect(this) drops every connection from that session to this view, including any made
    // elsewhere.
    if (followedSkyMaskSession_) followedSkyMaskSession_->disconnect(this);
    followedSkyMaskSession_ = model_.skyMaskSession().get();
    // An editor opened for "By hand" turns its session to hand marks after opening it.
    if (followedSkyMaskSession_) {
        connect(followedSkyMaskSession_, &SkyMaskSession::byHandChanged, this, [this] { updateSkyGradientRow(); });
    }
}

// Brings the picker, the Edit line and the refusal sentence in line with the model. It only reads
// the model, so it can be called after any change, including an edit that was turned down.
void InspectorView::updateSkyGradientRow() {
    {
        // setCurrentIndex() emits currentIndexChanged; blocking it keeps this refresh from looking
        // like a new choice to a listener.
        const QSignalBlocker blocker(skyGradientPicker_);
        skyGradientPicker_->setCurrentIndex(skyGradientPicker_->findData(static_cast<int>(model_.skyGradientChoice())));
    }
    // The Edit line needs removal switched on in the draft, hand-marked boxes, and no session open
    // yet; while the box editor is open the line disappears.
    const bool editsBoxes =
        model_.processDraft().removeGradient && model_.skyMaskByHand() && !model_.skyMaskSession();
    skySamplesEdit_->setVisible(editsBoxes);
    // The parent is the line that holds only this button and a stretch; hiding it as well keeps an
    // empty row out of the card.
    skySamplesEdit_->parentWidget()->setVisible(editsBoxes);
    skySamplesEdit_->setEnabled(model_.skySampleReport().has_value());
    const auto& report = model_.skySampleReport();
    // Both the recipe and the draft must ask for removal. When the draft has it off while the
    // recipe still has it on, the sentence is hidden, even if the report still carries a refusal.
    const bool refused = model_.recipe().removeGradient && model_.processDraft().removeGradient && report &&
                         report->refusedPush.has_value();
    // refused includes the check that refusedPush holds a value, so the text is built only inside
    // this branch.
    if (refused) {
        skyFitRefused_->setText(QString::fromStdString(Strings::Inspector::gradientFitRefused(*report->refusedPush)));
    }
    skyFitRefused_->setVisible(refused);
}

// ---- Color card ----

PanelCard* InspectorView::buildColorCard() {
    auto* card = new PanelCard(QStringLiteral("Color"), flag(colorExpandedKey, true));
    card->setObjectName("colorCard");
    connect(card, &PanelCard::expandedChanged, this, [this](bool open) { setFlag(colorExpandedKey, open); });

    palettePicker_ = new QComboBox;
    palettePicker_->setObjectName("palettePicker");
    palettePicker_->setFont(Panel::rowFont());
    palettePicker_->setFrame(false);
    // Each entry carries the palette's string form as its data, which the handler turns back into
    // a palette, so labels can change freely. Everything but natural is labelled Hubble: a palette
    // added to the list needs its own label here.
    for (velnor::Palette palette : velnor::Palettes::all) {
        const QString raw = QString::fromStdString(std::string(velnor::toString(palette)));
        palettePicker_->addItem(palette == velnor::Palette::natural ? QStringLiteral("Natural")
                                                                    : QStringLiteral("Hubble"),
                                raw);
    }
    connect(palettePicker_, &QComboBox::activated, this, [this](int index) {
        const auto palette = velnor::Palettes::fromString(palettePicker_->itemData(index).toString().toStdString());
        // A string that names no palette leaves the recipe alone; updatePickers() then runs in
        // either case.
        if (palette) editRecipe([&](velnor::Recipe& r) { r.palette = *palette; });
        updatePickers();
    });
    paletteRow_ = pickerRow(QStringLiteral("Palette"), QString::fromUtf8(paletteHelp), palettePicker_, true);
    paletteRow_->setObjectName("paletteRow");
    card->addRow(paletteRow_);
    oiiiRow_ = makeSliderRow(velnor::ParameterDescriptor::oiiiStrength(), recipeField(&velnor::Recipe::oiiiStrength));
    card->addRow(oiiiRow_);

    // Temperature and tint go through recipe methods, not a plain double member, so recipeField()
    // cannot bind them. The getter asks the model at each call and so follows a replaced recipe.
    Binding<double> temperature{[this] { return model_.recipe().temperature(); },
                                [this](double value) { editRecipe([&](velnor::Recipe& r) { r.setTemperature(value); }); }};
    temperatureRow_ = makeSliderRow(velnor::ParameterDescriptor::temperature(), std::move(temperature));
    card->addRow(temperatureRow_);
    Binding<double> tint{[this] { return model_.recipe().tint(); },
                         [this](double value) { editRecipe([&](velnor::Recipe& r) { r.setTint(value); }); }};
    tintRow_ = makeSliderRow(velnor::ParameterDescriptor::tint(), std::move(tint));
    card->addRow(tintRow_);
    saturationRow_ = makeSliderRow(velnor::ParameterDescriptor::saturation(), recipeField(&velnor::Recipe::saturation));
    card->addRow(saturationRow_);
    removeGreenRow_ =
        makeSliderRow(velnor::ParameterDescriptor::removeGreen(), recipeField(&velnor::Recipe::removeGreen));
    card->addRow(removeGreenRow_);
    return card;
}

// Compares the keys the model wants shown with the rows in retiredRows_, then removes and adds
// only the differences. colorCard_ and removeGreenRow_ must already be set.
void InspectorView::syncRetiredRows(bool animated) {
    const std::set<std::string>& shown = model_.shownRetiredColorKeys();
    QVBoxLayout* layout = colorCard_->contentLayout();
    // index is the layout place of the next shown row. With Remove Green at 4 and only the blue
    // row shown, blue sits at 5; when red appears it is inserted at 5 and blue moves to 6.
    int index = layout->indexOf(removeGreenRow_) + 1;
    for (const RetiredColorRow& row : allRetiredColorRows()) {
        const std::string& key = row.descriptor.key;
        const auto existing = retiredRows_.find(key);
        if (shown.count(key) == 0) {
            if (existing == retiredRows_.end()) continue;
            // The pointer is copied out first because erasing the entry invalidates the iterator.
            // Taking the row out of the layout at once keeps index right for the rows after it,
            // although the widget lives a little longer.
            SliderRow* gone = existing->second;
            retiredRows_.erase(existing);
            layout->removeWidget(gone);
            gone->hide();
            gone->setProperty("retiring", true);
            // Its own reset may be what removed it: deleted once that returns.
            gone->deleteLater();
            continue;
        }
        if (existing == retiredRows_.end()) {
            // The descriptor row is captured by value, so the reset callback does not depend on
            // the loop's reference.
            SliderRow* added = makeSliderRow(row.descriptor, recipeField(row.key), [this, row] {
                if (editable()) model_.resetRetiredColorRow(row);
            });
            added->setObjectName(QString::fromStdString(key) + "Row");
            // Hidden before it is inserted, so it does not show until revealRow() brings it in;
            // animation is requested only while this view is visible.
            added->hide();
            layout->insertWidget(index, added);
            retiredRows_.emplace(key, added);
            revealRow(added, true, animated && isVisible());
        }
        ++index;
    }
}

// ---- Crop card ----

CropCard* InspectorView::buildCropCard() {
    // The off state and the empty rectangle are only starting values: updateCrop() sets them from
    // the model before the card is returned.
    auto* card = new CropCard(false, flag(cropExpandedKey, true), QString::fromUtf8(cropHelp), velnor::CropRect{},
                              false);
    card->setObjectName("cropCard");
    connect(card, &SwitchCard::expandedChanged, this, [this](bool open) { setFlag(cropExpandedKey, open); });
    // Switching on opens the editor and stores no crop by itself; switching off clears the crop.
    connect(card, &SwitchCard::isOnChanged, this, [this](bool on) {
        if (editable()) {
            if (on) model_.beginCropEditing();
            else model_.clearCrop();
        }
        // The switch reads the model again: the editor may not have opened.
        updateCrop();
    });
    connect(card, &CropCard::edit, this, [this] {
        if (editable()) model_.beginCropEditing();
    });
    // Set here, before the return, because updateCrop() writes through cropCard_.
    cropCard_ = card;
    updateCrop();
    return card;
}

// An open session takes precedence over the recipe. With no stored crop, opening the editor turns
// the switch on and shows the draft's size; if the session ends without a crop, the card goes back
// to off with an empty rectangle.
void InspectorView::updateCrop() {
    const std::shared_ptr<CropSession>& session = model_.cropSession();
    const std::optional<velnor::CropRect>& crop = model_.recipe().crop;
    cropCard_->setOn(session != nullptr || crop.has_value());
    cropCard_->setSize(session ? session->draft() : crop.value_or(velnor::CropRect{}));
    cropCard_->setEditing(session != nullptr);
}

// Lets go of the earlier session before following the present one, so updateCrop() runs for draft
// changes of the open editor only. The pointer does not own the session.
void InspectorView::followCropSession() {
    if (followedCropSession_) followedCropSession_->disconnect(this);
    followedCropSession_ = model_.cropSession().get();
    if (followedCropSession_) {
        connect(followedCropSession_, &CropSession::draftChanged, this, [this] { updateCrop(); });
    }
}

}  // namespace velnor::app
