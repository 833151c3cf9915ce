#include "app/review/StackReviewWindow.hpp"

#include <QHideEvent>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

#include "app/model/AppModel.hpp"
#include "app/review/StackReviewSheet.hpp"
#include "app/kit/WindowPlacement.hpp"
#include "app/stacking/StackModel.hpp"

namespace velnor::app {

StackReviewWindow::StackReviewWindow(AppModel& model, QWidget* parent) : QWidget(parent, Qt::Window), model_(model) {
    setObjectName("stack-review");
    setWindowTitle(QStringLiteral("Stack Review"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    layout->addWidget(scroll_);
    resize(defaultWidth, defaultHeight);
    // Escape and Ctrl+W close the window, as its close button does.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto* shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, this, &QWidget::close);
    }
    connect(&model_, &AppModel::stackReviewChanged, this, &StackReviewWindow::refresh);
    refresh();
}

StackReviewSheet* StackReviewWindow::sheet() const { return sheet_.data(); }

void StackReviewWindow::refresh() {
    const auto& review = model_.stackReview();
    const std::optional<std::string> id = review ? std::optional(review->id) : std::nullopt;
    if (id == shownId_ && (sheet_ || placeholder_)) return;
    shownId_ = id;
    // Nothing inside the sheet changes the review, so the old one can go at once.
    delete scroll_->takeWidget();
    sheet_ = nullptr;
    placeholder_ = nullptr;
    if (review) {
        sheet_ = new StackReviewSheet(review->report);
        scroll_->setWidget(sheet_);
        // At its narrowest the window still holds the sheet beside a vertical scroll bar.
        const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
        setMinimumSize(std::max(StackReviewSheet::narrowestWidth, sheet_->minimumWidth()) + scrollBar +
                           2 * scroll_->frameWidth(),
                       placeholderHeight);
        // Each review sizes the window to its content, shown or about to be,
        // and a shown window stays wholly on its screen.
        resize(sizeHint());
        if (isVisible()) WindowPlacement::keepOnScreen(*this);
    } else {
        placeholder_ = new QWidget();
        placeholder_->setObjectName("reviewPlaceholder");
        placeholder_->setMinimumSize(placeholderWidth, placeholderHeight);
        scroll_->setWidget(placeholder_);
        setMinimumSize(placeholderWidth, placeholderHeight);
        // Closed, the window starts from its default size when next opened empty.
        if (!isVisible()) resize(defaultWidth, defaultHeight);
    }
}

QSize StackReviewWindow::sizeHint() const {
    if (!sheet_) return {defaultWidth, defaultHeight};
    sheet_->ensurePolished();
    QSize hint = sheet_->sizeHint();
    // Wrapped header lines take the height they need at that width, and no
    // part is squeezed below its least height (the Frames card's chart).
    if (sheet_->hasHeightForWidth()) hint.setHeight(std::max(hint.height(), sheet_->heightForWidth(hint.width())));
    hint.setHeight(std::max(hint.height(), sheet_->minimumSizeHint().height()));
    hint.rheight() += 2 * scroll_->frameWidth();
    // Room for a vertical scroll bar, so the sheet never needs a horizontal one.
    hint.rwidth() += style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 2 * scroll_->frameWidth();
    if (const QScreen* shown = screen()) {
        const QSize room = shown->availableGeometry().size() * 9 / 10;
        hint = hint.boundedTo(room);
    }
    return hint.expandedTo(minimumSize());
}

void StackReviewWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Opened by hand: fill it with the review of the loaded master.
    if (!model_.stackReview() && model_.stack().loadedRecord()) model_.reviewExclusions();
}

void StackReviewWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (event->spontaneous() || isMinimized()) return;
    model_.setStackReview(std::nullopt);
}

}  // namespace velnor::app
