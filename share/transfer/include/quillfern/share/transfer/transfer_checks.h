#pragma once
// Checks of what an answer of the media host announces before a byte of it is written: the SHA-256
// and byte length of the whole original, whether byte ranges are accepted and, for a partial answer,
// that its range continues the bytes already on disk. Also the rule for which media URLs are used.
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfern::CorvelOriginalTransfer {

// Larger declared lengths are treated as unusable: no original of the service comes near this.
inline constexpr std::int64_t kMaximumOriginalBytes = std::int64_t(1) << 40; // 1 TiB

// What an answer announces about the whole original.
struct Plan {
    std::int64_t expectedBytes = 0;  // always above 0
    std::string expectedSHA256;      // 64 lower-case hexadecimal digits
    bool acceptRanges = false;

    bool operator==(const Plan&) const = default;
};

// A response check that failed; the streamed transfer turns it into a failed attempt.
class TransferError : public std::runtime_error {
public:
    explicit TransferError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// The header fields of one answer (names compared without regard to case; the first field wins).
struct ResponseHead {
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> header(std::string_view name) const;
};

struct ContentRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::string total; // "*" or the digits as sent
};

// The plan of an answer; `known` is the plan of an earlier answer of the same transfer.
Plan validateIntegrityHeaders(const ResponseHead& response, const std::optional<Plan>& known);
// The plan of a 206 answer to a request whose Range began at `requestedStart` (0: no Range sent).
Plan validatePartialResponse(std::int64_t requestedStart, const std::optional<Plan>& known,
                             const ResponseHead& response);
// "bytes <start>-<end>/<total>"; nothing for anything else (also "bytes */<total>").
std::optional<ContentRange> parseContentRange(std::string_view value);
// Whether "bytes" is one of the comma-separated tokens.
bool acceptsByteRanges(std::string_view value);
// A decimal signed 64-bit integer: optional "+" or "-", then digits only; nothing on overflow.
std::optional<std::int64_t> parseDecimalInt64(std::string_view text);

// https, no user or password, and the host is exactly the media host or the web host.
bool isAllowedMediaURL(const QUrl& url, const QString& mediaHost, const QString& webHost);

} // namespace quillfern::CorvelOriginalTransfer
