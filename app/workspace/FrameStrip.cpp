/*
 * Builds a one-row bar describing the frame currently being previewed: an include checkbox, the
 * file name, its position among frames of the same kind, a reference mark, a caution, a loading
 * spinner and two step buttons. The stack model holds the state, and the strip keeps only its
 * latest reading of the preview frame. User actions go to the model, and the model's signals lead
 * back to one refresh that rereads everything, so the order in which signals arrive does not
 * matter.
 */
#include "app/workspace/FrameStrip.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/kit/ActivitySpinner.hpp"
#include "app/kit/Panel.hpp"
#include "app/kit/AreaDivider.hpp"
#include "app/ground/Strings.hpp"
#include "app/kit/SymbolIcon.hpp"
#include "app/stacking/StackModel.hpp"
#include "app/kit/LegibleText.hpp"
#include "app/workspace/MiddleElidedLabel.hpp"
#include "app/workspace/StackInspectorView.hpp"

namespace velnor::app {

namespace {

constexpr int kIconSize = 12;

std::string_view kindName(FrameKind kind) {
    switch (kind) {
        case FrameKind::light: return "Light";
        case FrameKind::dark: return "Dark";
        case FrameKind::flat: return "Flat";
        case FrameKind::bias: return "Bias";
    }
    // Reached only if the value matches none of the enumerators above; the switch has no default,
    // so a compiler can still warn when a new kind is left out.
    return "Light";
}

/// Text in the system orange of the palette it inherits, as legible as text must be.
void setOrange(QWidget* widget) { LegibleText::setColor(widget, Panel::SystemColor::orange); }

// The button shows only an icon, so the tip doubles as its accessible name. With NoFocus, neither
// tabbing to it nor clicking it takes keyboard focus from another widget.
QToolButton* stepButton(const QString& symbol, const QString& tip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(symbolIcon(symbol));
    button->setIconSize(QSize(kIconSize, kIconSize));
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

}  // namespace

// Counts within the frame's own kind, matching by URL and starting from 1: the third of 12 darks
// gives 3 and 12. A frame missing from the list is given position 1.
std::string FrameStrip::position(const StackModel& model, const StackFrame& frame) {
    const auto list = model.frames(frame.kind);
    const auto found = std::find_if(list.begin(), list.end(), [&](const auto& row) { return row.url == frame.url; });
    const std::int64_t i = found == list.end() ? 1 : static_cast<std::int64_t>(found - list.begin()) + 1;
    return Strings::Stack::framePosition(kindName(frame.kind), i, static_cast<std::int64_t>(list.size()));
}

// Joins up to two messages, or returns nullopt so that the caller can hide the caution. The note
// counts only when the frame was auto-excluded or skipped in alignment; a warning always counts.
// Note "A" with warning "B" gives "A · B", and "B" alone gets no separator.
std::optional<std::string> FrameStrip::caution(const StackFrame& frame) {
    std::string text;
    if ((frame.autoExcluded || frame.alignmentSkipped) && frame.note) text = *frame.note;
    if (frame.warning) text += (text.empty() ? "" : " · ") + *frame.warning;
    if (text.empty()) return std::nullopt;
    return text;
}

FrameStrip::FrameStrip(StackModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("frameStrip");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget(this);
    // Set on the bar so that the child widgets inherit it.
    bar->setFont(Panel::captionFont());
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(8);

    include_ = new QCheckBox(bar);
    include_->setFocusPolicy(Qt::TabFocus);
    name_ = new MiddleElidedLabel(bar);
    position_ = new QLabel(bar);
    LegibleText::setTone(position_, Panel::Tone::secondary);
    reference_ = new QLabel(QStringLiteral("Reference"), bar);
    LegibleText::setTone(reference_, Panel::Tone::secondary);

    caution_ = new QWidget(bar);
    auto* cautionRow = new QHBoxLayout(caution_);
    cautionRow->setContentsMargins(0, 0, 0, 0);
    cautionRow->setSpacing(3);
    auto* triangle = new QLabel(caution_);
    // A pixmap has its colour and pixel ratio baked in, so it is drawn inside the callback, from
    // the label's own palette, rather than set once.
    Panel::followPalette(triangle, [triangle] {
        const QColor orange = Panel::systemColor(Panel::SystemColor::orange, triangle->palette());
        triangle->setPixmap(symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"), kIconSize, orange,
                                         triangle->devicePixelRatioF()));
    });
    cautionText_ = new QLabel(caution_);
    // QLabel guesses the format by default, so a note or warning that looks like markup would
    // otherwise be rendered as rich text.
    cautionText_->setTextFormat(Qt::PlainText);
    setOrange(cautionText_);
    cautionRow->addWidget(triangle);
    cautionRow->addWidget(cautionText_);

