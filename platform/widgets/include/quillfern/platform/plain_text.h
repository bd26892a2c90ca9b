#pragma once
// Text that came from outside the program (names and messages from the service, file names, error
// texts that quote either) is shown as plain text everywhere. Qt guesses rich text for labels left
// at Qt::AutoText, for tooltips and for message boxes: a name that starts with "<" would be drawn as
// HTML, and an <img> in it reads a local file. Every label, tooltip, alert and menu entry that shows
// such text goes through these functions.
#include <QString>

class QLabel;
class QMessageBox;

namespace quillfern::platform {

// Makes the label show its text as it is, now and for every later setText.
void makePlainTextLabel(QLabel& label);
// Shows `text` in the label as it is.
void setPlainText(QLabel& label, const QString& text);

// A tooltip (QWidget::setToolTip, QAction::setToolTip, Qt::ToolTipRole) that shows `text` as it
// is, on one line per line of the text. Empty stays empty (no tooltip).
QString plainToolTip(const QString& text);

// A menu entry or button text that shows `text` as it is: "&" would otherwise mark a shortcut.
QString plainMenuText(const QString& text);

// An alert whose text and informative text are shown as they are.
void setPlainMessage(QMessageBox& box, const QString& text, const QString& informativeText = {});

} // namespace quillfern::platform
