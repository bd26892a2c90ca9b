#pragma once
// What the library browser lends the views of its destinations (People, Download Links): its error
// and notice texts and the reload of its current destination. A view's actions call them when they
// end, also after the user moved to another destination; while the view itself no longer exists
// they are not called.
#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>

namespace quillfern {

struct ShareLibraryHooks {
    std::function<void(const QString& text)> setError;
    std::function<void(const QString& text)> setNotice;
    // Loads the current destination again (never fails; it shows its own failures).
    std::function<QCoro::Task<void>()> reloadDestination;

    // Whether an action of `view` ends after its call: the view is gone (nothing is written), or
    // the call failed with `failure` (its text goes to the error, unless it is the cancellation
    // error of a call whose session ended meanwhile).
    bool endsAction(const QPointer<QObject>& view, const std::exception_ptr& failure) const;
};

} // namespace quillfern
