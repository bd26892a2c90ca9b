// Download-link creation: sent once with a client key kept until the outcome is known, so a retry
// of the same creation (also after a restart) is recognised by the service.
#include "client_state.h"

#include "quillfern/archive/sha256.h"
#include "quillfern/share/share_error.h"
#include "quillfern/share/share_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <unordered_set>

namespace quillfern {

namespace {

// Keeps the first occurrence of each id in its place: b, a, b becomes b, a. The order matters
// because the fingerprint is taken over the list as it stands.
std::vector<std::string> uniqueInOrder(const std::vector<std::string>& ids)
{
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& id : ids)
        if (seen.insert(id).second)
            out.push_back(id);
    return out;
}

QJsonArray jsonIDs(const std::vector<std::string>& ids)
{
    QJsonArray array;
    for (const auto& id : ids)
        array.append(QString::fromStdString(id));
    return array;
}

// Everything that tells one creation from another. All of it except the path goes into the
// fingerprint; the path follows from kind and spaceID.
struct LinkCreation {
    std::string kind; // "library" or "space"
    std::string spaceID;
    QString path;
    std::vector<std::string> itemIDs;
    std::string label;
    qint64 lifetime = 0;
};

// The client key travels in the body next to the link's own values, so a repeated creation with a
// kept key sends the same body again.
QByteArray creationBody(const LinkCreation& creation, const std::string& clientKey)
{
    QJsonObject body{{"item_ids", jsonIDs(creation.itemIDs)},
                     {"label", QString::fromStdString(creation.label)},
                     {"expires_in", creation.lifetime},
                     {"client_key", QString::fromStdString(clientKey)}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// Gets a client key for the creation's fingerprint, posts once, then settles the key by outcome:
// success clears it, a rejection clears it through forgetRejectedLinkKey(), and any other failure
// keeps it for the next try.
QCoro::Task<CorvelShareCreatedDownloadLink> createLink(CorvelShareClient self, LinkCreation creation,
                                                       platform::CancellationToken cancel)
{
    QByteArray token = self.requireCsrfToken();
    const std::string fingerprint = CorvelShareClient::downloadLinkFingerprint(
        creation.kind, creation.spaceID, creation.itemIDs, creation.label, creation.lifetime);
    // The store writes the key before the request goes out. If the process ends while the request
    // is under way, the same creation finds its key again after a restart.
    const std::string clientKey = self.downloadLinkCreateStore().clientKey(fingerprint);
    const QByteArray body = creationBody(creation, clientKey);
    CorvelHeaders headers = jsonChangeHeaders(token);
    std::exception_ptr failure;
    CorvelHttpResponse response;
    try {
        response = co_await self.postOnce(creation.path, body, headers, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Only decides about the stored key. The caller still gets the original exception from the
        // rethrow below.
        self.forgetRejectedLinkKey(fingerprint, failure);
        std::rethrow_exception(failure);
    }
    // The exchange succeeded, so the outcome is known and the key has served. It goes before
    // decoding, so a reply that cannot be decoded does not bring the key back into use.
    self.downloadLinkCreateStore().clear(fingerprint);
    co_return corvel_json::decodeCreatedDownloadLink(std::string_view(response.body.constData(), size_t(response.body.size())));
}

} // namespace

// Hashes the creation's values as JSON text into a hexadecimal SHA-256. Equal values give equal
// text and so the same stored key; changing the lifetime from 3600 to 7200, or the order of the
// ids, gives another fingerprint and a new key.
std::string CorvelShareClient::downloadLinkFingerprint(const std::string& kind, const std::string& spaceID,
                                                       const std::vector<std::string>& itemIDs, const std::string& label,
                                                       qint64 lifetimeSeconds)
{
    // QJsonObject keeps its keys sorted, and compact output has no whitespace.
    QJsonObject object{{"expires_in", lifetimeSeconds},
                       {"item_ids", jsonIDs(itemIDs)},
                       {"kind", QString::fromStdString(kind)},
                       {"label", QString::fromStdString(label)},
                       {"space_id", QString::fromStdString(spaceID)}};
    QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    Sha256Hasher hasher;
    updateSHA256(hasher, std::span(reinterpret_cast<const std::uint8_t*>(text.constData()), size_t(text.size())));
    std::string hex;
    for (const std::string& byte : hexByteStrings(hasher.finalize()))
        hex += byte;
    return hex;
}

// Rethrows the stored exception because that is how its type can be examined. A badResponse with a
// status from 400 to 499 means that the service refused the creation, so its key is dropped: 422
// clears it, while 503 leaves the outcome open and keeps it.
void CorvelShareClient::forgetRejectedLinkKey(const std::string& fingerprint, const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CorvelShareError& e) {
        if (e.errorCase() == CorvelShareError::Case::badResponse && e.status() >= 400 && e.status() <= 499)
            downloadLinkCreateStore().clear(fingerprint);
    } catch (...) {
        // Unknown outcome, lost session, cancellation, transport: keep the key for a retry.
    }
}

namespace {
// Both entry points: the token first, then the selection, then the destination's path.
QCoro::Task<CorvelShareCreatedDownloadLink> createDeduplicated(CorvelShareClient self, std::string kind, std::string spaceID,
                                                               std::vector<std::string> itemIDs, std::string label,
                                                               qint64 lifetime, const char* emptySelection,
                                                               platform::CancellationToken cancel)
{
    // Called for its check alone: a missing token is reported before an empty selection.
    // createLink() fetches the token again for the header.
    self.requireCsrfToken();
    LinkCreation creation;
    // Repeated ids are removed before the fingerprint is taken, so a, b, a and a, b count as the
    // same creation and share one key.
    creation.itemIDs = uniqueInOrder(itemIDs);
    if (creation.itemIDs.empty())
        throw CorvelShareError::server(emptySelection);
    creation.kind = kind;
    creation.spaceID = spaceID;
    creation.path = kind == "space" ? "/api/spaces/" + CorvelShareClient::pathSegment(spaceID) + "/download-links"
                                    : QStringLiteral("/api/library/download-links");
    creation.label = label;
    creation.lifetime = lifetime;
    co_return co_await createLink(self, creation, cancel);
}
} // namespace

// The handle is copied into the coroutine's self parameter, so the task does not depend on this
// object staying alive. The empty space id still enters the fingerprint, together with the kind
// "library".
QCoro::Task<CorvelShareCreatedDownloadLink> CorvelShareClient::createLibraryDownloadLink(std::vector<std::string> itemIDs,
                                                                                         std::string label, qint64 lifetimeSeconds,
                                                                                         platform::CancellationToken cancel)
{
    return createDeduplicated(*this, "library", "", std::move(itemIDs), std::move(label), lifetimeSeconds,
                              "Select at least one item.", cancel);
}

QCoro::Task<CorvelShareCreatedDownloadLink> CorvelShareClient::createSpaceDownloadLink(std::string spaceID,
                                                                                       std::vector<std::string> itemIDs,
                                                                                       std::string label, qint64 lifetimeSeconds,
                                                                                       platform::CancellationToken cancel)
{
    // The kind "space" selects the path built from the space id and keeps the fingerprint apart
    // from a library link with the same items.
    return createDeduplicated(*this, "space", std::move(spaceID), std::move(itemIDs), std::move(label), lifetimeSeconds,
                              "Select at least one file.", cancel);
}

} // namespace quillfern
