#pragma once
#include <QStringList>
#include <QWidget>

#include "core/report/StackReport.hpp"

namespace velnor::app {

/// The card that follows the timeline's cursor: the hovered frame's capture
/// time, its trail length and what became of it.
class FrameBubble : public QWidget {
    Q_OBJECT
public:
    FrameBubble(const StackReport::Frame& frame, const TimeZone& zone, QWidget* parent = nullptr);

    /// The bubble's lines, top to bottom: the clock time (only with a capture
    /// time), "trail %.1f px" or "no stars measured", and the frame's fate.
    static QStringList linesOf(const StackReport::Frame& frame, const TimeZone& zone);
    const QStringList& lines() const { return lines_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList lines_;
};

}  // namespace velnor::app
