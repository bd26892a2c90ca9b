// The list texts of the batch summaries.
#include "quillfern/workspace/batch_summaries.h"

#include "quillfern/platform/display_text.h"

#include <QString>

#include <algorithm>

namespace quillfern {

namespace {

// Each text in its display form: the texts quote file names and the pairing's names, and a line
// break in one would otherwise start a line of its own in the list, one that could read like
// another item or a summary of the batch.
std::string limitedList(const std::vector<std::string>& lines, std::size_t limit, const char* moreSuffix)
{
    std::string text;
    const std::size_t shown = std::min(lines.size(), limit);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0)
            text += '\n';
        text += platform::displayLine(QString::fromStdString(lines[i])).toStdString();
    }
    if (lines.size() > limit)
        text += "\n…and " + std::to_string(lines.size() - limit) + moreSuffix;
    return text;
}

} // namespace

std::string failureListSummary(const std::vector<std::string>& failures)
{
    return limitedList(failures, 8, " more failures.");
}

std::optional<std::string> detailListSummary(const std::vector<std::string>& details)
{
    if (details.empty())
        return std::nullopt;
    return limitedList(details, 10, " more item(s).");
}

} // namespace quillfern
