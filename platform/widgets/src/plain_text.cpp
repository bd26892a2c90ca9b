#include "quillfern/platform/plain_text.h"

#include <QLabel>
#include <QMessageBox>

namespace quillfern::platform {

void makePlainTextLabel(QLabel& label)
{
    label.setTextFormat(Qt::PlainText);
}

void setPlainText(QLabel& label, const QString& text)
{
    label.setTextFormat(Qt::PlainText);
    label.setText(displayLines(text));
}

void setPlainLine(QLabel& label, const QString& text)
{
    label.setTextFormat(Qt::PlainText);
    label.setText(displayLine(text));
}

QString plainToolTip(const QString& text)
{
    // Tooltips have no format of their own: they are always given as escaped rich text, so what
    // shows is the text itself whatever it looks like; kept to one line (a rich tooltip would
    // otherwise wrap a name at its spaces).
    if (text.isEmpty())
        return {};
    return QStringLiteral("<p style=\"white-space:pre\">") + displayLine(text).toHtmlEscaped() + QStringLiteral("</p>");
}

QString plainMenuText(const QString& text)
{
    return displayLine(text).replace(QLatin1Char('&'), QLatin1String("&&"));
}

QString plainWindowTitle(const QString& text)
{
    // Qt shows "[*][*]" as "[*]" and takes a lone "[*]" for the mark.
    return displayLine(text).replace(QLatin1String("[*]"), QLatin1String("[*][*]"));
}

void setPlainMessage(QMessageBox& box, const QString& text, const QString& informativeText)
{
    box.setTextFormat(Qt::PlainText);
    box.setText(displayLines(text));
    box.setInformativeText(displayLines(informativeText));
    // The informative text's label has no setting of its own on the box: it is found by the name
    // Qt gives it and told to show its text as it is (it keeps that for later texts).
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
}

} // namespace quillfern::platform
