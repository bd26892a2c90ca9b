#pragma once
// What each character of a text that came from outside becomes in its display form (the Qt forms
// of names and messages are in display_text.h), and the one-line form of UTF-8 text for the layers
// without Qt: their messages quote file names and names from archives, and a line break, a
// direction control or an invisible character in one would otherwise act, or hide, in whatever
// shows the message.
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace quillfern::platform {

enum class DisplayedAs {
    itself,
    space,       // tabs, line and paragraph breaks: keep the words apart on one line
    placeholder, // the other control characters, the direction controls and the characters that
                 // draw as nothing: U+FFFD
};
// By the character alone, from its Unicode properties: a character that draws as nothing (a
// default-ignorable code point or a format character, such as the tag characters, the zero-width
// space, the word joiner, the byte order mark or the soft hyphen) is a placeholder like a control
// character. The zero-width joiner and non-joiner and the variation selectors, which emoji and
// several scripts are made with, show as themselves; so do the signs that format characters and
// yet are drawn (the Arabic number signs). A tag character shows as itself only within the flag of
// a subdivision (see shownAt).
DisplayedAs displayedAs(char32_t c);

// The code point of the UTF-8 sequence at `at`, its length in `length`; a byte that begins no valid
// sequence (a stray continuation byte, an overlong form, a surrogate, a sequence cut short) is
// kNotUtf8, of length 1.
inline constexpr char32_t kNotUtf8 = 0xFFFFFFFF;
char32_t decodeUtf8At(std::string_view text, std::size_t at, std::size_t& length);

// One character of a text as its display form has it: the code point at a position (kNotUtf8 for a
// byte that begins no UTF-8 sequence, or a surrogate without its other half in UTF-16), the code
// units it takes and how it shows. The flag of a subdivision (U+1F3F4, the subdivision's code such
// as "gbsct" in tag letters and digits, then the cancel tag U+E007F: the flag of Scotland) is one
// character shown as itself; tag characters anywhere else are placeholders.
struct ShownCharacter {
    char32_t c;
    std::size_t length;
    DisplayedAs as;
};
ShownCharacter shownAt(std::string_view utf8, std::size_t at);
ShownCharacter shownAt(std::u16string_view utf16, std::size_t at);

// The display form of a name or any other one-line UTF-8 text; a byte that begins no valid UTF-8
// sequence shows as U+FFFD too.
std::string displayLineUtf8(std::string_view text);

// The text of an error for a message: what() as it stands, except that the paths a file system
// error quotes are in their display form (a file's name can hold a line break, which would start a
// line of its own in the message). The message's own line breaks stay.
std::string displayedErrorText(const std::exception& error);

} // namespace quillfern::platform
