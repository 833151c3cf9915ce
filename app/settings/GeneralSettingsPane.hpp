#pragma once
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/stars/FrameCacheLocation.hpp"
#include "core/util/Settings.hpp"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QFormLayout;
class QLabel;
class QPushButton;

namespace velnor::app {

class ToolSettings;
class Updater;

/// The two automatic-update switches. They take their first values from the
/// updater and write every change back to it; turning automatic checks off
/// greys out automatic downloads without changing them.
class UpdaterSettings : public QWidget {
    Q_OBJECT
public:
    explicit UpdaterSettings(Updater& updater, QWidget* parent = nullptr);
    QCheckBox* checks() const { return checks_; }
    QCheckBox* downloads() const { return downloads_; }

private:
    QCheckBox* checks_ = nullptr;
    QCheckBox* downloads_ = nullptr;
};

/// The General pane: appearance, updates, the star-removal and denoise
/// engines, the frame cache folder and the completion sound. Every choice is
/// stored at once in the application's settings.
class GeneralSettingsPane : public QWidget {
    Q_OBJECT
public:
    /// Asks for a folder, starting in the given one (empty: anywhere); none when cancelled.
    using ChooseFolder = std::function<std::optional<std::filesystem::path>(QWidget*, const std::filesystem::path&)>;

    GeneralSettingsPane(ToolSettings& tools, Updater& updater, Settings defaults = Settings(),
                        QWidget* parent = nullptr);

    /// A modal folder dialog by default.
    ChooseFolder chooseFolder;
    /// The file-system questions of the frame cache line.
    FrameCacheLocation::FileManager fileManager = FrameCacheLocation::FileManager::standard();

    /// "N GB free" for a byte count (decimal gigabytes, the fraction dropped).
    static QString freeSpaceText(std::int64_t bytes);
    /// The bytes available to this user on the volume of `folder`; 0 when unknown.
    static std::int64_t freeBytes(const std::filesystem::path& folder);
    /// The frame cache line for a stored folder (empty: none).
    QString frameCacheDescription(const std::string& stored) const;

    /// Runs the folder dialog and stores the chosen folder.
    void chooseFrameCacheFolder();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuildEngines();
    void refreshFrameCache();
    void selectAppearance(const std::string& value);
    std::string stored(const char* key) const;

    ToolSettings& tools_;
    Updater& updater_;
    Settings defaults_;
    QFormLayout* form_ = nullptr;
    QButtonGroup* appearance_ = nullptr;
    int engineRows_ = 0;
    QPushButton* useSystemDisk_ = nullptr;
    QLabel* cacheLine_ = nullptr;
};

}  // namespace velnor::app
