#pragma once
#include <QPointer>
#include <QScrollArea>
#include <QVariantAnimation>
#include <QWidget>

#include <optional>

#include "app/kit/ActivitySpinner.hpp"

class QGraphicsDropShadowEffect;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace velnor::app {

class FolderOpener;
class SensorChoice;
class StackAutoCropCard;
class StackCropCard;
class StackFlatFromLightsCard;
class StackFramesCard;
class StackModel;
class StackSensorCard;

/// The scrolling column of setting cards: it asks for exactly its content's
/// height and may shrink to nothing, scrolling what no longer fits.
class SettingsScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit SettingsScrollArea(QWidget* parent = nullptr);

    /// The last measured height of the content, its insets included; follows every change.
    int settingsHeight() const { return settingsHeight_; }
    /// Measures the content again.
    void measure();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int settingsHeight_ = 0;
};

/// The right-hand column of the stacking workspace: the frames card, the setting
/// cards (with a place for the project card) sharing the height with it, and the
/// run row that tells why a stack cannot start or how many lights are kept, and
/// starts it.
class StackInspectorView : public QWidget {
    Q_OBJECT
public:
    static constexpr int minimumColumnWidth = 280;
    static constexpr int idealColumnWidth = 320;
    static constexpr int maximumColumnWidth = 380;
    /// The glow of a ready "Start Stack" button: opacity, blur radius and fade length.
    static constexpr qreal readyGlowOpacity = 0.7;
    static constexpr qreal glowRadius = 8;
    static constexpr int glowMilliseconds = 600;

    StackInspectorView(StackModel& model, SensorChoice& sensor, QWidget* parent = nullptr);
    StackInspectorView(StackModel& model, SensorChoice& sensor, FolderOpener& folders, QWidget* parent = nullptr);

    /// Puts the project card at the end of the settings (replacing an earlier one).
    void setProjectCard(QWidget* card);
    QWidget* projectCard() const { return projectCard_; }

    /// Blocker free, no run going and no header wait.
    bool isReady() const;
    /// How many times the model became free of blockers while this column was shown.
    int readyBounces() const { return readyBounces_; }
    /// The glow's opacity the button is fading to (0 or `readyGlowOpacity`).
    qreal glowTarget() const { return glowTarget_; }
    /// The glow's present opacity.
    qreal glowOpacity() const;

    StackFramesCard* framesCard() const { return frames_; }
    SettingsScrollArea* settingsArea() const { return scroll_; }
    StackCropCard* cropCard() const { return crop_; }
    StackAutoCropCard* autoCropCard() const { return autoCrop_; }
    StackFlatFromLightsCard* flatFromLightsCard() const { return flat_; }
    StackSensorCard* sensorCard() const { return sensor_; }
    QLabel* statusLabel() const { return status_; }
    ActivitySpinner* spinner() const { return spinner_; }
    QPushButton* startButton() const { return start_; }
    /// The running icon bounce, or null.
    QVariantAnimation* bounceAnimation() const { return bounce_; }

    QSize sizeHint() const override;

private:
    void refreshRunRow();
    void refreshSettings();
    void blockerMayHaveChanged();
    void animateGlow(qreal target);
    void playBounce();

    StackModel& model_;
    StackFramesCard* frames_;
    SettingsScrollArea* scroll_;
    QVBoxLayout* settingsColumn_;
    StackCropCard* crop_;
    StackAutoCropCard* autoCrop_;
    StackFlatFromLightsCard* flat_;
    StackSensorCard* sensor_;
    QPointer<QWidget> projectCard_;
    QLabel* status_;
    ActivitySpinner* spinner_;
    QPushButton* start_;
    QGraphicsDropShadowEffect* glow_;
    QPointer<QVariantAnimation> glowFade_;
    QPointer<QVariantAnimation> bounce_;
    qreal glowTarget_ = 0;
    bool blockerFree_;
    int readyBounces_ = 0;
};

}  // namespace velnor::app
