#pragma once
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/kit/PanelCards.hpp"
#include "app/workspace/MiddleElidedLabel.hpp"

class QMenu;
class QPushButton;

namespace velnor::app {

class StackModel;
class VersionListModel;
class VersionListView;

/// "Project": where the project package lives, its mosaic and its versions.
/// A click on a version asks to open it for development; a version's menu asks
/// to delete it. The versions are the rows of one list that draws only what
/// shows, so a project of a thousand versions opens, grows and shrinks without
/// holding the window. "Review" shows in the header while a review action is given
/// and a stack record is loaded. Nothing that changes the project works while
/// a stack runs. Each confirmation acts on the number it was opened for.
class StackOutputCard : public PanelCard {
    Q_OBJECT
public:
    /// `review`: what "Review" does; none shows no button.
    StackOutputCard(StackModel& model, std::function<void()> review, QWidget* parent = nullptr);

    MiddleElidedLabel* locationLabel() const { return location_; }
    QPushButton* chooseButton() const { return choose_; }
    QPushButton* reviewButton() const { return review_; }
    QLabel* mosaicNote() const { return mosaic_; }
    /// The list of versions and its rows, one per version in project order.
    VersionListView* versionList() const { return list_; }
    VersionListModel* versionRows() const { return rows_; }
    /// The context menu of version `number` (its one delete item), made afresh; the caller owns it.
    QMenu* makeVersionMenu(std::int64_t number);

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

    /// Reads the model again, the masters' sizes on disk included.
    void refresh();

private:
    void refreshCard();
    void refreshVersions();
    void showVersionMenu(const QPoint& position);
    void confirmOpen(std::int64_t number);
    void confirmDelete(std::int64_t number);

    StackModel& model_;
    std::function<void()> reviewAction_;
    QPushButton* review_ = nullptr;
    MiddleElidedLabel* location_ = nullptr;
    QPushButton* choose_ = nullptr;
    QLabel* mosaic_ = nullptr;
    VersionListView* list_ = nullptr;
    VersionListModel* rows_ = nullptr;
    std::optional<std::int64_t> versionToOpen_;
    std::optional<std::int64_t> versionToDelete_;
    QPointer<QMessageBox> openBox_;
    QPointer<QMessageBox> deleteBox_;
};

}  // namespace velnor::app