    spinner_ = new ActivitySpinner(bar);
    spinner_->setAccessibleName(QStringLiteral("Loading the preview"));
    spinner_->setFixedSize(12, 12);
    previous_ = stepButton(QStringLiteral("chevron.left"), QStringLiteral("Show the previous frame"), bar);
    next_ = stepButton(QStringLiteral("chevron.right"), QStringLiteral("Show the next frame"), bar);

    row->addWidget(include_);
    row->addWidget(name_, 0);
    row->addWidget(position_);
    row->addWidget(reference_);
    row->addWidget(caution_);
    // Takes the spare width, which keeps the spinner and step buttons at the right edge.
    row->addStretch(1);
    row->addWidget(spinner_);
    row->addWidget(previous_);
    row->addWidget(next_);
    // The file name gives way first when the strip is narrow.
    name_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    row->setStretchFactor(name_, 0);

    column->addWidget(bar);
    column->addWidget(new AreaDivider(this));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    // Listens to clicked, not toggled: clicked is not emitted by setChecked, so a refresh cannot
    // write back to the model. Qt has already flipped the box by now, and the refresh sets it to
    // whatever the model then reports.
    connect(include_, &QCheckBox::clicked, this, [this](bool checked) {
        if (frame_) model_.setIncluded(checked, {frame_->url});
        refresh();
    });
    // Stepping does not refresh directly; the strip redraws when one of the signals connected
    // below arrives.
    connect(previous_, &QToolButton::clicked, this, [this] { model_.stepPreview(-1); });
    connect(next_, &QToolButton::clicked, this, [this] { model_.stepPreview(1); });

    connect(&model_, &StackModel::framesChanged, this, &FrameStrip::refresh);
    connect(&model_, &StackModel::previewURLChanged, this, &FrameStrip::refresh);
    connect(&model_, &StackModel::versionsChanged, this, &FrameStrip::refresh);
    connect(&model_, &StackModel::loadedRecordMasterChanged, this, &FrameStrip::refresh);
    connect(&model_.previews(), &FramePreviews::isLoadingChanged, this, &FrameStrip::refresh);
    // Fills the strip once at the start, as no signal may have arrived yet.
    refresh();
}

// Safe to call repeatedly, since it sets each state from the model. Without a preview frame, the
// checkbox, name, position, reference and caution are hidden, while the step buttons stay visible.
void FrameStrip::refresh() {
    // Kept in a member because the checkbox handler needs the URL of the frame on display.
    frame_ = model_.previewFrame();
    const bool shown = frame_.has_value();
    include_->setVisible(shown);
    name_->setVisible(shown);
    position_->setVisible(shown);
    if (frame_) {
        const QString name = QString::fromStdString(frame_->url.filename().string());
        {
            // Keeps the box's signals quiet while code, not the user, changes its state.
            const QSignalBlocker blocker(include_);
            include_->setChecked(frame_->included);
        }
        include_->setAccessibleName(QStringLiteral("Include ") + name);
        name_->setFullText(name);
        name_->setToolTip(QString::fromStdString(frame_->url.string()));
        position_->setText(QString::fromStdString(position(model_, *frame_)));
    }
    const auto reference = model_.markedReference();
    // Both optionals must hold a value before the URLs are compared; with either empty, the mark
    // is hidden.
    reference_->setVisible(frame_ && reference && *reference == frame_->url);
    const auto warning = frame_ ? caution(*frame_) : std::nullopt;
    caution_->setVisible(warning.has_value());
    if (warning) {
        cautionText_->setText(QString::fromStdString(*warning));
        caution_->setToolTip(QString::fromStdString(*warning));
    }
    // Depends only on the loader, so it can show even when there is no preview frame.
    spinner_->setVisible(model_.previews().isLoading());
}

}  // namespace velnor::app
