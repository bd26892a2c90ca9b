/*
 * Decides from response headers whether a download may be written or resumed, and whether a URL
 * may be fetched. Full and partial answers both end in validateIntegrityHeaders, which builds the
 * Plan; a partial answer must first prove through Content-Range that it starts at the requested
 * offset. Parsers report malformed text as nullopt, and the validators turn that into a
 * TransferError. The functions keep no state, so what is known from an earlier attempt comes in as
 * an argument.
 */
#include "quillfern/share/transfer/transfer_checks.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace quillfern::CorvelOriginalTransfer {

namespace {

char lower(char c)
{
    // std::tolower is undefined for negative values other than EOF, so a char above 127 must be
    // made unsigned first.
    return char(std::tolower(static_cast<unsigned char>(c)));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string lowered(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::optional<std::string> ResponseHead::header(std::string_view name) const
{
    for (const auto& [key, value] : fields)
        if (equalsIgnoringCase(key, name))
            return value;
    return std::nullopt;
}

std::optional<std::int64_t> parseDecimalInt64(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    // Accumulate as a negative number so that the minimum value fits.
    std::int64_t value = 0;
    constexpr std::int64_t minimum = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. At -922337203685477580 a
        // digit 8 passes and gives exactly the minimum; for 9 the limit truncates to
        // -922337203685477579, so the value is refused.
        if (value < (minimum + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // Without a minus sign this is 9223372036854775808, one above the maximum, and negating it
    // would overflow.
    if (value == minimum)
        return std::nullopt;
    return -value;
}

bool acceptsByteRanges(std::string_view value)
{
    while (!value.empty()) {
        const size_t comma = value.find(',');
        std::string_view piece = value.substr(0, comma);
        // With no comma left the rest becomes empty, which ends the loop after this piece; "none,
        // bytes" matches on its second pass.
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        if (lowered(trimmed(piece)) == "bytes")
            return true;
    }
    return false;
}

// Known values fill in only for absent headers. A header that is present but malformed throws even
// when a plan is known.
Plan validateIntegrityHeaders(const ResponseHead& response, const std::optional<Plan>& known)
{
    Plan plan;
    if (auto sha = response.header("X-Corvel-SHA256")) {
        std::string digest = lowered(*sha);
        const bool hex = digest.size() == 64
            && std::all_of(digest.begin(), digest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
        if (!hex)
            throw TransferError("server SHA-256 header is invalid");
        plan.expectedSHA256 = std::move(digest);
    } else if (known) {
        plan.expectedSHA256 = known->expectedSHA256;
    } else {
        throw TransferError("server SHA-256 header is missing");
    }

    if (auto length = response.header("X-Corvel-Original-Bytes")) {
        auto bytes = parseDecimalInt64(*length);
        if (!bytes || *bytes <= 0 || *bytes > kMaximumOriginalBytes)
            throw TransferError("server byte-length header is missing");
        plan.expectedBytes = *bytes;
    } else if (known) {
        plan.expectedBytes = known->expectedBytes;
    } else {
        throw TransferError("server byte-length header is missing");
    }

    // Range support, once seen, carries over, so a resumed answer need not repeat Accept-Ranges.
    if (known && known->acceptRanges) {
        plan.acceptRanges = true;
    } else {
        auto ranges = response.header("Accept-Ranges");
        plan.acceptRanges = ranges && acceptsByteRanges(*ranges);
    }
    return plan;
}

Plan validatePartialResponse(std::int64_t requestedStart, const std::optional<Plan>& known,
                             const ResponseHead& response)
{
    // A start of 0 means no range was requested, so a partial answer is refused.
    if (requestedStart < 1)
        throw TransferError("unexpected partial content");
    auto value = response.header("Content-Range");
    std::optional<ContentRange> range = value ? parseContentRange(trimmed(*value)) : std::nullopt;
    if (!range)
        throw TransferError("partial content missing Content-Range");
    // For a start of 100, "bytes 100-499/500" passes. The end can parse as negative, as in
    // "100--3/500", and is refused here.
    if (range->start != requestedStart || range->end < requestedStart)
        throw TransferError("partial content range does not match local bytes");
    Plan plan = validateIntegrityHeaders(response, known);
    // An asterisk means the server does not state the total, so there is nothing to compare.
    if (range->total == "*")
        return plan;
    auto total = parseDecimalInt64(range->total);
    if (total && *total == plan.expectedBytes)
        return plan;
    throw TransferError("partial content total does not match declared size");
}

std::optional<ContentRange> parseContentRange(std::string_view value)
{
    if (value.size() < 6 || lowered(value.substr(0, 6)) != "bytes ")
        return std::nullopt;
    std::string_view rest = value.substr(6);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    std::string_view span = rest.substr(0, slash);
    const size_t dash = span.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    // The split is at the first dash, so "-5-10" leaves an empty start and is refused.
    auto start = parseDecimalInt64(span.substr(0, dash));
    auto end = parseDecimalInt64(span.substr(dash + 1));
    if (!start || !end)
        return std::nullopt;
    return ContentRange{*start, *end, std::string(rest.substr(slash + 1))};
}

bool isAllowedMediaURL(const QUrl& url, const QString& mediaHost, const QString& webHost)
{
    if (!url.isValid() || url.scheme().isEmpty() || url.scheme().toLower() != QLatin1String("https"))
        return false;
    if (!url.userName().isEmpty() || url.userInfo().contains(u':'))
        return false;
    if (!url.password().isEmpty())
        return false;
    const QString host = url.host().toLower();
    // Otherwise an empty configured host would match a URL without one.
    if (host.isEmpty())
        return false;
    // The whole host must match, so subdomains are refused.
    return host == mediaHost.toLower() || host == webHost.toLower();
}

} // namespace quillfern::CorvelOriginalTransfer
