#pragma once
// Text that came from outside the program (names and messages from the service, file names, error
// texts that quote either) is shown as a display form of itself, in which none of its control
// characters acts. Plain text still obeys them: a right-to-left override turns
// "Tom" U+202E "gpj.exe" into what reads as "Tomexe.jpg", a line break draws a second line over
// the next row (or fakes a line of a message that lists names one a line), a tab opens a shortcut
// column in a menu. In the display form:
// - the bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069), the
//   direction marks (U+200E, U+200F, U+061C), every other control character (C0, DEL, C1) and the
//   characters that draw as nothing (Unicode's default-ignorable code points and format characters:
//   tag characters, zero-width space, word joiner, byte order mark, soft hyphen and the like) show
//   as U+FFFD, the replacement character: the user sees that something is there, and the letters
//   around it keep the order in which they are stored. The joiners and variation selectors that
//   emoji are made with, and the flags of subdivisions, stay (display_form.h);
// - tabs, line and paragraph breaks (LF, CR, VT, FF, NEL, U+2028, U+2029) show as a space, which
//   keeps the words apart and the text on one line. Only the form for messages keeps LF as the
//   line break it is in a message.
// Letters of right-to-left scripts are left alone: Arabic and Hebrew names read as they are written.
// The display form is for showing only: what is stored, sent or written to disk keeps the text as
// it came. These are pure string functions, so that the layers without widgets can compose their
// messages from it (a name quoted in a message of several lines goes in as its displayLine, and
// stays on its own line).
#include <QString>

namespace quillfern::platform {

// The display form of a name or any other one-line text.
QString displayLine(const QString& text);
// The display form of a message: the same, except that its line feeds stay line breaks (a CR LF
// pair is one line break).
QString displayLines(const QString& text);

} // namespace quillfern::platform
