// Feeds arbitrary bytes to every strict decoder of Corvel Share replies. Each must either return a
// record or throw CorvelShareError; nothing else may escape, crash or leak. Listings, which are read
// element by element, must also answer exactly as a decode of the whole document does, and as they
// do when the reply arrived cut into pieces.
#include "quillfern/share/share_error.h"
#include "quillfern/share/share_json.h"
#include "quillfern/share/strict_json.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

using Outcome = std::variant<std::vector<quillfern::CorvelShareItem>, std::string>;

template <typename F>
Outcome outcome(F&& decode)
{
    try {
        return decode();
    } catch (const quillfern::CorvelShareError& error) {
        return error.payload();
    }
}

// The listing decoded as one document, field readers and all.
std::vector<quillfern::CorvelShareItem> itemsFromDocument(std::string_view body)
{
    const cj::Json root = cj::parseBody(body);
    cj::requireObject(root, "reply");
    const cj::Json& items = cj::requiredValue(root, "items", "");
    if (!items.is_array())
        cj::fail("\"items\"", "expected an array");
    std::vector<quillfern::CorvelShareItem> out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out.push_back(cj::decodeItem(items[i], "\"items\"[" + std::to_string(i) + "]"));
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view body(reinterpret_cast<const char*>(data), size);
    attempt([&] { cj::decodeSpacesEnvelope(body); });
    // The document decode is the slow road the listings left: compared on small inputs only, where
    // the fuzzer finds its shapes, so the large seeds still run quickly.
    const Outcome streamed = outcome([&] { return cj::decodeItemsEnvelope(body); });
    if (body.size() <= 64 * 1024 && streamed != outcome([&] { return itemsFromDocument(body); }))
        std::abort();
    // Cut where the input's first bytes say (so the fuzzer moves the cuts), with an empty piece.
    const std::size_t cut = size < 2 ? 0 : (std::size_t(data[0]) << 8 | data[1]) % (size + 1);
    const std::size_t second = cut + (size - cut) / 2;
    const cj::CorvelTextPieces pieces{body.substr(0, cut), {}, body.substr(cut, second - cut), body.substr(second)};
    if (streamed != outcome([&] { return cj::decodeItemsEnvelope(pieces); }))
        std::abort();
    // Read once, as it arrives, in those pieces.
    std::size_t given = 0;
    const cj::CorvelPieceSource next = [&]() -> std::optional<std::string_view> {
        if (given == pieces.size())
            return std::nullopt;
        return pieces[given++];
    };
    if (streamed != outcome([&] { return cj::decodeStreamedItemsEnvelope(next); }))
        std::abort();
    if (const auto* items = std::get_if<0>(&streamed)) {
        for (const auto& item : *items) {
            (void)item.displayName();
            (void)item.isVideo();
            (void)item.isImage();
        }
    }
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
