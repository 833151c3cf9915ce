#pragma once
#include <QUrl>

#include <filesystem>
#include <vector>

namespace velnor::app {

/// Opens folders in the desktop's file manager. The standard opener hands the
/// folder's file URL to the desktop (never to a shell or a command line), so
/// any character of a name stays inside the URL; tests give a fake.
class FolderOpener {
public:
    virtual ~FolderOpener() = default;
    /// Opens the folder of this file URL; false when the desktop refused it.
    virtual bool openFolder(const QUrl& folder) = 0;

    /// The opener of the desktop session (`QDesktopServices::openUrl`).
    static FolderOpener& desktop();
};

/// The distinct existing folders holding these files, in the order of their
/// first file; a file that no longer exists still names its folder when that
/// folder exists.
std::vector<std::filesystem::path> foldersOf(const std::vector<std::filesystem::path>& files);

/// Opens each folder of `foldersOf(files)` once with `opener`; returns how many it opened.
int showInFolders(const std::vector<std::filesystem::path>& files, FolderOpener& opener);

}  // namespace velnor::app
