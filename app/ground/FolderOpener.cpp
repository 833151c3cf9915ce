/*
 * Shows where files are by opening their parent folders: `foldersOf` reduces the files to distinct
 * existing folders, and `showInFolders` passes each to the opener as a file URL, counting those
 * accepted.
 */
#include "app/ground/FolderOpener.hpp"

#include <QDesktopServices>
#include <QString>

#include <algorithm>
#include <system_error>

namespace velnor::app {

namespace {

class DesktopFolderOpener final : public FolderOpener {
public:
    bool openFolder(const QUrl& folder) override { return QDesktopServices::openUrl(folder); }
};

QUrl fileURL(const std::filesystem::path& folder) {
    return QUrl::fromLocalFile(QString::fromStdString(folder.string()));
}

}  // namespace

FolderOpener& FolderOpener::desktop() {
    static DesktopFolderOpener opener;
    return opener;
}

std::vector<std::filesystem::path> foldersOf(const std::vector<std::filesystem::path>& files) {
    std::vector<std::filesystem::path> folders;
    for (const auto& file : files) {
        const auto folder = file.lexically_normal().parent_path();
        // A bare name such as "a.txt" has no parent path.
        if (folder.empty()) continue;
        // With an error code, a folder that cannot be checked is skipped instead of throwing.
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error)) continue;
        // Normalized paths are compared, so "/a/b/../c.txt" and "/a/d.txt" yield "/a" once.
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    return folders;
}

int showInFolders(const std::vector<std::filesystem::path>& files, FolderOpener& opener) {
    int opened = 0;
    for (const auto& folder : foldersOf(files))
        if (opener.openFolder(fileURL(folder))) ++opened;
    return opened;
}

}  // namespace velnor::app
