#include "quillfern/share_ui/share_library_hooks.h"

#include "quillfern/share/share_view_model.h"

namespace quillfern {

bool ShareLibraryHooks::endsAction(const QPointer<QObject>& view, const std::exception_ptr& failure) const
{
    if (!view)
        return true;
    if (!failure)
        return false;
    if (setError)
        setError(shareErrorDescription(failure));
    return true;
}

} // namespace quillfern
