#pragma once
// Texts of the application's windows. The windows' own texts live in the application's string
// tables; texts of the workspace model (status, stage and error texts) in the workspace's. A lookup
// tries the windows' tables first, then the workspace's; a text without an entry shows unchanged.
#include <QString>

#include <optional>

namespace quillfern {

// With no language given, the stored setting "quillfern.language" decides.
QString appText(const QString& key, const std::optional<QString>& languageRawValue = std::nullopt);
inline QString appText(const char* key, const std::optional<QString>& languageRawValue = std::nullopt)
{
    return appText(QString::fromUtf8(key), languageRawValue);
}

} // namespace quillfern
