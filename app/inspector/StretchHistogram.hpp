#pragma once
#include <QWidget>

#include <optional>

#include "app/kit/ValueBinding.hpp"
#include "app/kit/SliderRow.hpp"
#include "app/pipeline/PipelineController.hpp"
#include "core/develop/ClosedRange.hpp"

namespace velnor::app {

/// The small histogram of the Stretch card: the red, green and blue curves of
/// the last whole-picture render (square-root scale), the sky-target tick, and
/// in modes with a black point the black-point arrow over the band of levels
/// it crushes; a blue corner mark warns of clipping to black. Dragging a
/// handle writes its binding; a black-point drag is reported like a slider drag.
class HistogramView : public QWidget {
    Q_OBJECT
public:
    enum class Handle { skyTick, blackArrow };

    static constexpr int viewHeight = 56;
    static constexpr int binCount = 128;
    /// Distance from the tick within which a drag grabs it, pixels.
    static constexpr double tickGrab = 8;
    /// Clipped share from which the corner mark shows.
    static constexpr double clippingMarkShare = 0.0001;
    /// The largest black point a drag sets.
    static constexpr double blackLevelLimit = 0.5;

    HistogramView(PipelineController::Histogram histogram, Binding<double> skyTarget, velnor::ClosedRange skyTargetRange,
                  std::optional<Binding<double>> blackLevel, double clippedBlack, QWidget* parent = nullptr);

    void setHistogram(PipelineController::Histogram histogram);
    void setSkyTargetRange(velnor::ClosedRange range);
    void setBlackLevel(std::optional<Binding<double>> blackLevel);
    void setClippedBlack(double clippedBlack);
    void setSliderGestureChanged(SliderGestureChanged report);

    const PipelineController::Histogram& histogram() const { return histogram_; }
    std::optional<Handle> dragging() const { return dragging_; }
    /// Whether a black point is bound (its band and arrow show).
    bool hasBlackLevel() const { return blackLevel_.has_value(); }
    /// "Clipping black" while the corner mark shows, else empty.
    QString accessibleValue() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void dragChanged(double startX, double x);
    void dragEnded();
    void report(bool active);
    void updateAccessibility();
    double mappingWidth() const;

    PipelineController::Histogram histogram_;
    Binding<double> skyTarget_;
    velnor::ClosedRange skyTargetRange_;
    std::optional<Binding<double>> blackLevel_;
    double clippedBlack_;
    SliderGestureChanged sliderGestureChanged_;
    std::optional<Handle> dragging_;
    std::optional<double> dragStartX_;
};

}  // namespace velnor::app
