#pragma once
// CorvelShareError: the error of every operation of the Corvel Share client that fails for a reason
// of its own. Cancellation, transport failures and file errors pass through as their own types.
#include <stdexcept>
#include <string>

namespace quillfern {

class CorvelShareError : public std::exception {
public:
    enum class Case {
        badResponse,
        invalidResponse,
        server,
        integrity,
        outcomeUnknown,
        uploadPending,
        sourceUnavailable,
        notAuthenticated,
        csrfMissing,
        unsupportedFile,
    };

    static CorvelShareError badResponse(int status, std::string message);
    static CorvelShareError invalidResponse(std::string detail);
    static CorvelShareError server(std::string message);
    static CorvelShareError integrity(std::string detail);
    static CorvelShareError outcomeUnknown(std::string message);
    static CorvelShareError uploadPending(std::string message);
    static CorvelShareError sourceUnavailable(std::string message);
    static CorvelShareError notAuthenticated();
    static CorvelShareError csrfMissing();
    static CorvelShareError unsupportedFile();

    Case errorCase() const { return case_; }
    // The HTTP status of badResponse (0 for every other case).
    int status() const { return status_; }
    // The payload text (message or detail); empty for the cases without one.
    const std::string& payload() const { return payload_; }
    // The user-visible text.
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    CorvelShareError(Case c, int status, std::string payload);
    Case case_;
    int status_ = 0;
    std::string payload_;
    std::string description_;
};

// The text "The request may have succeeded on the server. Confirm the result before retrying.".
extern const char* const kOutcomeUnknownMessage;

} // namespace quillfern
