#pragma once
#include <QDialog>
#include <functional>

#include "core/tools/StarNetLicense.hpp"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace velnor::app {

/// The licence text found with a free program, with why it is shown, and the
/// choice to accept its terms or cancel. A window-modal dialog of exactly
/// 560 × 520. It stores and decides nothing: "Accept" calls `done(true)`,
/// "Cancel", Escape and closing the dialog call `done(false)`, and the dialog
/// stays until its owner dismisses it (when the review it shows is cleared).
/// Neither button is a default button, so Return accepts nothing.
class LicenseSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr int width = 560;
    static constexpr int height = 520;

    LicenseSheet(StarNetLicense license, std::function<void(bool)> done, QWidget* parent = nullptr);

    const StarNetLicense& license() const { return license_; }

    /// Escape and the window's close button: `done(false)`; the dialog stays.
    void reject() override;
    /// Closes the dialog without answering: for its owner once the review is cleared.
    void dismiss();

private:
    StarNetLicense license_;
    std::function<void(bool)> done_;
};

}  // namespace velnor::app
