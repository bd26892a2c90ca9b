#pragma once
// CorvelShareClient: the one object through which the application talks to Corvel Share. It lives on
// the GUI thread; every operation is a QCoro coroutine that runs there. The client is a handle:
// copies share one state, and every running operation holds a copy, so an operation never outlives
// what it resumes into.
#include "quillfern/platform/cancellation.h"
#include "quillfern/share/request_core.h"
#include "quillfern/share/share_models.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QNetworkAccessManager;

namespace quillfern {

struct CorvelLaneExchange;
class CorvelTransferLane;

class CorvelCookieJar;
class CorvelDownloadLinkCreateStore;
class CorvelWebCookieStore;
class CorvelShareSessionVault;
class CorvelUploadLocks;
class CorvelUploadStateStore;

// The service's hosts (settings).
struct CorvelShareSettings {
    QUrl origin;      // "https://<web host>" with no path: base of every API path
    QUrl mediaOrigin; // "https://<media host>": where original downloads are redirected to

    // From QSettings "corvel.share.origin" and "corvel.share.mediaOrigin", with built-in defaults.
    static CorvelShareSettings fromSettings();
};

struct CorvelShareClientOptions {
    CorvelShareSettings settings = CorvelShareSettings::fromSettings();
    // Folder of the upload states and the pending download-link record; empty:
    // CorvelShareClient::defaultStateDirectory().
    std::filesystem::path stateDirectory;
    // Null: the app-wide WebEngine profile's store (emptyWebCookieStore() for a client without one).
    std::shared_ptr<CorvelWebCookieStore> webCookies;
    // Null: the process-wide jar.
    CorvelCookieJar* cookieJar = nullptr;
    // Null: the real steady clock.
    std::shared_ptr<CorvelRetryClock> clock;
    QString keychainService;                         // empty: the product's keychain service
    std::chrono::milliseconds requestTimeout{60000};    // longest wait for data on one attempt
    std::chrono::milliseconds resourceTimeout{1800000}; // longest whole exchange
};

// How one exchange is sent (the request core's attempts, the service page, sign-out, transfers).
// Takes a successful reply's body as it arrives, on the thread of the exchange: begin() when the body
// of a success starts (once per attempt), piece() for each piece in order, end() when the attempt is
// over, with whether the body came whole. A body given to a sink is not in the response.
class CorvelBodySink {
public:
    virtual ~CorvelBodySink() = default;
    virtual void begin() = 0;
    virtual void piece(QByteArray piece) = 0;
    virtual void end(bool whole) = 0;
    // Whether it takes another piece now. While it does not, the rest of the body waits with the
    // network, which stops reading after a few pieces, and the exchange asks again shortly.
    virtual bool hasRoom() const { return true; }
};

struct CorvelSendOptions {
    bool followRedirects = true;            // same-origin redirects only; another host is an error
    bool singleDelivery = false;            // the body can be sent once only (no silent re-send)
    std::optional<QByteArray> cookieHeader; // sent as the "Cookie" field instead of the jar's cookies
    std::optional<std::chrono::milliseconds> timeout; // default: the client's request timeout
    // A longer body (announced or counted) ends the exchange as invalidResponse, the rest unread.
    qint64 maxBodyBytes = kCorvelMaxReplyBytes;
    // A successful body of 1 MiB or more is handed over as the pieces it was read in (bodyPieces),
    // never joined: a listing of tens of megabytes is not copied whole on the calling thread.
    bool bodyInPieces = false;
    std::shared_ptr<CorvelBodySink> bodySink;
    // A request with neither sink nor pieces goes over this lane (the jar's cookies for its address
    // sent as the request's own "Cookie" field), each hop started by `startOnLane` when one is
    // given (it may hold the hop back, then start it from any thread), else at once.
    CorvelTransferLane* lane = nullptr;
    std::function<void(std::shared_ptr<CorvelLaneExchange>)> startOnLane;
};

// Makes the manager's new connections send each request at once (no Nagle delay at its end).
void useLowDelayConnections(QNetworkAccessManager& network);

class CorvelShareClient {
public:
    explicit CorvelShareClient(CorvelShareClientOptions options = {});

