#include "quillfern/platform/display_form.h"

#include <filesystem>

namespace quillfern::platform {

DisplayedAs displayedAs(char32_t c)
{
    switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U'\u0085': // next line
    case U'\u2028': // line separator
    case U'\u2029': // paragraph separator
        return DisplayedAs::space;
    case U'\u200E': // left-to-right mark
    case U'\u200F': // right-to-left mark
    case U'\u061C': // Arabic letter mark
        return DisplayedAs::placeholder;
    default:
        break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        return DisplayedAs::placeholder; // C0, DEL, C1
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
        return DisplayedAs::placeholder; // embeddings, overrides, isolates and their ends
    return DisplayedAs::itself;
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
        std::size_t length = 1;
        const char32_t c = decodeUtf8At(text, at, length);
        if (c == kNotUtf8) {
            shown += kReplacement;
        } else {
            switch (displayedAs(c)) {
            case DisplayedAs::itself:
                shown.append(text.substr(at, length));
                break;
            case DisplayedAs::space:
                shown += ' ';
                break;
            case DisplayedAs::placeholder:
                shown += kReplacement;
                break;
            }
        }
        at += length;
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
        const std::string quoted = "[" + path->string() + "]";
        if (before < quoted.size())
            continue;
        const std::size_t at = text.rfind(quoted, before - quoted.size());
        if (at == std::string::npos)
            continue;
        text.replace(at, quoted.size(), "[" + displayLineUtf8(path->string()) + "]");
        before = at;
    }
    return text;
}

} // namespace quillfern::platform
