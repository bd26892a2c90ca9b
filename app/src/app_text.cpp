/*
 * Registers the embedded string tables once per process before the first lookup, then treats a
 * result equal to the key as a miss and asks the default tables.
 */
#include "app_text.h"

#include "quillfern/workspace/localization.h"

#include <mutex>

static void initApplicationResources()
{
    static std::once_flag once;
    std::call_once(once, [] { Q_INIT_RESOURCE(app); });
}

namespace quillfern {

QString appText(const QString& key, const std::optional<QString>& languageRawValue)
{
    initApplicationResources();
    const QString own = localizedString(key, languageRawValue, QStringLiteral(":/quillfern/app-localization"));
    if (own != key)
        return own;
    return localizedString(key, languageRawValue);
}

} // namespace quillfern
