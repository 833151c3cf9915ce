#pragma once
#include <QString>
#include <QStringList>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velnor::app {

/// A file to choose for opening.
struct OpenPanelRequest {
    /// What the user is asked to choose; the dialog's title.
    QString message;
    /// Name filters in the dialog's form, e.g. "Recipes (*.json)"; none shows every file.
    QStringList nameFilters;
    /// The folder the dialog starts in; the dialog's own choice when absent.
    std::optional<std::filesystem::path> directory;
    /// Hidden files are listed.
    bool showHidden = false;
    /// Only executable files (and folders to walk) are listed.
    bool executablesOnly = false;
    /// A project package folder is chosen as a whole rather than entered.
    bool packagesAsFiles = false;
};

/// One file type the export panel offers.
struct ExportFileType {
    /// The type's identifier, stored as the last choice ("public.tiff", …).
    std::string identifier;
    /// The file-name extension a default name ends in ("tiff", …).
    std::string extension;
    /// The name shown in the type list ("TIFF", …).
    QString label;
    /// Every extension the type list matches.
    QStringList patterns;

    bool operator==(const ExportFileType&) const = default;
};

/// The export panel: the offered types, the one preselected, the name and folder to start from.
struct SavePanelRequest {
    std::vector<ExportFileType> types;
    std::size_t selected = 0;
    /// Shown above the file list; none when empty.
    QString message;
    std::string name;
    std::filesystem::path directory;
};

/// Presents the window model's dialogs: window-modal on the application's
/// active (else main) window, each answering through its callback on the GUI
/// thread, never when cancelled. The window gives its model the dialogs
/// (`DialogPanelPresenter`); tests give a fake.
class PanelPresenter {
public:
    virtual ~PanelPresenter() = default;

    /// Asks for one existing file (or package) to open.
    virtual void chooseFile(const OpenPanelRequest& request, std::function<void(std::filesystem::path)> chosen) = 0;
    /// Asks where to save; answers with the file and the index of the type chosen.
    virtual void chooseSaveFile(const SavePanelRequest& request,
                                std::function<void(std::filesystem::path, std::size_t)> chosen) = 0;
    /// The "Export done" alert with `informative` as its text and the buttons
    /// "Show in Folder" (which calls `showInFolder`) and "OK". Nothing is shown
    /// without a window.
    virtual void showExportDone(const QString& informative, std::function<void()> showInFolder) = 0;

    /// Shows nothing and never answers, as if every dialog were cancelled: a
    /// model's presenter until its window gives the standard one.
    static PanelPresenter& none();
};

}  // namespace velnor::app