    const QUrl& origin() const;
    const CorvelShareSettings& settings() const;
    CorvelCookieJar* cookieJar() const;
    QNetworkAccessManager* networkAccessManager() const;
    CorvelDownloadLinkCreateStore& downloadLinkCreateStore() const;
    // The upload records of the state folder (removed at sign-out) and the per-key upload locks.
    std::shared_ptr<CorvelUploadStateStore> uploadStateStore() const;
    CorvelUploadLocks& uploadLocks() const;
    const std::filesystem::path& stateDirectory() const;
    // The one default of that folder: "upload-state" in the application data folder (created), else
    // "QuillfernMac-upload-state" in the private temporary folder.
    static std::filesystem::path defaultStateDirectory();
    // The clock every retry pause of this client waits on (the request core's and the transfers').
    std::shared_ptr<CorvelRetryClock> retryClock() const;
    // The longest wait for data on one attempt (the request core's and the chunk uploads').
    std::chrono::milliseconds requestTimeout() const;
    std::optional<QString> csrfToken() const;
    // Rises with every clearSession; answers to requests started under an older generation never
    // store a session cookie.
    quint64 sessionGeneration() const;
    // Called by logout before the session is cleared (the upload-state store removes its records).
    void addSignOutHook(std::function<void()> hook);

    // --- session ---
    QCoro::Task<std::vector<CorvelShareSpace>> openSession(platform::CancellationToken cancel = {});
    QCoro::Task<QString> accountID(platform::CancellationToken cancel = {});
    QCoro::Task<void> logout();
    // Saves the jar's session cookie to the keychain, unless the session was cleared after
    // `generation` was read.
    QCoro::Task<void> saveSessionCookie(quint64 generation);
    QCoro::Task<void> clearSession();
    QCoro::Task<void> restoreSessionCookie();
    QCoro::Task<void> importWebKitSessionCookies();
    // True when the web sign-in's store holds the service's session cookie; answers as soon as the
    // cookie is seen, without waiting for the store to finish loading.
    QCoro::Task<bool> hasWebKitSessionCookie();
    // True when the keychain holds an unexpired saved session (asked through this client's vault, in
    // order with its saves and clears; an expired item is deleted).
    QCoro::Task<bool> hasSavedSession();
    // Before the web sign-in opens: when the keychain holds no session, deletes the web sign-in's
    // session cookie by its name and the service's address, as clearSession does. The profile may
    // keep one from an earlier start that its store never announces; the page would be sent that
    // stale cookie and the sign-in it asks for could not be seen. Never fails.
    QCoro::Task<void> forgetUnsavedWebSession();

