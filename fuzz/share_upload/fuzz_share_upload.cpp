// Feeds arbitrary bytes to the upload-record decoder and to the decoders of the upload replies
// (status, create, finalize). A record that decodes must encode and decode to itself; a status that
// decodes goes through the reconcile decision, which must end at once whatever the numbers say.
#include "quillfern/share/share_error.h"
#include "quillfern/share/upload_reconcile.h"
#include "quillfern/share/upload_state.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quillfern;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    CorvelUploadState record;
    record.size = 10;
    record.wholeSha256 = std::string(64, 'a');
    try {
        CorvelUploadState decoded = decodeUploadState(text);
        if (decodeUploadState(encodeUploadState(decoded)) != decoded)
            std::abort();
        record = decoded;
    } catch (const CorvelUploadStateDecodeError&) {
    }
    try {
        CorvelUploadServerStatus status = decodeUploadServerStatus(text);
        (void)reconcileUpload(record, status);
        CorvelUploadState sized = record;
        sized.size = status.expectedSize;
        (void)reconcileUpload(sized, status);
    } catch (const CorvelShareError&) {
    }
    try {
        (void)decodeUploadCreateResponse(text);
    } catch (const CorvelShareError&) {
    }
    try {
        (void)decodeUploadFinalizeResponse(text);
    } catch (const CorvelShareError&) {
    }
    return 0;
}
