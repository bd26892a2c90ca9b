// Feeds arbitrary bytes to every strict decoder of Corvel Share replies. Each must either return a
// record or throw CorvelShareError; nothing else may escape, crash or leak.
#include "quillfern/share/share_error.h"
#include "quillfern/share/share_json.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cj = quillfern::corvel_json;

namespace {
template <typename F>
void attempt(F&& decode)
{
    try {
        decode();
    } catch (const quillfern::CorvelShareError&) {
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view body(reinterpret_cast<const char*>(data), size);
    attempt([&] { cj::decodeSpacesEnvelope(body); });
    attempt([&] {
        for (const auto& item : cj::decodeItemsEnvelope(body)) {
            (void)item.displayName();
            (void)item.isVideo();
            (void)item.isImage();
        }
    });
    attempt([&] { cj::decodeFavoriteIDsEnvelope(body); });
    attempt([&] {
        for (const auto& link : cj::decodeLinksEnvelope(body))
            (void)link.title();
    });
    attempt([&] { cj::decodeMapEnvelope(body); });
    attempt([&] { cj::decodeAlbumEnvelope(body); });
    attempt([&] { cj::decodeCoverEnvelope(body); });
    attempt([&] { cj::decodeCopyToSpaceResponse(body); });
    attempt([&] { cj::decodeMeEnvelope(body); });
    attempt([&] { cj::decodePeopleResponse(body); });
    attempt([&] { cj::decodeLibraryBootstrap(body); });
    attempt([&] { cj::decodeCreatedDownloadLink(body); });
    (void)cj::serverErrorMessage(body);
    (void)cj::isValidURLReference(body);
    return 0;
}
