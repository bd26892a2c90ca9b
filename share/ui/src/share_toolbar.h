#pragma once
// The controls of the sharing section's toolbars (ShareView's private part).
#include "quillfern/share_ui/share_view.h"

#include <QAction>
#include <QActionGroup>
#include <QButtonGroup>
#include <QMenu>
#include <QToolButton>

#include <map>

namespace quillfern {

struct ShareView::Toolbar {
    // Every control by the English text of its label.
    std::map<QString, QAction*> actions;
    QAction* back = nullptr;
    QButtonGroup* sections = nullptr;
    QToolButton* libraryButton = nullptr;
    QToolButton* albumsButton = nullptr;
    QMenu* shareOptions = nullptr;
    QMenu* albumOptions = nullptr;
    QActionGroup* layouts = nullptr;
    QActionGroup* sorts = nullptr;
};

} // namespace quillfern
