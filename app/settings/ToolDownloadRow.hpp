#pragma once
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

#include "app/pipeline/ToolDownloads.hpp"

class QHBoxLayout;

namespace velnor::app {

/// One program's download control: a small button, a progress bar while it
/// downloads, or the failure followed by the button.
class ToolDownloadRow : public QWidget {
    Q_OBJECT
public:
    ToolDownloadRow(StarNetTool tool, ToolDownloads* downloads, QString label, std::function<void()> start,
                    QWidget* parent = nullptr);

private:
    void rebuild();

    StarNetTool tool_;
    QPointer<ToolDownloads> downloads_;
    QString label_;
    std::function<void()> start_;
    QHBoxLayout* layout_ = nullptr;
    QWidget* content_ = nullptr;
};

}  // namespace velnor::app
