/*
 * Shows the picture with the sample boxes drawn over it, and turns left-button clicks and drags
 * into strokes that mark boxes as object or sky. The host owns the picture, the report and the
 * session, which are read afresh when needed; the editor itself keeps little more than the brush,
 * the pointer and whether a stroke is running. Mouse positions go through mapping() into master
 * coordinates before they reach the host, and report boxes come back through the same mapping to
 * be painted. Changes in the session arrive by signals that set the controls again and repaint.
 * When the host's picture, report, banner or session changes, refresh() has to run, because it
 * follows the current session and lays the bars out again.
 */
#include "app/canvas/SkySampleEditor.hpp"

#include <QActionGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>

#include <algorithm>
#include <cmath>

#include "app/canvas/CanvasModeBar.hpp"
#include "app/ground/CropMath.hpp"
#include "app/canvas/OverlayBars.hpp"
#include "app/model/SkyMaskSession.hpp"
#include "app/model/SkySampleEditorHost.hpp"
#include "app/kit/Panel.hpp"
#include "app/kit/SymbolIcon.hpp"
#include "core/gradient/ObjectBoxPicker.hpp"

namespace velnor::app {

namespace {

using SampleReport = GradientRemover::SampleReport;
using SampleStatus = GradientRemover::SampleStatus;

constexpr int kBarMaxWidth = 560;
constexpr int kBarTop = 12;
constexpr int kColumnSpacing = 10;
constexpr int kHintBottom = 16;
constexpr int kSliderWidth = 140;
constexpr int kControlSpacing = 4;

/// The hint at the bottom: caption text in the secondary colour on a capsule of the window's material.
class HintCapsule : public QLabel {
public:
    HintCapsule(const QString& text, QWidget* parent) : QLabel(text, parent) {
        setFont(Panel::captionFont());
        setContentsMargins(10, 5, 10, 5);
        setAlignment(Qt::AlignCenter);
        Panel::setTone(this, Panel::Tone::secondary);
        // The hint lies over the picture, so clicks must pass through it for the boxes underneath
        // to stay reachable.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            // The inner block ends this painter before QLabel::paintEvent opens its own, since a
            // widget can have only one active painter at a time.
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            QColor fill = palette().color(QPalette::Window);
            fill.setAlphaF(0.85);
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            const QRectF r = QRectF(rect());
            painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        }
        QLabel::paintEvent(event);
    }
};

/// Opens a button's menu under it. The buttons carry no menu of their own, so no
/// menu arrow takes room in the bar.
void popUp(QToolButton* button, QMenu* menu) { menu->popup(button->mapToGlobal(QPoint(0, button->height()))); }

// Both object statuses get the orange fill and frame in paintEvent; a box with another status gets
// the thin white line.
bool isObject(SampleStatus status) { return status == SampleStatus::object || status == SampleStatus::forcedObject; }

struct Confirmation {
    QString title;
    QString message;
};

Confirmation confirmationOf(SkySampleEditor::StartOver choice) {
    if (choice == SkySampleEditor::StartOver::suggested)
        return {QStringLiteral("Start over with the suggested boxes?"),
                QStringLiteral("The boxes you marked in this session will be lost.")};
    return {QStringLiteral("Clear all marked boxes?"),
            QStringLiteral("Every box counts as sky until you mark boxes again.")};
}

}  // namespace

