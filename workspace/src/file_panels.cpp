#include "quillfern/workspace/file_panels.h"

#include "quillfern/platform/file_types.h"

#include <QString>

namespace quillfern {

std::filesystem::path withKestrumExtension(const std::filesystem::path& chosen)
{
    const std::string wanted = "." + std::string(platform::kKestrumExtension);
    const QString extension = QString::fromStdString(chosen.extension().string());
    if (extension.compare(QString::fromStdString(wanted), Qt::CaseInsensitive) == 0)
        return chosen;
    std::filesystem::path result = chosen;
    result += wanted;
    return result;
}

} // namespace quillfern
