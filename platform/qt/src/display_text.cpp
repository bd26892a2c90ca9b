#include "quillfern/platform/display_text.h"

#include <algorithm>

namespace quillfern::platform {

namespace {

enum class Shown { itself, space, placeholder };

Shown shownAs(char16_t c)
{
    switch (c) {
    case u'\t':
    case u'\n':
    case u'\v':
    case u'\f':
    case u'\r':
    case u'\u0085': // next line
    case u'\u2028': // line separator
    case u'\u2029': // paragraph separator
        return Shown::space;
    case u'\u200E': // left-to-right mark
    case u'\u200F': // right-to-left mark
    case u'\u061C': // Arabic letter mark
        return Shown::placeholder;
    default:
        break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        return Shown::placeholder; // C0, DEL, C1
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
        return Shown::placeholder; // embeddings, overrides, isolates and their ends
    return Shown::itself;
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
