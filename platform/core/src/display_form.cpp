#include "quillfern/platform/display_form.h"

#include <unicode/uchar.h>

#include <filesystem>

namespace quillfern::platform {

namespace {

constexpr char32_t kWavingBlackFlag = 0x1F3F4;
constexpr char32_t kCancelTag = 0xE007F;

char32_t decodeAt(std::string_view text, std::size_t at, std::size_t& length)
{
    return decodeUtf8At(text, at, length);
}

char32_t decodeAt(std::u16string_view text, std::size_t at, std::size_t& length)
{
    const char16_t unit = text[at];
    length = 1;
    if (unit < 0xD800 || unit > 0xDFFF)
        return unit;
    if (unit <= 0xDBFF && at + 1 < text.size() && text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF) {
        length = 2;
        return 0x10000 + (char32_t(unit - 0xD800) << 10) + char32_t(text[at + 1] - 0xDC00);
    }
    return kNotUtf8;
}

// The code units that a subdivision's code in tag characters and the cancel tag take from `at` on,
// after a waving black flag; 0 when what follows is no such code. The code is the region (two
// letters or three digits) and one to four letters or digits, in lower case: "gbsct", "gbeng".
template <typename Text>
std::size_t subdivisionTagsLength(Text text, std::size_t at)
{
    constexpr std::size_t kShortest = 3;
    constexpr std::size_t kLongest = 7;
    std::size_t tags = 0;
    for (std::size_t end = at; end < text.size();) {
        std::size_t length = 1;
        const char32_t c = decodeAt(text, end, length);
        end += length;
        if (c == kCancelTag)
            return tags >= kShortest ? end - at : 0;
        const bool letterOrDigit = (c >= 0xE0030 && c <= 0xE0039) || (c >= 0xE0061 && c <= 0xE007A);
        if (!letterOrDigit || ++tags > kLongest)
            return 0;
    }
    return 0;
}

template <typename Text>
ShownCharacter shownIn(Text text, std::size_t at)
{
    std::size_t length = 1;
    const char32_t c = decodeAt(text, at, length);
    if (c == kNotUtf8)
        return {c, length, DisplayedAs::placeholder};
    if (c == kWavingBlackFlag)
        if (const std::size_t tags = subdivisionTagsLength(text, at + length))
            return {c, length + tags, DisplayedAs::itself};
    return {c, length, displayedAs(c)};
}

std::string bracketed(std::string_view inside)
{
    std::string text;
    text.reserve(inside.size() + 2);
    text += '[';
    text += inside;
    text += ']';
    return text;
}

} // namespace

DisplayedAs displayedAs(char32_t c)
{
    if (c >= 0x20 && c < 0x7F)
        return DisplayedAs::itself; // printable ASCII, most of most names
    if (c > 0x10FFFF)
        return DisplayedAs::placeholder;
    const auto code = static_cast<UChar32>(c);
    switch (u_charType(code)) {
    case U_CONTROL_CHAR: // tab, line feed, vertical tab, form feed, carriage return and next line are white space
        return u_hasBinaryProperty(code, UCHAR_WHITE_SPACE) ? DisplayedAs::space : DisplayedAs::placeholder;
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return DisplayedAs::space;
    case U_SURROGATE:
        return DisplayedAs::placeholder;
    case U_FORMAT_CHAR:
        break;
    default:
        if (!u_hasBinaryProperty(code, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
            return DisplayedAs::itself;
        break;
    }
    // Format characters (the direction controls and marks among them) and what else draws as nothing.
    if (u_hasBinaryProperty(code, UCHAR_JOIN_CONTROL) || u_hasBinaryProperty(code, UCHAR_VARIATION_SELECTOR)
        || u_hasBinaryProperty(code, UCHAR_PREPENDED_CONCATENATION_MARK))
        return DisplayedAs::itself;
    return DisplayedAs::placeholder;
}

ShownCharacter shownAt(std::string_view utf8, std::size_t at)
{
    return shownIn(utf8, at);
}

ShownCharacter shownAt(std::u16string_view utf16, std::size_t at)
{
    return shownIn(utf16, at);
}

char32_t decodeUtf8At(std::string_view text, std::size_t at, std::size_t& length)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    length = 1;
    if (lead < 0x80)
        return lead;
    std::size_t need = 0;
    char32_t value = 0;
    if ((lead & 0xE0) == 0xC0) {
        need = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        need = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        need = 4;
        value = lead & 0x07;
    } else {
        return kNotUtf8;
    }
    if (text.size() - at < need)
        return kNotUtf8;
    for (std::size_t i = 1; i < need; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return kNotUtf8;
        value = value << 6 | (byte(at + i) & 0x3F);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[need] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return kNotUtf8;
    length = need;
    return value;
}

std::string displayLineUtf8(std::string_view text)
{
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const ShownCharacter c = shownAt(text, at);
        switch (c.as) {
        case DisplayedAs::itself:
            shown.append(text.substr(at, c.length));
            break;
        case DisplayedAs::space:
            shown += ' ';
            break;
        case DisplayedAs::placeholder:
            shown += kReplacement;
            break;
        }
        at += c.length;
    }
    return shown;
}

std::string displayedErrorText(const std::exception& error)
{
    std::string text = error.what();
    const auto* fileError = dynamic_cast<const std::filesystem::filesystem_error*>(&error);
    if (!fileError)
        return text;
    // The standard library writes each path in brackets at the end, the second after the first:
    // found from the end, so that the message before them is never taken for one.
    std::size_t before = text.size();
    for (const std::filesystem::path* path : {&fileError->path2(), &fileError->path1()}) {
        if (path->empty())
            continue;
        const std::string quoted = bracketed(path->string());
        if (before < quoted.size())
            continue;
        const std::size_t at = text.rfind(quoted, before - quoted.size());
        if (at == std::string::npos)
            continue;
        text.replace(at, quoted.size(), bracketed(displayLineUtf8(path->string())));
        before = at;
    }
    return text;
}

} // namespace quillfern::platform
