#include "quillfern/platform/display_text.h"

#include "quillfern/platform/display_form.h"

#include <algorithm>

namespace quillfern::platform {

namespace {

using Shown = DisplayedAs;

Shown shownAs(char16_t c)
{
    return displayedAs(c);
}

QString displayForm(const QString& text, bool keepLineFeeds)
{
    const auto acts = [keepLineFeeds](char16_t c) {
        return shownAs(c) != Shown::itself && !(keepLineFeeds && c == u'\n');
    };
    const auto first = std::find_if(text.cbegin(), text.cend(), [&](QChar c) { return acts(c.unicode()); });
    if (first == text.cend())
        return text; // the usual case: nothing to change, nothing copied
    QString shown;
    shown.reserve(text.size());
    shown.append(QStringView(text.cbegin(), first));
    for (auto at = first; at != text.cend(); ++at) {
        const char16_t c = at->unicode();
        if (keepLineFeeds && c == u'\n') {
            shown.append(QLatin1Char('\n'));
            continue;
        }
        if (keepLineFeeds && c == u'\r' && at + 1 != text.cend() && at[1] == QLatin1Char('\n'))
            continue; // CR LF is one line break
        switch (shownAs(c)) {
        case Shown::itself:
            shown.append(*at);
            break;
        case Shown::space:
            shown.append(QLatin1Char(' '));
            break;
        case Shown::placeholder:
            shown.append(QChar(QChar::ReplacementCharacter));
            break;
        }
    }
    return shown;
}

} // namespace

QString displayLine(const QString& text)
{
    return displayForm(text, false);
}

QString displayLines(const QString& text)
{
    return displayForm(text, true);
}

} // namespace quillfern::platform