    // --- request core ---
    // One exchange: no status handling, no retry. Throws CorvelTransportError, the cancellation
    // error, or badResponse for a redirect to another host.
    QCoro::Task<CorvelHttpResponse> send(QUrl url, QByteArray method, std::optional<QByteArray> body,
                                         CorvelHeaders headers, CorvelSendOptions options,
                                         platform::CancellationToken cancel = {});
    QCoro::Task<CorvelHttpResponse> request(QUrl url, QByteArray method, std::optional<QByteArray> body,
                                            CorvelHeaders headers, int maxAttempts,
                                            platform::CancellationToken cancel = {});
    // The same, each hop sent over `lane` (see CorvelSendOptions::lane).
    QCoro::Task<CorvelHttpResponse> request(QUrl url, QByteArray method, std::optional<QByteArray> body,
                                            CorvelHeaders headers, int maxAttempts, CorvelTransferLane& lane,
                                            platform::CancellationToken cancel = {});
    // A GET as request() makes it, a large successful body handed over in pieces (bodyInPieces).
    QCoro::Task<CorvelHttpResponse> requestInPieces(QUrl url, int maxAttempts, platform::CancellationToken cancel = {});
    // A GET as request() makes it, each successful body given to `sink` as it arrives.
    QCoro::Task<CorvelHttpResponse> requestStreamed(QUrl url, int maxAttempts, std::shared_ptr<CorvelBodySink> sink,
                                                    platform::CancellationToken cancel = {});
    // A GET as request() makes it, its hops sent over `lane` (see CorvelSendOptions::lane).
    QCoro::Task<CorvelHttpResponse> requestOnLane(QUrl url, CorvelHeaders headers, int maxAttempts, CorvelTransferLane& lane,
                                                  std::function<void(std::shared_ptr<CorvelLaneExchange>)> startOnLane,
                                                  platform::CancellationToken cancel = {});
    // One delivery of a POST; an answer that does not settle the outcome is outcomeUnknown.
    QCoro::Task<CorvelHttpResponse> postOnce(QString path, QByteArray body, CorvelHeaders headers,
                                             platform::CancellationToken cancel = {});
    // `path` (possibly with a query) resolved against the origin.
    QUrl resolve(const QString& path) const;
    // "/" + the id percent-encoded as one path segment; throws invalidResponse for "", "." and "..".
    static QString pathSegment(const std::string& id);
    // The CSRF token or csrfMissing.
    QByteArray requireCsrfToken() const;

    // --- library and spaces ---
    QCoro::Task<std::vector<CorvelShareSpace>> fetchSpaces(platform::CancellationToken cancel = {});
    QCoro::Task<std::vector<CorvelShareItem>> fetchSpaceItems(std::string spaceID, std::optional<std::string> folderID,
                                                              platform::CancellationToken cancel = {});
    QCoro::Task<std::optional<CorvelShareItem>> fetchSpaceCover(std::string spaceID, platform::CancellationToken cancel = {});
    // The same two reads over `lane` (see CorvelSendOptions::lane), for runs of many small reads one
    // after the other (the album overview): an exchange there costs a fraction of one through the
    // network access manager, whose every request crosses threads several times and builds a reply
    // of many parts. The listing's body comes whole rather than in pieces; a large one is still
    // decoded off the calling thread.
    QCoro::Task<std::vector<CorvelShareItem>> fetchSpaceItems(std::string spaceID, std::optional<std::string> folderID,
                                                              CorvelTransferLane& lane, platform::CancellationToken cancel = {});
    QCoro::Task<std::optional<CorvelShareItem>> fetchSpaceCover(std::string spaceID, CorvelTransferLane& lane,
                                                                platform::CancellationToken cancel = {});
    QCoro::Task<CorvelLibraryBootstrap> fetchLibraryBootstrap(platform::CancellationToken cancel = {});
    QCoro::Task<std::vector<CorvelShareItem>> fetchLibraryPhotos(CorvelLibrarySort sort, CorvelLibraryMediaFilter filter,
                                                                 platform::CancellationToken cancel = {});
    // The same listing, keeping only the items `keep` accepts (decided as each item is decoded).
    QCoro::Task<std::vector<CorvelShareItem>> fetchLibraryPhotos(CorvelLibrarySort sort, CorvelLibraryMediaFilter filter,
                                                                 CorvelItemKeep keep, platform::CancellationToken cancel = {});
    QUrl libraryPhotosURL(CorvelLibrarySort sort, CorvelLibraryMediaFilter filter) const;
    QCoro::Task<std::vector<CorvelShareItem>> fetchPersonalAlbumItems(std::string albumID, platform::CancellationToken cancel = {});
    QCoro::Task<std::vector<CorvelShareItem>> fetchPersonItems(std::string personID, platform::CancellationToken cancel = {});
    QCoro::Task<std::vector<CorvelShareItem>> fetchRecentUploads(platform::CancellationToken cancel = {});
    QCoro::Task<std::vector<std::string>> fetchFavoriteIDs(platform::CancellationToken cancel = {});
    QCoro::Task<CorvelLibraryPeopleResponse> fetchPeople(platform::CancellationToken cancel = {});
    QCoro::Task<std::vector<CorvelShareDownloadLink>> fetchDownloadLinks(platform::CancellationToken cancel = {});
    QCoro::Task<std::vector<CorvelLibraryMapCluster>> fetchLibraryMap(double north, double south, double east, double west,
                                                                      double zoom, platform::CancellationToken cancel = {});
    // The map request's address (the library browser builds the same one).
    QUrl libraryMapURL(double north, double south, double east, double west, double zoom) const;

