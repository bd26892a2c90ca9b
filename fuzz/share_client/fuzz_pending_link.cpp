// Feeds arbitrary bytes to the decoder of "pending-download-link.json". It either gives a record or
// nothing; nothing may escape, crash or leak, and a large or deep file is refused quickly.
#include "quillfern/share/share_json.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto record = quillfern::corvel_json::decodePendingLinkRecord(text)) {
        volatile std::size_t length = record->fingerprint.size() + record->clientKey.size();
        (void)length;
    }
    return 0;
}
