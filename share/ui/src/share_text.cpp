#include "quillfern/share_ui/share_text.h"

#include "quillfern/workspace/localization.h"
#include "share_resources.h"

#include <algorithm>
#include <mutex>

// The string tables and symbol drawings live in this static library: register them before use.
void initShareUiResources()
{
    static std::once_flag once;
    std::call_once(once, [] { Q_INIT_RESOURCE(share_ui); });
}

namespace quillfern {

QString shareText(const QString& key, const QLocale& locale)
{
    initShareUiResources();
    return LocalizationBundle::forLocale(locale, QStringLiteral(":/quillfern/share-localization")).localizedString(key);
}

QFont shareHeadlineFont(const QFont& base)
{
    QFont font = base;
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont shareCaptionFont(const QFont& base)
{
    QFont font = base;
    font.setPointSizeF(std::max(6.0, base.pointSizeF() * 0.85));
    return font;
}

} // namespace quillfern
