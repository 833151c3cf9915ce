#pragma once
#include <QObject>
#include <QString>

#include <string>
#include <utility>
#include <vector>

#include "app/canvas/CropCard.hpp"
#include "app/kit/PanelCards.hpp"

class QComboBox;
class QLabel;

namespace velnor::app {

class HelpPopover;
class SliderRow;
class StackModel;

/// The camera sensor of the next stack (or of the open master), as the window
/// model keeps it. The sensor card shows and edits it; the window connects it to
/// its own model both ways.
class SensorChoice : public QObject {
    Q_OBJECT
public:
    explicit SensorChoice(std::string value = "rec709", QObject* parent = nullptr);

    const std::string& value() const { return value_; }
    /// Stores a sensor key; signals only a change.
    void setValue(const std::string& value);

    /// The sensors offered, as (label, stored key), in menu order.
    static const std::vector<std::pair<QString, std::string>>& sensors();

Q_SIGNALS:
    void valueChanged(const std::string& value);

private:
    std::string value_;
};

/// "Crop": the same rectangle cut from every frame before alignment. On opens a
/// crop edit on the reference light; off closes any edit and turns the crop off.
class StackCropCard : public CropCard {
    Q_OBJECT
public:
    explicit StackCropCard(StackModel& model, QWidget* parent = nullptr);
    void refresh();

private:
    void switched(bool on);
    void watchSession();

    StackModel& model_;
};

/// "Trim drift borders" with its "Coverage" row.
class StackAutoCropCard : public SwitchCard {
    Q_OBJECT
public:
    explicit StackAutoCropCard(StackModel& model, QWidget* parent = nullptr);
    SliderRow* coverageRow() const { return coverage_; }
    void refresh();

private:
    StackModel& model_;
    SliderRow* coverage_;
};

/// "Flat from lights": a switch without rows.
class StackFlatFromLightsCard : public SwitchCard {
    Q_OBJECT
public:
    explicit StackFlatFromLightsCard(StackModel& model, QWidget* parent = nullptr);
    void refresh();

private:
    StackModel& model_;
};

/// "Sensor" with its help and the sensor menu.
class StackSensorCard : public CardChrome {
    Q_OBJECT
public:
    explicit StackSensorCard(SensorChoice& sensor, QWidget* parent = nullptr);
    QComboBox* menu() const { return menu_; }
    QLabel* titleLabel() const { return title_; }
    void refresh();

private:
    SensorChoice& sensor_;
    QLabel* title_;
    HelpPopover* help_;
    QComboBox* menu_;
};

}  // namespace velnor::app
