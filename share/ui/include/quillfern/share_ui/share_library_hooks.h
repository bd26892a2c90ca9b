#pragma once
// What the library browser lends the views of its destinations (People, Download Links): its error
// and notice texts and the reload of its current destination. A view's actions call them when they
// end, also after the user moved to another destination; while the view itself no longer exists
// they are not called.
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>

namespace quillfern {

struct ShareLibraryHooks {
    std::function<void(const QString& text)> setError;
    std::function<void(const QString& text)> setNotice;
    // Loads the current destination again (never fails; it shows its own failures).
    std::function<QCoro::Task<void>()> reloadDestination;
};

} // namespace quillfern
