/*
 * Returns the identifier compiled in through QUILLFERN_BUILD, or an empty string.
 */
#include "quillfern/app/quillfern_app.h"

namespace quillfern {

QString quillfernBuildIdentifier()
{
#ifdef QUILLFERN_BUILD
    return QStringLiteral(QUILLFERN_BUILD);
#else
    return {};
#endif
}

} // namespace quillfern
