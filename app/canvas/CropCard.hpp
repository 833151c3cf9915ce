#pragma once
#include <optional>

#include "app/kit/PanelCards.hpp"
#include "core/image/CropRect.hpp"

class QLabel;
class QPushButton;

namespace velnor::app {

/// The inspector's crop card: a switch card "Crop" showing the crop's size and
/// an "Edit" button, hidden while a crop session is open.
class CropCard : public SwitchCard {
    Q_OBJECT
public:
    CropCard(bool isOn, bool expanded, const QString& help, const CropRect& size, bool editing,
             QWidget* parent = nullptr);

    void setSize(const CropRect& size);
    void setEditing(bool editing);
    QLabel* sizeLabel() const { return size_; }
    QPushButton* editButton() const { return edit_; }

Q_SIGNALS:
    void edit();

private:
    QLabel* size_;
    QPushButton* edit_;
};

}  // namespace velnor::app