    QCoro::Task<void> updateLibraryPreferences(std::optional<CorvelLibrarySort> sort, std::optional<CorvelLibraryMediaFilter> filter,
                                               std::optional<bool> peopleEnabled, std::optional<std::string> peopleMode,
                                               platform::CancellationToken cancel = {});
    QCoro::Task<void> updatePerson(std::string personID, std::optional<std::string> name, std::optional<bool> pinned,
                                   platform::CancellationToken cancel = {});
    QCoro::Task<void> reindexPeople(platform::CancellationToken cancel = {});
    QCoro::Task<CorvelPersonalAlbum> createPersonalAlbum(std::string name, platform::CancellationToken cancel = {});
    QCoro::Task<void> addItemToPersonalAlbum(std::string itemID, std::string albumID, platform::CancellationToken cancel = {});
    QCoro::Task<void> setFavorite(std::string itemID, bool favorite, platform::CancellationToken cancel = {});
    QCoro::Task<CorvelShareCreatedDownloadLink> fetchDownloadLinkShareURL(std::string linkID, platform::CancellationToken cancel = {});
    QCoro::Task<void> revokeDownloadLink(std::string linkID, platform::CancellationToken cancel = {});
    QCoro::Task<void> deleteItem(std::string itemID, platform::CancellationToken cancel = {});
    QCoro::Task<CorvelShareItem> setSpaceCover(std::string spaceID, std::string itemID, platform::CancellationToken cancel = {});
    QCoro::Task<bool> copyItemToSpace(std::string itemID, std::string destinationSpaceID, platform::CancellationToken cancel = {});

    // --- download links ---
    QCoro::Task<CorvelShareCreatedDownloadLink> createLibraryDownloadLink(std::vector<std::string> itemIDs, std::string label,
                                                                          qint64 lifetimeSeconds,
                                                                          platform::CancellationToken cancel = {});
    QCoro::Task<CorvelShareCreatedDownloadLink> createSpaceDownloadLink(std::string spaceID, std::vector<std::string> itemIDs,
                                                                        std::string label, qint64 lifetimeSeconds,
                                                                        platform::CancellationToken cancel = {});
    // Forgets the pending key after a definite refusal (a 4xx answer); keeps it otherwise.
    void forgetRejectedLinkKey(const std::string& fingerprint, const std::exception_ptr& error);
    // The fingerprint of one creation (SHA-256 of its sorted compact JSON, hex).
    static std::string downloadLinkFingerprint(const std::string& kind, const std::string& spaceID,
                                               const std::vector<std::string>& itemIDs, const std::string& label,
                                               qint64 lifetimeSeconds);

    struct State;

private:
    QCoro::Task<CorvelHttpResponse> exchange(QUrl url, QByteArray method, std::optional<QByteArray> body,
                                             CorvelHeaders headers, int maxAttempts, CorvelSendOptions options,
                                             platform::CancellationToken cancel);

    std::shared_ptr<State> state_;
};

// The map query's number text: shortest round-trip digits, always with a fraction ("90.0"), and
// exponent form with two digits below 0.0001 ("1e-05").
QString mapQueryNumber(double value);

} // namespace quillfern
