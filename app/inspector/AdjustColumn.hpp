#pragma once
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/kit/ValueBinding.hpp"
#include "app/model/RetiredColorRows.hpp"
#include "core/develop/ParameterDescriptor.hpp"
#include "core/develop/Recipe.hpp"

class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace velnor::app {

class AdvancedRows;
class AppModel;
class CaptionLabel;
class CropCard;
class CropSession;
class HistogramView;
class PanelCard;
class ProcessToolRows;
class SkyMaskSession;
class SliderRow;

/// The adjust inspector: the column in which the open master is developed.
/// Without a document whose recipe is in place it shows a slider symbol and
/// "Open a master to tune it."; with one, a scrolling column of the Process,
/// Stretch, Color and Crop cards, every control reading and editing the window
/// model's recipe or calling one of its operations. The whole panel is disabled while a chain run cannot show
/// edits live and while the crop or object-box editor is open. Whether each
/// card (and the Stretch card's Advanced group) is open is kept in the
/// model's settings and written at every toggle. GUI thread only.
class InspectorView : public QWidget {
    Q_OBJECT
public:
    using RetiredColorRow = velnor::app::RetiredColorRow;

    /// Shadow tint red, then shadow tint blue.
    static const std::vector<RetiredColorRow>& allRetiredColorRows() { return velnor::app::allRetiredColorRows(); }
    /// The rows, in their order, whose field in `recipe` differs from the default.
    static std::vector<RetiredColorRow> retiredColorRows(const velnor::Recipe& recipe) {
        return velnor::app::retiredColorRows(recipe);
    }

    // The card states, in the model's settings.
    static constexpr const char* stretchExpandedKey = "inspector.stretch.expanded";
    static constexpr const char* stretchAdvancedKey = "inspector.stretch.advanced";
    static constexpr const char* processExpandedKey = "inspector.process.expanded";
    static constexpr const char* colorExpandedKey = "inspector.colour.expanded";
    static constexpr const char* cropExpandedKey = "inspector.crop.expanded";

    static constexpr int minimumColumnWidth = 280;
    static constexpr int idealColumnWidth = 320;
    static constexpr int maximumColumnWidth = 380;

    static constexpr const char* emptyText = "Open a master to tune it.";
    /// The caption while the starting tone is measured.
    static constexpr const char* measuringToneText = "Measuring the starting tone\u2026";
    static constexpr const char* autoHelp =
        "Black point to the histogram's left edge (clips 0.01%). Sky Target stays where you set it.";
    static constexpr const char* histogramHelp =
        "Tone distribution of the preview, per channel. Drag the tick to set the sky target and the arrow to set "
        "the black point; hold Option (Alt or Ctrl) while you drag the arrow to see what clips. A mark in a top "
        "corner warns of clipping.";
    static constexpr const char* modeHelp =
        "Contrast: finished MTF look. GHS: two-pass hyperbolic stretch, the starless default. Flat Export: bright "
        "flat hand-off for Photoshop.";
    static constexpr const char* paletteHelp =
        "How a duo-band picture's two bands become color. Natural: as recorded, H-alpha red and OIII teal. Hubble: "
        "H-alpha toward gold and OIII blue, the look of the Hubble palette (there is no sulphur band, so it is a "
        "recoloring, not SHO). The stars keep their color.";
    static constexpr const char* skyGradientHelp =
        "Fits the sky around the object, a nebula, a galaxy or a cluster, and subtracts the light pollution, per "
        "channel. Automatic: the app picks the object boxes that stay out of the fit. By hand: your set, started "
        "from the app's choice; Edit shows the boxes in orange on the picture, click a box to add it or take it "
        "out, drag to do many. The picture rebuilds once when you press Done.";
    static constexpr const char* cropHelp =
        "Cuts the master to a rectangle before anything else, so the stretch is measured on what you keep. Drag on "
        "the image, then press Done.";

    /// The inspector of `model`'s window; the card states come from `model.settings()`.
    explicit InspectorView(AppModel& model, QWidget* parent = nullptr);
    ~InspectorView() override;

    /// What the outside-tool rows call to open the Settings window (after
    /// choosing its Tools pane); without it their button does nothing more.
    void setOpenSettings(std::function<void()> openSettings);

    /// Whether the panel (not the empty state) shows: a document is open and
    /// its recipe is in place (not while its master is read, nor after it
    /// could not be opened).
    bool showsPanel() const;
    /// Whether the panel's controls take input now.
    bool panelEnabled() const;
    /// GHS on a star-separated master: the Dust Contrast row shows.
    bool showsDustContrast() const;
    /// "Clipped: {p}% black" of the model's clipped share.
    QString clipCaption() const;

