#include "quillfern/share_ui/share_library_hooks.h"

#include "quillfern/share/request_core.h"
#include "quillfern/share/share_view_model.h"

namespace quillfern {

bool ShareLibraryHooks::endsAction(const QPointer<QObject>& view, const std::exception_ptr& failure) const
{
    if (!view)
        return true;
    if (!failure)
        return false;
    // A call dropped because its session ended shows nothing (the session screen shows the end).
    if (setError && !isCancellation(failure))
        setError(shareErrorDescription(failure));
    return true;
}

} // namespace quillfern
