#pragma once
// Text that came from outside the program (names and messages from the service, file names, error
// texts that quote either) is shown as plain text everywhere. Qt guesses rich text for labels left
// at Qt::AutoText, for tooltips and for message boxes: a name that starts with "<" would be drawn as
// HTML, and an <img> in it reads a local file. Every label, tooltip, alert and menu entry that shows
// such text goes through these functions.
//
// Plain text still obeys the control characters inside it: a right-to-left override turns
// "Tom" U+202E "gpj.exe" into what reads as "Tomexe.jpg", a line break draws a second line over
// the next row, a tab opens a shortcut column in a menu. What is shown is therefore a display form
// of the text, in which none of them acts:
// - the bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069), the
//   direction marks (U+200E, U+200F, U+061C) and every other control character (C0, DEL, C1) show
//   as U+FFFD, the replacement character: the user sees that something is there, and the letters
//   around it keep the order in which they are stored;
// - tabs, line and paragraph breaks (LF, CR, VT, FF, NEL, U+2028, U+2029) show as a space, which
//   keeps the words apart and the text on one line. Only the forms for messages keep LF as the
//   line break it is in a message.
// Letters of right-to-left scripts are left alone: Arabic and Hebrew names read as they are written.
// The display form is for showing only: what is stored, sent or written to disk keeps the text as
// it came.
#include <QString>

class QLabel;
class QMessageBox;

namespace quillfern::platform {

// The display form of a name or any other one-line text.
QString displayLine(const QString& text);
// The display form of a message: the same, except that its line feeds stay line breaks (a CR LF
// pair is one line break).
QString displayLines(const QString& text);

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