// The brush is read from settings_, not from the parameter, which has been moved from by then.
// Members initialise in declaration order, so settings_ has to stay declared before brush_.
SkySampleEditor::SkySampleEditor(SkySampleEditorHost& host, Settings settings, QWidget* parent)
    : QWidget(parent), host_(host), settings_(std::move(settings)), brush_(SkyMaskBrushes::load(settings_)) {
    // Without tracking, moves arrive only while a button is down, and the brush outline would not
    // follow a hovering pointer.
    setMouseTracking(true);

    bar_ = new CanvasModeBar(QStringLiteral("Object Boxes"), kBarMaxWidth, this);
    // A press on an empty part of the bar would otherwise propagate to the editor and start a
    // stroke on the boxes behind it.
    bar_->setAttribute(Qt::WA_NoMousePropagation);
    connect(bar_, &CanvasModeBar::cancelled, this, [this] { host_.cancelSkySamplesEditing(); });
    connect(bar_, &CanvasModeBar::done, this, [this] { host_.finishSkySamplesEditing(); });

    // The editor's controls sit closer together than the bar's own items, so that
    // with the title, Cancel and Done they fit the bar's 560 points.
    auto* controls = new QWidget;
    auto* controlsRow = new QHBoxLayout(controls);
    controlsRow->setContentsMargins(0, 0, 0, 0);
    controlsRow->setSpacing(kControlSpacing);

    brushButton_ = new QToolButton(controls);
    brushButton_->setAutoRaise(true);
    brushButton_->setIcon(symbolIcon(QStringLiteral("paintbrush")));
    brushButton_->setToolTip(QStringLiteral("Brush Size"));
    brushButton_->setAccessibleName(QStringLiteral("Brush Size"));
    auto* brushMenu = new QMenu(brushButton_);
    brushMenu_ = brushMenu;
    brushes_ = new QActionGroup(brushMenu);
    brushes_->setExclusive(true);
    for (const SkyMaskBrush brush : SkyMaskBrushes::all) {
        QAction* action = brushMenu->addAction(SkyMaskBrushes::label(brush));
        action->setCheckable(true);
        // The raw value is the key by which syncControls() and brushAction() find the action
        // again.
        action->setData(SkyMaskBrushes::raw(brush));
        brushes_->addAction(action);
        connect(action, &QAction::triggered, this, [this, brush] { setBrush(brush); });
    }
    connect(brushButton_, &QToolButton::clicked, this, [this] { popUp(brushButton_, brushMenu_); });
    controlsRow->addWidget(brushButton_);

    // The slider is named by its tooltip: a text label beside it would not fit the bar.
    sensitivity_ = new QWidget(controls);
    auto* sensitivityRow = new QHBoxLayout(sensitivity_);
    sensitivityRow->setContentsMargins(0, 0, 0, 0);
    slider_ = new QSlider(Qt::Horizontal, sensitivity_);
    slider_->setAccessibleName(QStringLiteral("Sensitivity"));
    slider_->setToolTip(QStringLiteral("Sensitivity"));
    slider_->setFixedWidth(kSliderWidth);
    // A slider holds whole numbers, so sensitivityStepsPerUnit steps make one unit of sensitivity.
    // The value handler divides by the same factor that syncControls() multiplies by; the two must
    // change together.
    slider_->setRange(static_cast<int>(ObjectBoxPicker::sensitivityRange.lowerBound * sensitivityStepsPerUnit),
                      static_cast<int>(ObjectBoxPicker::sensitivityRange.upperBound * sensitivityStepsPerUnit));
    slider_->setSingleStep(sensitivityStepsPerUnit / 10);
    slider_->setPageStep(sensitivityStepsPerUnit);
    slider_->setAttribute(Qt::WA_MacSmallSize);
    sensitivityRow->addWidget(slider_);
    // Only the user's moves should arrive here: syncControls() blocks the slider's signals while
    // it sets the value. Without a session the move has no effect.
    connect(slider_, &QSlider::valueChanged, this, [this](int value) {
        if (SkyMaskSession* session = host_.skyMaskSession())
            session->setSensitivity(static_cast<double>(value) / sensitivityStepsPerUnit);
    });
    controlsRow->addWidget(sensitivity_);

    startOverButton_ = new QToolButton(controls);
    startOverButton_->setAutoRaise(true);
    startOverButton_->setText(QStringLiteral("Start Over"));
    startOverButton_->setIcon(symbolIcon(QStringLiteral("arrow.counterclockwise")));
    startOverButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    startOverButton_->setIconSize(QSize(14, 14));
    QFont small = startOverButton_->font();
    small.setPointSizeF(small.pointSizeF() - 1);
    startOverButton_->setFont(small);
    auto* startOverMenu = new QMenu(startOverButton_);
    startOverMenu_ = startOverMenu;
    suggested_ = startOverMenu->addAction(QStringLiteral("Suggested Boxes"));
    noBoxes_ = startOverMenu->addAction(QStringLiteral("No Boxes"));
    connect(suggested_, &QAction::triggered, this, [this] { startOver(StartOver::suggested); });
    connect(noBoxes_, &QAction::triggered, this, [this] { startOver(StartOver::none); });
    // Which items are enabled depends on the report as well as the samples, and follow() listens
    // to the session alone, so the state is worked out again just before the menu opens.
    connect(startOverMenu, &QMenu::aboutToShow, this, &SkySampleEditor::syncControls);
    connect(startOverButton_, &QToolButton::clicked, this, [this] { popUp(startOverButton_, startOverMenu_); });
    controlsRow->addWidget(startOverButton_);
    bar_->addControl(controls);

    exclusion_ = new ExclusionBar(this);
    exclusion_->setAttribute(Qt::WA_NoMousePropagation);
    exclusion_->hide();

    hint_ = new HintCapsule(QStringLiteral("Click a box to add or remove it. Drag to change many."), this);

    // Comes last because it uses the bar, the banner, the hint and the controls created above.
    refresh();
}

