// The list texts of the batch summaries.
#include "quillfern/workspace/batch_summaries.h"

#include <algorithm>

namespace quillfern {

namespace {

std::string limitedList(const std::vector<std::string>& lines, std::size_t limit, const char* moreSuffix)
{
    std::string text;
    const std::size_t shown = std::min(lines.size(), limit);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0)
            text += '\n';
        text += lines[i];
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
