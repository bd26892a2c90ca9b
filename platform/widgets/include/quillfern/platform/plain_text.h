#pragma once
// Text that came from outside the program (names and messages from the service, file names, error
// texts that quote either) is shown as plain text everywhere. Qt guesses rich text for labels left
// at Qt::AutoText, for tooltips and for message boxes: a name that starts with "<" would be drawn as
// HTML, and an <img> in it reads a local file. Every label, tooltip, alert and menu entry that shows
// such text goes through these functions.
//
// What is shown is the display form of the text (display_text.h), in which none of its control
// characters acts.
#include "quillfern/platform/display_text.h"

#include <QString>

class QLabel;
class QMessageBox;

namespace quillfern::platform {

// Makes the label show its text as it is, now and for every later setText (without the display
// form: show outside text with setPlainText or setPlainLine).
void makePlainTextLabel(QLabel& label);
// Shows the display form of the message `text` in the label.
void setPlainText(QLabel& label, const QString& text);
// Shows the display form of the name `text` in the label, on one line.
void setPlainLine(QLabel& label, const QString& text);

// A tooltip (QWidget::setToolTip, QAction::setToolTip, Qt::ToolTipRole) that shows the display
// form of the name `text`, on one line. Empty stays empty (no tooltip).
QString plainToolTip(const QString& text);

// A menu entry or button text that shows the display form of the name `text`: "&" would otherwise
// mark a shortcut, and a tab open a shortcut column.
QString plainMenuText(const QString& text);

// A window title that shows the display form of the name `text`: "[*]" would otherwise be the
// place of the window's modified mark.
QString plainWindowTitle(const QString& text);

// An alert whose text and informative text are shown in the display form of messages.
void setPlainMessage(QMessageBox& box, const QString& text, const QString& informativeText = {});

} // namespace quillfern::platform
