#pragma once
// CorvelShareRedirectCapture: made for one request whose redirect must be seen, not followed (the
// media redirect of an original download). It keeps the target of the first redirect the request
// met; the request itself ends with the redirect answer (its 3xx status, headers and body).
#include "quillfern/share/request_core.h"

#include <QUrl>

#include <mutex>
#include <optional>

namespace quillfern {

class CorvelShareRedirectCapture {
public:
    CorvelShareRedirectCapture() = default;
    CorvelShareRedirectCapture(const CorvelShareRedirectCapture&) = delete;
    CorvelShareRedirectCapture& operator=(const CorvelShareRedirectCapture&) = delete;

    // Records `target` unless a target is stored already (a later redirect never replaces it).
    // Returns false: the redirect is not to be followed.
    bool recordRedirect(const std::optional<QUrl>& target);
    // Records the redirect of an answer to `requestURL`: a 301, 302, 303, 307 or 308 with a
    // Location, resolved against the request's URL. Other answers record nothing.
    void observe(const QUrl& requestURL, const CorvelHttpResponse& response);

    std::optional<QUrl> storedURL() const;

private:
    mutable std::mutex lock_;
    std::optional<QUrl> storedURL_;
};

} // namespace quillfern
