// Feeds an answer head (one "Name: value" field per line; the first line is the requested start
// and, after a blank, a media URL) through the checks of an original download and asserts what a
// plan they accept must satisfy.
#include "quillfern/share/transfer/transfer_checks.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quillfern::CorvelOriginalTransfer;

namespace {

// Aborts instead of throwing, so a failed check inside the try blocks below cannot be swallowed by
// their catch of TransferError.
void check(bool condition)
{
    if (!condition)
        std::abort();
}

// What any accepted plan must hold: a size from 1 to kMaximumOriginalBytes and a digest of 64
// lower-case hex digits; upper case fails.
void checkPlan(const Plan& plan)
{
    check(plan.expectedBytes > 0 && plan.expectedBytes <= kMaximumOriginalBytes);
    check(plan.expectedSHA256.size() == 64);
    for (char c : plan.expectedSHA256)
        check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t firstBreak = input.find('\n');
    std::string_view first = input.substr(0, firstBreak);
    // Without a line break the whole input is the first line and the head stays empty.
    std::string_view rest = firstBreak == std::string_view::npos ? std::string_view() : input.substr(firstBreak + 1);

    ResponseHead head;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // Moves past the line before looking for its colon, so that the continue below cannot loop
        // on the same line.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view value = line.substr(colon + 1);
        // Drops one blank at most: "A:  b" gives the value " b".
        if (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        head.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }

    const std::size_t blank = first.find(' ');
    const auto start = parseDecimalInt64(first.substr(0, blank));
    const std::string url = blank == std::string_view::npos ? std::string() : std::string(first.substr(blank + 1));
    // The answer is ignored: this call only has to return without crashing.
    isAllowedMediaURL(QUrl(QString::fromUtf8(url.data(), qsizetype(url.size()))), QStringLiteral("media.example"),
                      QStringLiteral("share.example"));

    const Plan known{1000, std::string(64, 'a'), true};
    // Runs both validators without an earlier plan and with one.
    for (const std::optional<Plan>& k : {std::optional<Plan>(), std::optional<Plan>(known)}) {
        try {
            checkPlan(validateIntegrityHeaders(head, k));
        } catch (const TransferError&) {
        }
        // A try of its own, so a refusal above does not skip this validator.
        try {
            const Plan plan = validatePartialResponse(start.value_or(0), k, head);
            checkPlan(plan);
            // A start that does not parse counts as 0, so the validator must refuse it, like any
            // start below 1.
            check(start.value_or(0) >= 1);
        } catch (const TransferError&) {
        }
    }
    for (const auto& [name, value] : head.fields) {
        acceptsByteRanges(value);
        if (auto range = parseContentRange(value)) {
            // What parses prints back to the same range.
            auto again = parseContentRange("bytes " + std::to_string(range->start) + "-" + std::to_string(range->end) + "/" + range->total);
            check(again && again->start == range->start && again->end == range->end && again->total == range->total);
        }
    }
    return 0;
}
