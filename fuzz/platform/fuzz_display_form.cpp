// Reads arbitrary bytes as UTF-8 and as UTF-16 the way the display form does. Whatever they hold,
// the one-line form is valid UTF-8 with no control character and no line break, it is its own form,
// and every character read lies within the text.
#include "quillfern/platform/display_form.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quillfern::platform;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

template <typename Text>
void readsWithinTheText(Text text)
{
    for (std::size_t at = 0; at < text.size();) {
        const ShownCharacter c = shownAt(text, at);
        check(c.length >= 1 && c.length <= text.size() - at);
        at += c.length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    readsWithinTheText(text);
    std::u16string units(size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
    readsWithinTheText(std::u16string_view(units));

    const std::string shown = displayLineUtf8(text);
    for (std::size_t at = 0; at < shown.size();) {
        std::size_t length = 1;
        const char32_t c = decodeUtf8At(shown, at, length);
        check(c != kNotUtf8);
        check(c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c != 0x2028 && c != 0x2029);
        at += length;
    }
    check(displayLineUtf8(shown) == shown);
    return 0;
}
