/*
 * Keeps the first valid redirect target found among observed HTTP answers for later reading, with
 * one mutex guarding both the write and the read.
 */
#include "quillfern/share/transfer/redirect_recorder.h"

namespace quillfern {

bool CorvelShareRedirectCapture::recordRedirect(const std::optional<QUrl>& target)
{
    std::lock_guard guard(lock_);
    if (!storedURL_)
        storedURL_ = target;
    return false;
}

void CorvelShareRedirectCapture::observe(const QUrl& requestURL, const CorvelHttpResponse& response)
{
    const int s = response.status;
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308)
        return;
    const QByteArray location = response.header("Location");
    if (location.isEmpty())
        return;
    const QUrl target = requestURL.resolved(QUrl::fromEncoded(location));
    // An invalid target arrives as nullopt and leaves the slot empty, so a later valid redirect
    // can still fill it.
    recordRedirect(target.isValid() ? std::optional<QUrl>(target) : std::nullopt);
}

std::optional<QUrl> CorvelShareRedirectCapture::storedURL() const
{
    std::lock_guard guard(lock_);
    return storedURL_;
}

} // namespace quillfern
