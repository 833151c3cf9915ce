#pragma once
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

#include "app/model/SampleBoxLattice.hpp"
#include "app/model/SkyMaskBrush.hpp"
#include "core/gradient/GradientRemover.hpp"
#include "core/util/Settings.hpp"

class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QMessageBox;
class QSlider;
class QToolButton;

namespace velnor::app {

class CanvasModeBar;
class ExclusionBar;
class SkyMaskSession;
class SkySampleEditorHost;

/// The object-box editor: the developed picture fitted into the pane, every
/// sample box of the current report coloured by its status (object boxes
/// orange, sky boxes a faint white frame), the brush outline under the pointer,
/// the "Object Boxes" bar (brush size, sensitivity, Start Over, Cancel, Done),
/// the exclusion banner under it and a hint at the bottom. Pressing and
/// dragging over the boxes paints strokes through the host.
///
/// The editor shows nothing but its backdrop until the host has a picture and
/// a loaded master. It follows the open session's signals by itself; the host
/// calls `refresh()` when its picture, report, session or banner changes.
class SkySampleEditor : public QWidget {
    Q_OBJECT
public:
    /// What "Start Over" goes back to.
    enum class StartOver { suggested, none };

    /// Space between the pane's edges and the fitted picture.
    static constexpr double clearance = 16;
    /// The sensitivity slider's steps per unit.
    static constexpr int sensitivityStepsPerUnit = 1000;

    /// `settings` holds the remembered brush ("skyMaskBrush").
    explicit SkySampleEditor(SkySampleEditorHost& host, Settings settings = Settings(), QWidget* parent = nullptr);
    ~SkySampleEditor() override;

    /// Reads the host again and lays the editor out.
    void refresh();

    SkyMaskBrush brush() const { return brush_; }
    /// Chooses and remembers the brush.
    void setBrush(SkyMaskBrush brush);
    /// The pointer's position in master pixels; none while it is not over the editor.
    std::optional<QPointF> pointer() const { return pointer_; }
    bool stroking() const { return stroking_; }
    std::optional<StartOver> pendingStartOver() const { return pendingStartOver_; }

    /// Whether the picture and the master are there to edit on.
    bool showsPicture() const;
    /// The view rectangle of the picture; empty while nothing is shown.
    QRectF fit() const;
    /// The mapping between view points and master pixels of the shown picture.
    SkyBoxMapping mapping() const;
    /// The boxes drawn, in report order, with their view rectangles (boxes
    /// outside the picture are left out) and the status they are coloured by.
    struct DrawnBox {
        GradientRemover::SampleBox box;
        QRectF view;
        GradientRemover::SampleStatus status;
    };
    std::vector<DrawnBox> drawnBoxes() const;
    /// The brush outline's view rectangle at the pointer; none when it is not drawn.
    std::optional<QRectF> brushOutline() const;

    /// The view rectangle the brush would cover with the pointer at `pointer`:
    /// the lattice's area around the report's box under it, mapped to the view;
    /// none without a pointer or a box under it.
    static std::optional<QRectF> brushOutline(std::optional<QPointF> pointer, const SampleBoxLattice& lattice,
                                              const GradientRemover::SampleReport& report, SkyMaskBrush brush,
                                              const SkyBoxMapping& mapping);

    CanvasModeBar* bar() const { return bar_; }
    QToolButton* brushButton() const { return brushButton_; }
    /// The brush picker, opened by the brush button.
    QMenu* brushMenu() const { return brushMenu_; }
    /// The brush picker's item of `brush`.
    QAction* brushAction(SkyMaskBrush brush) const;
    QWidget* sensitivityControl() const { return sensitivity_; }
    QSlider* sensitivitySlider() const { return slider_; }
    QToolButton* startOverButton() const { return startOverButton_; }
    /// "Suggested Boxes" and "No Boxes", opened by the Start Over button.
    QMenu* startOverMenu() const { return startOverMenu_; }
    QAction* suggestedAction() const { return suggested_; }
    QAction* noBoxesAction() const { return noBoxes_; }
    ExclusionBar* exclusionBar() const { return exclusion_; }
    QLabel* hintLabel() const { return hint_; }
    /// The Start Over confirmation while it is asked; null otherwise.
    QMessageBox* confirmation() const { return confirmation_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void follow(SkyMaskSession* session);
    void syncControls();
    void layoutChildren();
    void setPointer(std::optional<QPointF> pointer);
    void startOver(StartOver choice);
    void carryOut(StartOver choice);
    void confirm(StartOver choice);

    SkySampleEditorHost& host_;
    Settings settings_;
    SkyMaskBrush brush_;
    std::optional<QPointF> pointer_;
    bool stroking_ = false;
    std::optional<StartOver> pendingStartOver_;
    QPointer<SkyMaskSession> followed_;
    std::vector<QMetaObject::Connection> connections_;

    CanvasModeBar* bar_ = nullptr;
    QToolButton* brushButton_ = nullptr;
    QMenu* brushMenu_ = nullptr;
    QActionGroup* brushes_ = nullptr;
    QWidget* sensitivity_ = nullptr;
    QSlider* slider_ = nullptr;
    QToolButton* startOverButton_ = nullptr;
    QMenu* startOverMenu_ = nullptr;
    QAction* suggested_ = nullptr;
    QAction* noBoxes_ = nullptr;
    ExclusionBar* exclusion_ = nullptr;
    QLabel* hint_ = nullptr;
    QMessageBox* confirmation_ = nullptr;
};

}  // namespace velnor::app
