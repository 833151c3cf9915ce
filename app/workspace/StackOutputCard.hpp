#pragma once
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/kit/PanelCards.hpp"
#include "app/workspace/MiddleElidedLabel.hpp"

class QMenu;
class QPushButton;

namespace velnor::app {

class StackModel;
class StackOutputCard;

/// One version of the project: its check icon, "Version n" and its caption.
/// A click asks to open it; the context menu offers to delete it.
class StackVersionRow : public QWidget {
    Q_OBJECT
public:
    StackVersionRow(StackOutputCard& card, std::int64_t number, bool loaded, const QString& caption,
                    QWidget* parent = nullptr);

    std::int64_t number() const { return number_; }
    bool isLoaded() const { return loaded_; }
    QLabel* iconLabel() const { return icon_; }
    QLabel* titleLabel() const { return title_; }
    /// The caption, on one line, shortened in the middle to the row's width.
    MiddleElidedLabel* captionLabel() const { return caption_; }
    /// The row's context menu (its one delete item), made afresh; the caller owns it.
    QMenu* makeMenu();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    StackOutputCard& card_;
    std::int64_t number_;
    bool loaded_;
    bool pressed_ = false;
    QLabel* icon_;
    QLabel* title_;
    MiddleElidedLabel* caption_;
};

/// "Project": where the project package lives, its mosaic and its versions.
/// A click on a version asks to open it for development; a version's menu asks
/// to delete it. "Review" shows in the header while a review action is given
/// and a stack record is loaded. Nothing that changes the project works while
/// a stack runs. Each confirmation acts on the number it was opened for.
class StackOutputCard : public PanelCard {
    Q_OBJECT
public:
    static constexpr int rowSpacing = 4;

    /// `review`: what "Review" does; none shows no button.
    StackOutputCard(StackModel& model, std::function<void()> review, QWidget* parent = nullptr);

    MiddleElidedLabel* locationLabel() const { return location_; }
    QPushButton* chooseButton() const { return choose_; }
    QPushButton* reviewButton() const { return review_; }
    QLabel* mosaicNote() const { return mosaic_; }
    const std::vector<StackVersionRow*>& versionRows() const { return rows_; }

    /// A click on version `number`: asks to open it unless it is loaded or a stack runs.
    void versionClicked(std::int64_t number);
    /// The delete item of version `number`: asks to delete it unless it is loaded or a stack runs.
    void deleteRequested(std::int64_t number);
    /// Whether version `number` may be opened or deleted now.
    bool canChange(std::int64_t number) const;

    const std::optional<std::int64_t>& versionToOpen() const { return versionToOpen_; }
    const std::optional<std::int64_t>& versionToDelete() const { return versionToDelete_; }
    /// The open confirmation on screen, or null.
    QMessageBox* openConfirmation() const { return openBox_; }
    /// The delete confirmation on screen, or null.
    QMessageBox* deleteConfirmation() const { return deleteBox_; }

    /// Reads the model again.
    void refresh();

private:
    void refreshVersions();
    void confirmOpen(std::int64_t number);
    void confirmDelete(std::int64_t number);

    StackModel& model_;
    std::function<void()> reviewAction_;
    QPushButton* review_ = nullptr;
    MiddleElidedLabel* location_ = nullptr;
    QPushButton* choose_ = nullptr;
    QLabel* mosaic_ = nullptr;
    QWidget* versions_ = nullptr;
    std::vector<StackVersionRow*> rows_;
    std::optional<std::int64_t> versionToOpen_;
    std::optional<std::int64_t> versionToDelete_;
    QPointer<QMessageBox> openBox_;
    QPointer<QMessageBox> deleteBox_;
};

}  // namespace velnor::app