    // The parts, for the window and for tests.
    QWidget* emptyState() const { return emptyState_; }
    QScrollArea* scrollArea() const { return scroll_; }
    /// The column of cards inside the scroll area (disabled with the panel).
    QWidget* panel() const { return panel_; }
    /// Room left below the last card after a fold, until scrolled out of view.
    int footRoom() const { return footRoom_; }
    PanelCard* processCard() const { return processCard_; }
    PanelCard* stretchCard() const { return stretchCard_; }
    PanelCard* colorCard() const { return colorCard_; }
    CropCard* cropCard() const { return cropCard_; }
    QWidget* autoAccessory() const { return autoAccessory_; }
    QPushButton* autoButton() const { return autoButton_; }
    HistogramView* histogram() const { return histogram_; }
    CaptionLabel* clipCaptionLabel() const { return clipCaption_; }
    /// Spins beside the caption while the starting tone is measured.
    QWidget* toneSpinner() const { return toneSpinner_; }
    AdvancedRows* advancedRows() const { return advanced_; }
    QComboBox* modePicker() const { return modePicker_; }
    QWidget* paletteRow() const { return paletteRow_; }
    QComboBox* palettePicker() const { return palettePicker_; }
    QComboBox* skyGradientPicker() const { return skyGradientPicker_; }
    QPushButton* skySamplesEditButton() const { return skySamplesEdit_; }
    /// The sentence under the sky gradient row when the fit was not taken off.
    QLabel* skyFitRefusedLabel() const { return skyFitRefused_; }
    ProcessToolRows* processToolRows() const { return processToolRows_; }
    /// The panel's slider row of a parameter key (shown or not); null when there is none.
    SliderRow* sliderRow(const std::string& key) const;

    QSize sizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    /// Gives the texts their tones and draws the symbol in the current palette, following every change.
    void applyColors();
    // Building.
    void buildEmptyState();
    void buildPanel();
    PanelCard* buildProcessCard();
    PanelCard* buildStretchCard();
    PanelCard* buildColorCard();
    CropCard* buildCropCard();
    QWidget* pickerRow(const QString& text, const QString& help, QComboBox* picker, bool rowFont);
    SliderRow* makeSliderRow(const velnor::ParameterDescriptor& descriptor, Binding<double> value,
                             std::function<void()> reset = {});
    void replaceSliderRow(SliderRow*& row, SliderRow* replacement);
    void wireModel();

    // Editing.
    /// Whether an edit from the panel may reach the model now.
    bool editable() const;
    /// Applies `change` to a copy of the recipe and stores it when it differs.
    void editRecipe(const std::function<void(velnor::Recipe&)>& change);
    Binding<double> recipeField(double velnor::Recipe::*field);
    void reportGesture(bool active, const std::string& key);

    // Following the model.
    void documentDidChange();
    /// The panel while a document is open or opening, else the empty state
    /// (also for a document whose master could not be opened).
    void showPanelOrEmptyState();
    void recipeDidChange();
    void updateEnabled();
    void updateRows(bool animated);
    void updateCaption();
    /// The rows the starting tone sets wait for it while it is measured.
    void followStartingTone();
    void updatePickers();
    void updateSkyGradientRow();
    void updateCrop();
    void followCropSession();
    /// Follows the open object-box session's mode, which the sky gradient picker shows.
    void followSkyMaskSession();
    void syncRetiredRows(bool animated);
    void refreshSliders();
    void setFlag(const char* key, bool value);
    bool flag(const char* key, bool fallback) const;
    /// After a click on a header folded or opened what lies below it: keeps
    /// the header where it was in the view (under the pointer), leaving room
    /// at the foot of the column when it became too short to stay scrolled.
    void holdInPlace();
    /// Gives back the room at the foot that is no longer in view.
    void trimFootRoom();
    /// Lays the cards and the column out now, the scroll area's range with them.
    void layOutColumn();
    void setFootRoom(int room);

    AppModel& model_;
    std::function<void()> openSettings_;
    velnor::StretchMode shownMode_;
    velnor::StarRendering shownStarRendering_;

    QStackedLayout* stack_ = nullptr;
    QWidget* emptyState_ = nullptr;
    QLabel* emptySymbol_ = nullptr;
    QLabel* emptyText_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* panel_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    /// Room below the last card, kept so that a fold does not scroll the column.
    int footRoom_ = 0;

    PanelCard* processCard_ = nullptr;
    QComboBox* skyGradientPicker_ = nullptr;
    QPushButton* skySamplesEdit_ = nullptr;
    QLabel* skyFitRefused_ = nullptr;
    ProcessToolRows* processToolRows_ = nullptr;

    PanelCard* stretchCard_ = nullptr;
    QWidget* autoAccessory_ = nullptr;
    QPushButton* autoButton_ = nullptr;
    HistogramView* histogram_ = nullptr;
    CaptionLabel* clipCaption_ = nullptr;
    QWidget* toneSpinner_ = nullptr;
    SliderRow* skyTargetRow_ = nullptr;
    SliderRow* starStretchRow_ = nullptr;
    SliderRow* blackLevelRow_ = nullptr;
    SliderRow* contrastRow_ = nullptr;
    AdvancedRows* advanced_ = nullptr;
    QComboBox* modePicker_ = nullptr;
    SliderRow* colorGripRow_ = nullptr;
    SliderRow* dustContrastRow_ = nullptr;

    PanelCard* colorCard_ = nullptr;
    QWidget* paletteRow_ = nullptr;
    QComboBox* palettePicker_ = nullptr;
    SliderRow* oiiiRow_ = nullptr;
    SliderRow* temperatureRow_ = nullptr;
    SliderRow* tintRow_ = nullptr;
    SliderRow* saturationRow_ = nullptr;
    SliderRow* removeGreenRow_ = nullptr;
    /// The retired colour rows shown, by descriptor key.
    std::map<std::string, SliderRow*> retiredRows_;

    CropCard* cropCard_ = nullptr;
    QPointer<CropSession> followedCropSession_;
    QPointer<SkyMaskSession> followedSkyMaskSession_;
};

}  // namespace velnor::app
