/*
 * Derives a file name stem for an archive from a display name, and gives a chosen path the archive
 * extension where it lacks it.
 */
#include "quillfern/workspace/file_panels.h"

#include "quillfern/platform/file_types.h"

#include <QString>

namespace quillfern {

QString archiveBaseName(const QString& displayName)
{
    QString base = displayName;
    // The extension follows the last "." of the last component, unless that "." begins it.
    const qsizetype slash = base.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    // For "a/b.c.jpg" slash is 1 and dot is 5, leaving "a/b.c"; in ".hidden" the dot is at 0, not
    // above 0, so the name stays whole.
    if (dot > slash + 1)
        base.truncate(dot);
    base.replace(QLatin1Char('/'), QLatin1Char('_'));
    base = base.trimmed();
    if (base.isEmpty())
        base = QStringLiteral("Live Photo");
    return base;
}

std::filesystem::path withKestrumExtension(const std::filesystem::path& chosen)
{
    std::string wanted = ".";
    wanted += platform::kKestrumExtension;
    const QString extension = QString::fromStdString(chosen.extension().string());
    if (extension.compare(QString::fromStdString(wanted), Qt::CaseInsensitive) == 0)
        return chosen;
    std::filesystem::path result = chosen;
    // Appended, not replaced, so "trip.v2" keeps its ".v2".
    result += wanted;
    return result;
}

} // namespace quillfern
