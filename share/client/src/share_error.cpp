/*
 * Builds CorvelShareError values, each holding a case, an HTTP status, a payload and a display
 * text. The static factories pick the case and go through the constructor, where describe turns
 * case, status and payload into the text once. Only badResponse takes a status; the other
 * factories store 0, and those without a parameter store an empty payload.
 */
#include "quillfern/share/share_error.h"

namespace quillfern {

const char* const kOutcomeUnknownMessage =
    "The request may have succeeded on the server. Confirm the result before retrying.";

namespace {
std::string describe(CorvelShareError::Case c, int status, const std::string& payload)
{
    using C = CorvelShareError::Case;
    // No default here, so a compiler with switch warnings can point out a case added later; the
    // return after the switch serves values outside the listed cases.
    switch (c) {
    case C::badResponse:
        return "Corvel Share returned HTTP " + std::to_string(status) + ": " + payload;
    case C::invalidResponse:
        return "Corvel Share response is invalid: " + payload;
    case C::integrity:
        return "Integrity check failed: " + payload;
    // These cases show the payload with no prefix, so the caller's text must make sense alone.
    case C::server:
    case C::outcomeUnknown:
    case C::uploadPending:
    case C::sourceUnavailable:
        return payload;
    case C::notAuthenticated:
        return "Corvel Share session is not signed in.";
    case C::csrfMissing:
        return "Corvel Share did not expose a CSRF token for this session.";
    case C::unsupportedFile:
        return "The selected item is not a regular file.";
    }
    return payload;
}
} // namespace

// Members are initialised in the order the class declares them, so payload_ must be declared
// before description_. describe reads the member because the parameter has already been moved
// from.
CorvelShareError::CorvelShareError(Case c, int status, std::string payload)
    : case_(c), status_(status), payload_(std::move(payload)), description_(describe(c, status, payload_))
{
}

CorvelShareError CorvelShareError::badResponse(int status, std::string message) { return {Case::badResponse, status, std::move(message)}; }
CorvelShareError CorvelShareError::invalidResponse(std::string detail) { return {Case::invalidResponse, 0, std::move(detail)}; }
CorvelShareError CorvelShareError::server(std::string message) { return {Case::server, 0, std::move(message)}; }
CorvelShareError CorvelShareError::integrity(std::string detail) { return {Case::integrity, 0, std::move(detail)}; }
CorvelShareError CorvelShareError::outcomeUnknown(std::string message) { return {Case::outcomeUnknown, 0, std::move(message)}; }
CorvelShareError CorvelShareError::uploadPending(std::string message) { return {Case::uploadPending, 0, std::move(message)}; }
CorvelShareError CorvelShareError::sourceUnavailable(std::string message) { return {Case::sourceUnavailable, 0, std::move(message)}; }
CorvelShareError CorvelShareError::notAuthenticated() { return {Case::notAuthenticated, 0, {}}; }
CorvelShareError CorvelShareError::csrfMissing() { return {Case::csrfMissing, 0, {}}; }
CorvelShareError CorvelShareError::unsupportedFile() { return {Case::unsupportedFile, 0, {}}; }

} // namespace quillfern
