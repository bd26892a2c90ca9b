#pragma once
// What each character of a text that came from outside becomes in its display form (the Qt forms
// of names and messages are in display_text.h), and the one-line form of UTF-8 text for the layers
// without Qt: their messages quote file names and names from archives, and a line break or a
// direction control in one would otherwise act in whatever shows the message.
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace quillfern::platform {

enum class DisplayedAs {
    itself,
    space,       // tabs, line and paragraph breaks: keep the words apart on one line
    placeholder, // the other control characters and the direction controls: U+FFFD
};
DisplayedAs displayedAs(char32_t c);

// The code point of the UTF-8 sequence at `at`, its length in `length`; a byte that begins no valid
// sequence (a stray continuation byte, an overlong form, a surrogate, a sequence cut short) is
// kNotUtf8, of length 1.
inline constexpr char32_t kNotUtf8 = 0xFFFFFFFF;
char32_t decodeUtf8At(std::string_view text, std::size_t at, std::size_t& length);

// The display form of a name or any other one-line UTF-8 text; a byte that begins no valid UTF-8
// sequence shows as U+FFFD too.
std::string displayLineUtf8(std::string_view text);

// The text of an error for a message: what() as it stands, except that the paths a file system
// error quotes are in their display form (a file's name can hold a line break, which would start a
// line of its own in the message). The message's own line breaks stay.
std::string displayedErrorText(const std::exception& error);

} // namespace quillfern::platform
