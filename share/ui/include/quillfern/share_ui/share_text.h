#pragma once
// Texts of the sharing section. Every text is composed in English and looked up in the section's
// string tables for the locale of the widget that shows it; the section sets no language of its own,
// so it follows the system's language unless a window sets a locale. A key without an entry shows
// unchanged, and texts taken from the view model or the service (status lines, album names) are
// shown as they are.
#include <QFont>
#include <QLocale>
#include <QString>

namespace quillfern {

QString shareText(const QString& key, const QLocale& locale = QLocale());
inline QString shareText(const char* key, const QLocale& locale = QLocale())
{
    return shareText(QString::fromUtf8(key), locale);
}

// The section's text styles, from a widget's font: the headline (semibold) and the caption (0.85 of
// the size, at least 6 points).
QFont shareHeadlineFont(const QFont& base);
QFont shareCaptionFont(const QFont& base);

} // namespace quillfern
