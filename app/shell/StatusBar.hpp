#pragma once
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/model/CanvasState.hpp"

class QLabel;
class QToolButton;
class QMenu;

namespace velnor::app {

class AppModel;

/// The status line under the adjust workspace: the zoom menu, the picture's
/// size, the stack's integration time and, at the far end, the latest status
/// line (or the background stack's note). Keeps no state of its own.
class StatusBar : public QWidget {
    Q_OBJECT
public:
    using ZoomTarget = CanvasState::ZoomTarget;

    /// One option of the zoom menu's choice.
    struct ZoomOption {
        QString title;
        ZoomTarget target;
        bool operator==(const ZoomOption&) const = default;
    };

    /// The zoom levels the menu offers, in order.
    static const std::vector<double>& zoomLevels();
    /// "Fit 23%" at fit, "150%" otherwise.
    static QString zoomText(double zoomLevel, bool isAtFit);
    /// The zoom menu's help text.
    static QString zoomHelp(bool isAtFit, std::int64_t proxyFactor);
    /// "Zoom to Fit", then every level above the fit level.
    static std::vector<ZoomOption> zoomOptions(double fitLevel);
    /// The option that carries the check mark, if any.
    static std::optional<ZoomTarget> zoomChoice(double zoomLevel, bool isAtFit);

    explicit StatusBar(AppModel& model, QWidget* parent = nullptr);

    /// The text at the trailing end, before eliding.
    QString trailingText() const;
    QToolButton* zoomButton() const { return zoomButton_; }
    QMenu* zoomMenu() const { return zoomMenu_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void rebuildMenu();

    AppModel& model_;
    QWidget* pictureGroup_ = nullptr;
    QToolButton* zoomButton_ = nullptr;
    QMenu* zoomMenu_ = nullptr;
    QLabel* sizeLabel_ = nullptr;
    QLabel* integrationLabel_ = nullptr;
    QLabel* trailingLabel_ = nullptr;
};

/// The status line under the stacking workspace: one line at the trailing end.
class StackStatusBar : public QWidget {
    Q_OBJECT
public:
    explicit StackStatusBar(QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return text_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString text_;
    QLabel* label_ = nullptr;
};

/// A label on one line that shortens its text in the middle to fit.
void setElidedText(QLabel& label, const QString& text);

}  // namespace velnor::app
