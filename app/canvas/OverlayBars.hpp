#pragma once
#include <QDateTime>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QShortcut;
class QToolButton;

namespace velnor::app {

/// A bar floating over a picture: a status badge (dark, translucent black) or
/// a banner (window material), both in a rounded rectangle of radius 8.
class OverlayBarFrame : public QWidget {
public:
    enum class Style { badge, banner };
    explicit OverlayBarFrame(Style style, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Style style_;
};

/// The stage of running work, its progress, a stop button (also Escape) and,
/// when a start time is given, the elapsed time ticking every second.
class ChainProgressBar : public OverlayBarFrame {
    Q_OBJECT
public:
    explicit ChainProgressBar(QWidget* parent = nullptr);

    void setStage(const QString& stage);
    /// Fraction done, 0…1; none shows an indeterminate bar.
    void setProgress(std::optional<double> progress);
    void setCancel(std::function<void()> cancel) { cancel_ = std::move(cancel); }
    /// When the work started; none hides the elapsed time and stops its timer.
    void setStartedAt(std::optional<QDateTime> startedAt);
    /// Switches the Escape shortcut on or off (off while an editor's bar owns Escape).
    void setEscapeEnabled(bool enabled);
    /// Offers the stop button and Escape, or neither (work that runs to its end).
    void setStoppable(bool stoppable);

    QString stageText() const;
    QString elapsedText() const;
    bool elapsedVisible() const;
    bool timerRunning() const { return ticker_.isActive(); }
    QProgressBar* progressIndicator() const { return progress_; }
    QToolButton* stopButton() const { return stop_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void tick();
    void updateTimer();
    void stop();

    QLabel* stage_ = nullptr;
    QLabel* elapsed_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QToolButton* stop_ = nullptr;
    QShortcut* escape_ = nullptr;
    QTimer ticker_;
    std::optional<QDateTime> startedAt_;
    std::function<void()> cancel_;
    bool escapeEnabled_ = true;
    bool stoppable_ = true;
};

/// A failed step: its sentence and "Try Again", or, when the outside starless
/// tool is missing, a fixed sentence and "Locate rc-astro…".
class FailureBar : public OverlayBarFrame {
    Q_OBJECT
public:
    explicit FailureBar(QWidget* parent = nullptr);

    void setFailure(const QString& message, bool toolMissing);
    void setRetry(std::function<void()> retry) { retry_ = std::move(retry); }
    void setLocateTool(std::function<void()> locate) { locate_ = std::move(locate); }

    QString shownText() const;
    QPushButton* actionButton() const { return action_; }

private:
    QLabel* text_ = nullptr;
    QPushButton* action_ = nullptr;
    bool toolMissing_ = false;
    std::function<void()> retry_;
    std::function<void()> locate_;
};

/// Frames left out of a stack: the banner sentence, "Review" and a dismiss button.
class ExclusionBar : public OverlayBarFrame {
    Q_OBJECT
public:
    explicit ExclusionBar(QWidget* parent = nullptr);

    void setText(const QString& text);
    void setReview(std::function<void()> review) { review_ = std::move(review); }
    void setDismiss(std::function<void()> dismiss) { dismiss_ = std::move(dismiss); }

    QString shownText() const;
    QPushButton* reviewButton() const { return review_button_; }
    QToolButton* dismissButton() const { return dismiss_button_; }

private:
    QLabel* text_ = nullptr;
    QPushButton* review_button_ = nullptr;
    QToolButton* dismiss_button_ = nullptr;
    std::function<void()> review_;
    std::function<void()> dismiss_;
};

}  // namespace velnor::app
