/*
 * Builds the display form of outside text by walking its UTF-16 units, with shownAt classifying
 * each character and giving its length; the two public functions differ only in whether line feeds
 * survive.
 */
#include "quillfern/platform/display_text.h"

#include "quillfern/platform/display_form.h"

namespace quillfern::platform {

namespace {

QString displayForm(const QString& text, bool keepLineFeeds)
{
    const std::u16string_view units(reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size()));
    // Only the line feed is exempt: a CR still counts, so a CR LF message reaches the rewriting
    // loop, which merges the pair.
    const auto acts = [keepLineFeeds](const ShownCharacter& c) {
        return c.as != DisplayedAs::itself && !(keepLineFeeds && c.c == U'\n');
    };
    std::size_t first = 0;
    while (first < units.size()) {
        const ShownCharacter c = shownAt(units, first);
        if (acts(c))
            break;
        first += c.length;
    }
    // Empty text also returns here, as both sides are 0.
    if (first == units.size())
        return text; // the usual case: nothing to change, nothing copied
    QString shown;
    // No character adds more units than it took up, so this capacity is enough.
    shown.reserve(text.size());
    shown.append(QStringView(text).first(qsizetype(first)));
    for (std::size_t at = first; at < units.size();) {
        const ShownCharacter c = shownAt(units, at);
        const std::size_t start = at;
        at += c.length;
        if (keepLineFeeds && c.c == U'\n') {
            shown.append(QLatin1Char('\n'));
            continue;
        }
        // Only the CR is skipped; the LF adds the break on the next pass, so "a\r\nb" becomes
        // "a\nb".
        if (keepLineFeeds && c.c == U'\r' && at < units.size() && units[at] == u'\n')
            continue; // CR LF is one line break
        switch (c.as) {
        case DisplayedAs::itself:
            shown.append(QStringView(text).sliced(qsizetype(start), qsizetype(c.length)));
            break;
        case DisplayedAs::space:
            shown.append(QLatin1Char(' '));
            break;
        case DisplayedAs::placeholder:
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
