/*
 * Shows one program's download state by rebuilding its whole content each time the states change.
 * `rebuild` reads the state from `ToolDownloads` and creates either a progress bar or a button,
 * with a failure line before the button if there is a message to show. The row changes nothing
 * itself: a click only runs the `start` callback.
 */
#include "app/settings/ToolDownloadRow.hpp"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <cmath>

#include "app/kit/StatusLine.hpp"

namespace velnor::app {

ToolDownloadRow::ToolDownloadRow(StarNetTool tool, ToolDownloads* downloads, QString label,
                                 std::function<void()> start, QWidget* parent)
    : QWidget(parent), tool_(tool), downloads_(downloads), label_(std::move(label)), start_(std::move(start)) {
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    if (downloads_) connect(downloads_, &ToolDownloads::statesChanged, this, &ToolDownloadRow::rebuild);
    rebuild();
}

void ToolDownloadRow::rebuild() {
    // The old content may hold the button whose click led here, so it is hidden and detached at
    // once but deleted only later.
    if (content_) {
        content_->hide();
        content_->setParent(nullptr);
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    auto* layout = new QHBoxLayout(content_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    const auto state = downloads_ ? downloads_->state(tool_) : std::nullopt;
    if (state && state->kind == ToolDownloads::State::Kind::downloading) {
        auto* bar = new QProgressBar(content_);
        bar->setObjectName("downloadProgress");
        bar->setRange(0, 100);
        // The fraction is rounded to whole percent: 0.426 becomes 43.
        bar->setValue(static_cast<int>(std::lround(state->fraction * 100)));
        bar->setTextVisible(false);
        bar->setFixedWidth(120);
        layout->addWidget(bar);
    } else {
        if (state)
            layout->addWidget(new StatusLine(QString::fromStdString(state->message), StatusLine::Symbol::failed,
                                             content_));
        auto* button = new QPushButton(label_, content_);
        button->setObjectName("downloadButton");
        QFont small = button->font();
        small.setPointSizeF(small.pointSizeF() * 0.85);
        button->setFont(small);
        // The question is not limited to this program, so a running download of another one
        // disables the button too.
        button->setEnabled(!(downloads_ && downloads_->isDownloading()));
        connect(button, &QPushButton::clicked, this, [this] {
            if (start_) start_();
        });
        layout->addWidget(button);
    }
    layout->addStretch(1);
    layout_->addWidget(content_);
}

}  // namespace velnor::app