// QObject would cut these connections only in its own destructor, after this class's members are
// gone. Cutting them here keeps a session signal from running the handler on destroyed members.
SkySampleEditor::~SkySampleEditor() {
    for (const auto& connection : connections_) disconnect(connection);
}

// Runs on each refresh, so an unchanged session returns early; otherwise its signals would be
// connected again and the handler would run several times per change. A null session drops the old
// connections and leaves nothing followed.
void SkySampleEditor::follow(SkyMaskSession* session) {
    if (followed_ == session) return;
    for (const auto& connection : connections_) disconnect(connection);
    connections_.clear();
    followed_ = session;
    if (!session) return;
    const auto changed = [this] {
        syncControls();
        update();
    };
    connections_.push_back(connect(session, &SkyMaskSession::samplesChanged, this, changed));
    connections_.push_back(connect(session, &SkyMaskSession::byHandChanged, this, changed));
    connections_.push_back(connect(session, &SkyMaskSession::sensitivityChanged, this, changed));
}

void SkySampleEditor::refresh() {
    follow(host_.skyMaskSession());
    // The text is set before layoutChildren(), which takes the banner's size from it. With no
    // banner the old text stays, but the layout hides the bar.
    if (const auto banner = host_.visibleExclusionBanner()) exclusion_->setText(*banner);
    syncControls();
    layoutChildren();
    update();
}

void SkySampleEditor::syncControls() {
    // setChecked() does not emit triggered, so this does not call setBrush() again, which itself
    // calls this method.
    for (QAction* action : brushes_->actions())
        action->setChecked(action->data().toInt() == SkyMaskBrushes::raw(brush_));

    SkyMaskSession* session = host_.skyMaskSession();
    sensitivity_->setVisible(session != nullptr);
    if (session) {
        // Without the blocker, the rounded slider value would be written back into the session.
        // Were there 100 steps per unit, a sensitivity of 2.346 would give step 235 and return as
        // 2.35.
        const QSignalBlocker quiet(slider_);
        slider_->setValue(static_cast<int>(std::lround(session->sensitivity() * sensitivityStepsPerUnit)));
    }

    const SampleReport* report = host_.skySampleReport();
    // Stands in for the samples when there is no session. It must live as long as the reference
    // bound to it below.
    const std::vector<SkySample> none;
    const auto& samples = session ? session->samples() : none;
    // A missing report is compared as an empty one, and a missing session as no samples. "No
    // Boxes" needs a session that has at least one sample to clear.
    suggested_->setEnabled(!isAutomatic(report ? *report : SampleReport::empty, samples));
    noBoxes_->setEnabled(session && !session->samples().empty());
}

// Visibility is settled first; without a picture all three bars are hidden and keep their old
// geometry, which is set anew when a picture appears. The bar is centred: in an editor 800 points
// wide, a bar limited to 560 starts at x = 120.
void SkySampleEditor::layoutChildren() {
    const bool shown = showsPicture();
    bar_->setVisible(shown);
    hint_->setVisible(shown);
    const bool banner = shown && host_.visibleExclusionBanner().has_value();
    exclusion_->setVisible(banner);
    if (!shown) return;

    const int barWidth = std::min(width(), bar_->maximumWidth());
    const int barHeight = bar_->sizeHint().height();
    bar_->setGeometry((width() - barWidth) / 2, kBarTop, barWidth, barHeight);
    bar_->raise();

    if (banner) {
        const int bannerWidth = std::min({width(), exclusion_->maximumWidth(), exclusion_->sizeHint().width()});
        // The width has to be fixed first, because wrapped text grows taller as the banner gets
        // narrower.
        const int bannerHeight =
            exclusion_->hasHeightForWidth() ? exclusion_->heightForWidth(bannerWidth) : exclusion_->sizeHint().height();
        exclusion_->setGeometry((width() - bannerWidth) / 2, kBarTop + barHeight + kColumnSpacing, bannerWidth,
                                bannerHeight);
        exclusion_->raise();
    }

    const QSize hint = hint_->sizeHint();
    const int hintWidth = std::min(width(), hint.width());
    // Measured from the bottom edge: in an editor 600 points high, a hint 26 points high starts at
    // y = 600 - 16 - 26 = 558.
    hint_->setGeometry((width() - hintWidth) / 2, height() - kHintBottom - hint.height(), hintWidth, hint.height());
    hint_->raise();
}

