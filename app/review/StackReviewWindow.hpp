#pragma once
#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>

class QScrollArea;

namespace velnor::app {

class AppModel;
class StackReviewSheet;

/// The "Stack Review" window: the sheet of the window model's stack review,
/// or a clear area of at least 680 × 200 without one. Shown without a review
/// while the stacking workspace has a loaded record, it asks the model for the
/// review; closed (its close button, Escape or Ctrl+W), it drops the review.
class StackReviewWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int placeholderWidth = 680;
    static constexpr int placeholderHeight = 200;
    static constexpr int defaultWidth = 780;
    static constexpr int defaultHeight = 540;

    explicit StackReviewWindow(AppModel& model, QWidget* parent = nullptr);

    /// The sheet shown, or null while there is no review.
    StackReviewSheet* sheet() const;
    /// The clear area shown while there is no review, or null.
    QWidget* placeholder() const { return placeholder_; }

    /// The sheet's size (within the screen) while a review shows, else 780 × 540.
    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();

    AppModel& model_;
    QScrollArea* scroll_ = nullptr;
    QPointer<StackReviewSheet> sheet_;
    QPointer<QWidget> placeholder_;
    /// The id of the review the sheet shows.
    std::optional<std::string> shownId_;
};

}  // namespace velnor::app
