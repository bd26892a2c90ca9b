// quillfern-thumbnailer -s SIZE INPUT OUTPUT: writes the PNG thumbnail of the ".kestrum" archive INPUT
// to OUTPUT, for file managers that follow the freedesktop thumbnailer convention.
#include "quillfern/thumbnail/kestrum_quicklook_extractor.h"
#include "quillfern/thumbnail/thumbnail_provider.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The end of the subdivision flag whose tag characters begin at `at` after a waving black flag (the
// subdivision's code, such as "gbsct", in tag letters and digits, then the cancel tag), or 0.
std::int32_t subdivisionFlagEnd(const std::uint8_t* text, std::int32_t at, std::int32_t length) {
    int tags = 0;
    while (at < length) {
        UChar32 c = 0;
        U8_NEXT(text, at, length, c);
        if (c == 0xE007F) {
            return tags >= 3 ? at : 0;
        }
        if (!((c >= 0xE0030 && c <= 0xE0039) || (c >= 0xE0061 && c <= 0xE007A)) || ++tags > 7) {
            return 0;
        }
    }
    return 0;
}

// What a character becomes on one line, from its Unicode properties: control characters other than
// white space, direction controls, and characters that draw as nothing (default-ignorable and format
// characters, except the joiners and variation selectors of emoji and the signs that are drawn) show
// as U+FFFD; tabs, line and paragraph breaks as a space.
const char* replacementOf(UChar32 c) {
    if (c < 0 || u_charType(c) == U_SURROGATE) {
        return "\xEF\xBF\xBD";
    }
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
        return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) ? " " : "\xEF\xBF\xBD";
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return " ";
    case U_FORMAT_CHAR:
        break;
    default:
        if (!u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
            return nullptr;
        }
        break;
    }
    const bool drawn = u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL) || u_hasBinaryProperty(c, UCHAR_VARIATION_SELECTOR) ||
                       u_hasBinaryProperty(c, UCHAR_PREPENDED_CONCATENATION_MARK);
    return drawn ? nullptr : "\xEF\xBF\xBD";
}

// A message on one line, as the application shows text from outside (this program shares none of its
// code): a file name quoted in a message may hold escape sequences and line breaks, which would act
// on the terminal or in the log that shows it. Bytes that are no UTF-8 show as U+FFFD too.
std::string displayLine(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::string shown;
    for (std::int32_t at = 0; at < length;) {
        const std::int32_t start = at;
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        if (c == 0x1F3F4) {
            at = std::max(at, subdivisionFlagEnd(bytes, at, length));
        }
        const char* replacement = c == 0x1F3F4 ? nullptr : replacementOf(c);
        shown.append(replacement ? std::string_view(replacement) : text.substr(start, at - start));
    }
    return shown;
}

void report(const char* message) { std::fprintf(stderr, "%s\n", displayLine(message).c_str()); }

bool parseSize(std::string_view text, int& size) {
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return false;  // no sign, no space
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    return error == std::errc() && end == text.data() + text.size() && size > 0;
}

} // namespace

int main(int argc, char** argv) {
    int size = 0;
    if (argc != 5 || std::strcmp(argv[1], "-s") != 0 || !parseSize(argv[2], size) || argv[3][0] == '\0' ||
        argv[4][0] == '\0') {
        report("Quillfern thumbnail: usage: quillfern-thumbnailer -s SIZE INPUT OUTPUT (SIZE a positive integer)");
        return kExitUsage;
    }
    try {
        const QImage thumbnail = quillfern::ThumbnailProvider::provideThumbnail(argv[3], size);
        quillfern::ThumbnailProvider::writePng(thumbnail, argv[4]);
    } catch (const quillfern::KestrumQuickLookError& error) {
        report(error.what());
        return kExitFailure;
    } catch (const std::exception& error) {
        report((std::string("Quillfern thumbnail: ") + error.what()).c_str());
        return kExitFailure;
    }
    return 0;
}