// The choice is stored even when it is the current brush; only a real change repaints, since the
// brush affects nothing painted but the outline.
void SkySampleEditor::setBrush(SkyMaskBrush brush) {
    const bool changed = brush != brush_;
    brush_ = brush;
    SkyMaskBrushes::store(settings_, brush);
    syncControls();
    if (changed) update();
}

// The gate for fitting, painting and starting strokes. It needs an image, a known master size and
// a positive image size, so the fit is never computed for an empty picture.
bool SkySampleEditor::showsPicture() const {
    if (host_.fitImage().isNull() || !host_.turnedMasterSize()) return false;
    const QSize size = host_.imageSize();
    return size.width() > 0 && size.height() > 0;
}

QRectF SkySampleEditor::fit() const {
    if (!showsPicture()) return {};
    return CropMath::fitRect(QSizeF(host_.imageSize()), QSizeF(size()), clearance);
}

// The origin is the place of the shown picture's top left corner in the master. If the shown size
// equals the master's, the whole master is on screen and the recipe's crop is ignored, even when
// there is one. If a 6000 by 4000 master is shown as 5000 by 3000 with a crop at (500, 200), the
// origin is (500, 200).
SkyBoxMapping SkySampleEditor::mapping() const {
    SkyBoxMapping out;
    out.fit = fit();
    const QSize shown = host_.imageSize();
    out.shown = QSizeF(shown);
    const auto master = host_.turnedMasterSize();
    if (master && *master != shown) {
        const auto crop = host_.recipeCrop();
        out.origin = crop ? QPointF(static_cast<double>(crop->x), static_cast<double>(crop->y)) : QPointF(0, 0);
    }
    return out;
}

std::vector<SkySampleEditor::DrawnBox> SkySampleEditor::drawnBoxes() const {
    std::vector<DrawnBox> out;
    const SampleReport* report = host_.skySampleReport();
    if (!report || !showsPicture()) return out;
    const SkyBoxMapping map = mapping();
    for (const auto& box : report->boxes) {
        const QRectF view = map.viewRect(box.rect);
        // Boxes lying wholly outside the shown picture, such as those cropped away, are left out;
        // one that straddles the edge is kept at its full size.
        if (!view.intersects(map.fit)) continue;
        out.push_back({box, view, host_.skySampleStatus(box)});
    }
    return out;
}

// The pointer is in master coordinates. The outline is built from the box under it and so moves
// from box to box instead of gliding with the pointer; where the report has no box, there is no
// outline.
std::optional<QRectF> SkySampleEditor::brushOutline(std::optional<QPointF> pointer, const SampleBoxLattice& lattice,
                                                    const SampleReport& report, SkyMaskBrush brush,
                                                    const SkyBoxMapping& mapping) {
    if (!pointer) return std::nullopt;
    const auto box = boxAt(report, *pointer);
    if (!box) return std::nullopt;
    return mapping.viewRect(lattice.area(*box, SkyMaskBrushes::raw(brush)));
}

std::optional<QRectF> SkySampleEditor::brushOutline() const {
    const SkyMaskSession* session = host_.skyMaskSession();
    const SampleReport* report = host_.skySampleReport();
    if (!session || !report || !showsPicture()) return std::nullopt;
    // pointer_ is kept in master coordinates and the mapping is computed on each call, so the
    // outline stays on its box when the editor is resized.
    return brushOutline(pointer_, session->lattice(), *report, brush_, mapping());
}

void SkySampleEditor::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Panel::imageSurround());
    if (!showsPicture()) return;
    const QRectF f = fit();
    if (f.isEmpty()) return;

    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(f, host_.fitImage());

    painter.setRenderHint(QPainter::Antialiasing);
    const QColor orange = Panel::systemColor(Panel::SystemColor::orange, palette());
    QColor orangeFill = orange;
    orangeFill.setAlphaF(0.3);
    QColor skyLine(Qt::white);
    skyLine.setAlphaF(0.3);
    for (const DrawnBox& drawn : drawnBoxes()) {
        const QRectF path = drawn.view.adjusted(0.5, 0.5, -0.5, -0.5);
        if (isObject(drawn.status)) {
            painter.fillRect(path, orangeFill);
            painter.setPen(QPen(orange, 2));
        } else {
            painter.setPen(QPen(skyLine, 1));
        }
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(path);
    }

    // Drawn after the boxes so that their fills and frames do not cover it. The miter join keeps
    // the corners square, where the pen's default would bevel them.
    if (const auto outline = brushOutline()) {
        QPen pen(Qt::white, 1.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(*outline);
    }
}

