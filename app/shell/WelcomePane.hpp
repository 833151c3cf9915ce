#pragma once
#include <QWidget>

#include <filesystem>
#include <functional>
#include <vector>

class QVBoxLayout;

namespace velnor::app {

class AppModel;

/// What the main area shows while nothing is open: the two ways in, the
/// recent documents that still exist, and a drop target for light frames
/// that starts a new stack with them.
class WelcomeView : public QWidget {
    Q_OBJECT
public:
    static constexpr std::size_t recentCount = 5;

    explicit WelcomeView(AppModel& model, QWidget* parent = nullptr);

    /// The first five of `documents` that exist (a package folder counts), in order.
    static std::vector<std::filesystem::path> existingRecents(const std::vector<std::filesystem::path>& documents);
    /// The recent documents listed now.
    std::vector<std::filesystem::path> recents() const;

    /// What "Open Master…" does; the main window sets it.
    std::function<void()> openMaster;

    /// Reads the recent documents again (done each time the view is shown).
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    AppModel& model_;
    QWidget* recentColumn_ = nullptr;
    QVBoxLayout* recentLayout_ = nullptr;
};

}  // namespace velnor::app
