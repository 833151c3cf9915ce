#pragma once
#include <QFormLayout>
#include <QVBoxLayout>
#include <QWidget>

namespace velnor::app {

/// The form of a settings pane: right-aligned labels at the top of their rows,
/// rows 12 px apart, 20 px margins, and the room below left empty.
inline QFormLayout* makePaneForm(QWidget* pane) {
    auto* outer = new QVBoxLayout(pane);
    outer->setContentsMargins(20, 20, 20, 20);
    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignTop);
    form->setVerticalSpacing(12);
    outer->addLayout(form);
    outer->addStretch(1);
    return form;
}

}  // namespace velnor::app
