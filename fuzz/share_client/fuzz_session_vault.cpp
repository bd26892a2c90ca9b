// Feeds arbitrary bytes to the decoder of the saved session's keychain item. It either gives a record
// or nothing; nothing may escape, crash or leak, and a large or deep item is refused quickly.
#include "quillfern/share/share_json.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto record = quillfern::corvel_json::decodeSessionVaultRecord(text)) {
        volatile std::size_t length = record->value.size();
        (void)length;
        if (record->expiresAt)
            (void)std::isfinite(*record->expiresAt);
    }
    return 0;
}