void SkySampleEditor::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutChildren();
}

// Moves that leave the point unchanged cost no repaint. An empty value removes the outline.
void SkySampleEditor::setPointer(std::optional<QPointF> pointer) {
    if (pointer == pointer_) return;
    pointer_ = pointer;
    update();
}

void SkySampleEditor::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !showsPicture()) {
        QWidget::mousePressEvent(event);
        return;
    }
    const QPointF master = mapping().masterPoint(event->position());
    setPointer(master);
    // A press that comes while a stroke is still open carries that stroke on, so a begin is not
    // sent twice without an end between.
    if (!stroking_) {
        stroking_ = true;
        host_.beginSkyMaskStroke(master, brush_);
    } else {
        host_.continueSkyMaskStroke(master, brush_);
    }
    // setPointer() repaints only if the point moved, but the stroke may change boxes under a
    // resting pointer.
    update();
}

void SkySampleEditor::mouseMoveEvent(QMouseEvent* event) {
    if (!showsPicture()) return;
    const QPointF master = mapping().masterPoint(event->position());
    setPointer(master);
    // A plain hover only moves the outline. The button is tested besides stroking_, so a stroke
    // whose release never arrived does not go on marking boxes.
    if (stroking_ && (event->buttons() & Qt::LeftButton)) {
        host_.continueSkyMaskStroke(master, brush_);
        update();
    }
}

void SkySampleEditor::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !stroking_) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // Cleared before the session is looked up, so the editor leaves the stroke even if the session
    // has gone meanwhile.
    stroking_ = false;
    if (SkyMaskSession* session = host_.skyMaskSession()) session->endStroke();
    update();
}

void SkySampleEditor::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    setPointer(std::nullopt);
}

QAction* SkySampleEditor::brushAction(SkyMaskBrush brush) const {
    for (QAction* action : brushes_->actions())
        if (action->data().toInt() == SkyMaskBrushes::raw(brush)) return action;
    return nullptr;
}

// Asks first only when the mask was marked by hand and the samples differ from the automatic ones;
// otherwise the choice is carried out at once.
void SkySampleEditor::startOver(StartOver choice) {
    const SkyMaskSession* session = host_.skyMaskSession();
    const SampleReport* report = host_.skySampleReport();
    const std::vector<SkySample> none;
    const auto& samples = session ? session->samples() : none;
    if (host_.skyMaskByHand() && !isAutomatic(report ? *report : SampleReport::empty, samples)) {
        confirm(choice);
        return;
    }
    carryOut(choice);
}

void SkySampleEditor::carryOut(StartOver choice) {
    if (choice == StartOver::suggested) {
        host_.fillSkyMaskFromAutomatic();
    } else {
        // Clearing needs a session, so one is begun if there is none. It is then looked up again
        // and may still be null, in which case nothing is cleared.
        if (!host_.skyMaskSession()) host_.beginSkySamplesEditing();
        if (SkyMaskSession* session = host_.skyMaskSession()) session->clear();
    }
    // The choice may have brought in a new session; refresh() connects to it and updates the
    // controls.
    refresh();
}

void SkySampleEditor::confirm(StartOver choice) {
    // One question at a time: while a dialog is open, a further choice is dropped and the pending
    // one stays.
    if (confirmation_) return;
    pendingStartOver_ = choice;
    const Confirmation texts = confirmationOf(choice);
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(texts.title);
    box->setText(texts.title);
    box->setInformativeText(texts.message);
    QPushButton* proceed = box->addButton(QStringLiteral("Start Over"), QMessageBox::DestructiveRole);
    box->addButton(QMessageBox::Cancel);
    // Return picks Cancel, so the marked boxes are lost only by a deliberate click on "Start
    // Over".
    box->setDefaultButton(QMessageBox::Cancel);
    confirmation_ = box;
    // open() returns at once, so the answer arrives here later and the choice waits in
    // pendingStartOver_. Both members are cleared before carryOut() runs, which leaves the editor
    // ready for another question. Closing the dialog in a way other than the "Start Over" button
    // changes nothing.
    connect(box, &QMessageBox::finished, this, [this, box, proceed] {
        const bool accepted = box->clickedButton() == proceed;
        const auto pending = pendingStartOver_;
        pendingStartOver_.reset();
        confirmation_ = nullptr;
        if (accepted && pending) carryOut(*pending);
    });
    box->open();
}

}  // namespace velnor::app
