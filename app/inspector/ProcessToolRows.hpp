#pragma once
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/pipeline/ProcessTools.hpp"
#include "core/tools/ToolSelection.hpp"

namespace velnor::app {

/// The Sharpen, Stars and Denoise rows of the Process section, the last
/// processing failure and, when programs are missing, a note that leads to the
/// settings window's Tools pane. Picks go straight to the draft through the
/// setter; the rows rebuild whenever the draft, the failure or the found
/// programs change. Checks the programs again when its window becomes active.
class ProcessToolRows : public QWidget {
    Q_OBJECT
public:
    using DraftSetter = std::function<void(const ProcessSettings&)>;

    ProcessToolRows(ProcessSettings draft, ToolSelection engines, std::optional<std::string> failure,
                    ProcessTools* tools, DraftSetter setDraft, std::function<void()> openSettings,
                    QWidget* parent = nullptr);

    const ProcessSettings& draft() const { return draft_; }
    /// Shows another draft; rebuilds only when it differs.
    void setDraft(const ProcessSettings& draft);
    void setEngines(const ToolSelection& engines);
    void setFailure(const std::optional<std::string>& failure);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void pick(const std::function<void(ProcessSettings&)>& change);
    QWidget* row(const QString& name, const QString& label, const QString& help, bool enabled,
                 const std::vector<std::pair<QString, double>>& items, std::optional<double> selection,
                 const std::function<void(std::optional<double>)>& choose);
    QWidget* missingTools(QWidget* parent);
    void toolsButton();

    ProcessSettings draft_;
    ToolSelection engines_;
    std::optional<std::string> failure_;
    QPointer<ProcessTools> tools_;
    DraftSetter setDraft_;
    std::function<void()> openSettings_;
    QVBoxLayout* layout_ = nullptr;
    QWidget* content_ = nullptr;
    QPointer<QWidget> watchedWindow_;
    bool windowActive_ = false;
};

}  // namespace velnor::app
