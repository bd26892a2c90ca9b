// The library and space calls of CorvelShareClient: one exchange each through the request core.
#include "client_state.h"

#include "quillfern/platform/background.h"
#include "quillfern/share/share_error.h"
#include "quillfern/share/share_json.h"

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cmath>

namespace quillfern {

namespace cj = corvel_json;

namespace {

// The view borrows the response's body, so the response must outlive every use of it.
std::string_view bodyView(const CorvelHttpResponse& response)
{
    return std::string_view(response.body.constData(), size_t(response.body.size()));
}

QString seg(const std::string& id)
{
    return CorvelShareClient::pathSegment(id);
}

// Sets the query of an absolute address: items in order, each value encoded as a query value.
QUrl withQuery(QUrl url, const std::vector<std::pair<QString, QString>>& items)
{
    QString query;
    for (const auto& [name, value] : items) {
        if (!query.isEmpty())
            query += u'&';
        // Encoding turns "a&b" into "a%26b", so a separator inside a value cannot start a new
        // item.
        query += QString::fromLatin1(QUrl::toPercentEncoding(name)) + u'=' + QString::fromLatin1(QUrl::toPercentEncoding(value));
    }
    // Replaces any query the address already has. The text is percent-encoded by now, and
    // StrictMode keeps QUrl from trying to correct it.
    url.setQuery(query, QUrl::StrictMode);
    return url;
}

// Large replies (a library or album listing of thousands of items) are decoded on a thread of
// their own, so the GUI thread never waits for them; the one thread keeps one heap for them all.
QThreadPool* listingDecoder()
{
    static QThreadPool* pool = platform::newProcessThreadPool(1, -1);
    return pool;
}

// A single-body reply of 262143 bytes is decoded on the calling thread; from 262144 bytes on it
// goes to the listing thread.
constexpr qsizetype kDecodeInBackgroundBytes = 256 * 1024;

// A reading call: GET, no headers of its own, 2 attempts, the reply decoded by `decode`. A large
// reply comes in pieces and is decoded on the listing thread: straight from its pieces when `decode`
// reads pieces, else joined there.
// With a lane, the exchange goes over it and its body comes whole (see fetchSpaceItems on a lane).
template <typename Decode>
QCoro::Task<std::invoke_result_t<Decode, std::string_view>> fetch(CorvelShareClient self, QUrl url, Decode decode,
                                                                   platform::CancellationToken cancel,
                                                                   CorvelTransferLane* lane = nullptr)
{
    CorvelHttpResponse response;
    if (lane) {
        CorvelHeaders noHeaders;
        response = co_await self.request(url, "GET", std::nullopt, std::move(noHeaders), 2, *lane, cancel);
    } else {
        response = co_await self.requestInPieces(url, 2, cancel);
    }
    // A reply that came in pieces goes to the background whatever its size, because this short
    // path reads only the joined body.
    if (response.bodyPieces.empty() && response.body.size() < kDecodeInBackgroundBytes)
        co_return decode(bodyView(response));
    // The response moves into the job, so the views that decode reads stay valid while it runs.
    // The lambda is mutable because it frees or joins the pieces.
    auto job = platform::runInBackground(listingDecoder(), [response = std::move(response), decode]() mutable {
        if (response.bodyPieces.empty())
            return decode(bodyView(response));
        // Chosen at compile time. ItemsListing can be called with pieces and takes this branch; a
        // plain function such as decodePeopleResponse has a single signature taking the text, so
        // its reply is joined first.
        if constexpr (std::is_invocable_v<Decode, const cj::CorvelTextPieces&, const cj::CorvelPiecePassed&>) {
            cj::CorvelTextPieces pieces;
            pieces.reserve(response.bodyPieces.size());
            for (const QByteArray& piece : response.bodyPieces)
                pieces.emplace_back(piece.constData(), size_t(piece.size()));
            // Each piece goes as soon as it is read for the last time: the items grow as the text goes.
            const cj::CorvelPiecePassed release = [&response](std::size_t piece) { response.bodyPieces[piece] = QByteArray(); };
            // The views in pieces point into bodyPieces. Once decode has released a piece, its
            // view is no longer valid and must not be read again.
            return decode(pieces, release);
        } else {
            response.body = response.wholeBody();
            response.bodyPieces.clear();
            return decode(bodyView(response));
        }
    });
    co_return co_await std::move(job);
}

// A listing decoded as it arrives, keeping only some of its items: the text is never held whole. Each
// attempt's body goes, piece by piece, to a decoding of its own on a thread of the streaming pool,
// which waits for the pieces; the last attempt's decoding gives the items.
class StreamedItemsListing final : public CorvelBodySink {
public:
    explicit StreamedItemsListing(CorvelItemKeep keep) : keep_(std::move(keep)) {}
    // Closing wakes a decoding that still waits for text, so it can finish and give its thread
    // back. Nothing waits for it here: it shares ownership of all it uses.
    ~StreamedItemsListing() override { close(); }

    void begin() override
    {
        // Ends the text of an earlier attempt, whose decoding keeps its own queue and outcome. The
        // new attempt starts with fresh ones, so pieces and items of two attempts never mix.
        close();
        queue_ = std::make_shared<Queue>();
        outcome_ = std::make_shared<Outcome>();
        // Captures the shared pointers and a copy of keep, not this, so the decoding may outlive
        // both the attempt and the listing object.
        decoding_ = QtConcurrent::run(streamDecoder(), [queue = queue_, outcome = outcome_, keep = keep_] {
            QByteArray current; // the piece being read; the one before it is freed
            const cj::CorvelPieceSource next = [&]() -> std::optional<std::string_view> {
                std::unique_lock lock(queue->mutex);
                // Sleeps until a piece arrives or the text is closed. The condition is tested
                // again after each wake-up, so a spurious one does no harm.
                queue->changed.wait(lock, [&] { return !queue->pieces.empty() || queue->closed; });
                // Waiting pieces are handed out before the end is reported: a queue closed with
                // two pieces left gives both, and only then nullopt.
                if (queue->pieces.empty())
                    return std::nullopt;
                // Moving the piece into current keeps its bytes alive for the returned view, which
                // stays valid until the next call of this source.
                current = std::move(queue->pieces.front());
                queue->pieces.pop_front();
                return std::string_view(current.constData(), size_t(current.size()));
            };
            try {
                outcome->items = cj::decodeStreamedItemsEnvelope(next, keep);
            } catch (...) {
                // The exception is stored instead of leaving the job, and items() rethrows it to
                // the caller. An attempt that is replaced takes its stored error with it.
                outcome->error = std::current_exception();
            }
        });
    }
    // Needs an earlier begin(), since queue_ is null before the first attempt. It does not enforce
    // the limit itself: the sender is expected to ask hasRoom() first.
    void piece(QByteArray piece) override
    {
        const std::lock_guard lock(queue_->mutex);
        queue_->pieces.push_back(std::move(piece));
        queue_->changed.notify_one();
    }
    // The flag is not looked at: a broken attempt closes its text just as a complete one does.
    // Whether the items count is decided by the exchange, which the caller awaits before items().
    void end(bool) override { close(); }
    // A few pieces wait at most: the text arrives as fast as it is decoded, not faster.
    bool hasRoom() const override
    {
        const std::lock_guard lock(queue_->mutex);
        // With three pieces waiting there is room for one more; with four there is none until the
        // decoding takes one.
        return queue_->pieces.size() < 4;
    }

    // The items of the last attempt, once its decoding is done. Call after the exchange succeeded.
    QCoro::Task<std::vector<CorvelShareItem>> items()
    {
        // Handled like an empty reply: the decoder itself decides whether that gives a result or
        // an error.
        if (!outcome_) // no body reached the sink
            co_return cj::decodeItemsEnvelope(std::string_view());
        // Local copies, so that nothing after the wait depends on members that another begin()
        // would replace.
        QFuture<void> decoding = decoding_;
        std::shared_ptr<Outcome> outcome = outcome_;
        co_await decoding;
        // The outcome is read only after the decoding has finished, which is why it needs no lock.
        if (outcome->error)
            std::rethrow_exception(outcome->error);
        // Moves the items out of the shared outcome, so a second call for the same attempt would
        // not get them again.
        co_return std::move(outcome->items);
    }

private:
    // The meeting point of the sender and one decoding. The mutex guards both pieces and closed,
    // and changed is signalled after either is altered.
    struct Queue {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<QByteArray> pieces;
        bool closed = false;
    };
    // Written by the decoding thread and read by items() after that thread is done. Either items
    // is filled or error is set.
    struct Outcome {
        std::vector<CorvelShareItem> items;
        std::exception_ptr error;
    };

    // Ends the text of the current attempt: its decoding reads what came and finishes.
    void close()
    {
        // There is no queue before the first begin(), for example when the request failed before
        // any body arrived.
        if (!queue_)
            return;
        const std::lock_guard lock(queue_->mutex);
        // Closing twice is harmless, and it does happen: end() closes the text, then the next
        // begin() or the destructor does so again.
        queue_->closed = true;
        queue_->changed.notify_one();
    }

    // Decodings wait for the network: they get threads of their own, not the listing thread.
    static QThreadPool* streamDecoder()
    {
        static QThreadPool* pool = platform::newProcessThreadPool(4, -1);
        return pool;
    }

    // Copied into each attempt's decoding, so it must stay usable for a retry and is not moved
    // from.
    CorvelItemKeep keep_;
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<Outcome> outcome_;
    // Signals only that the decoding is done; the items and the error travel through outcome_.
    QFuture<void> decoding_;
};

// The decoder of an items listing.
struct ItemsListing {
    // decodeItemsEnvelope is overloaded, so its bare name cannot be passed as a template argument.
    // This object offers both forms, and fetch() uses the text form for small replies and the
    // piece form for large ones.
    std::vector<CorvelShareItem> operator()(std::string_view body) const { return cj::decodeItemsEnvelope(body); }
    std::vector<CorvelShareItem> operator()(const cj::CorvelTextPieces& body, const cj::CorvelPiecePassed& passed) const
    {
        return cj::decodeItemsEnvelope(body, passed);
    }
};

// A changing call: needs the CSRF token (checked before anything else), sends it, and with a body
// also "Content-Type: application/json". (Separate parameters: GCC 12 destroys a braced aggregate
// argument made in a co_await's full-expression twice.)
QCoro::Task<CorvelHttpResponse> sendChange(CorvelShareClient self, QByteArray token, QByteArray method, QString path,
                                           std::optional<QByteArray> body, int attempts, platform::CancellationToken cancel)
{
    CorvelHeaders headers;
    // Without a body there is nothing to describe, so calls such as a DELETE carry only the token
    // header.
    if (body)
        headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("X-CSRF-Token", token);
    co_return co_await self.request(self.resolve(path), method, body, headers, attempts, cancel);
}

// One entry of a JSON body (built outside coroutine bodies, where GCC 12 rejects braced string literals).
std::pair<QString, std::optional<QByteArray>> field(const char* key, std::optional<QByteArray> value)
{
    // The value is finished JSON text, not a raw string; nullopt stands for a value the caller did
    // not give.
    return {QString::fromLatin1(key), std::move(value)};
}

// Turns a UTF-8 string into its JSON form, ready to be the value of field().
QByteArray text(const std::string& value)
{
    return jsonString(QString::fromStdString(value));
}

} // namespace

// Writes the shortest digits that read back as the same double, with ".0" added to whole numbers:
// 12 gives "12.0", 52.25 stays "52.25" and 0.00005 becomes "5e-05". Infinities and NaN are
// returned as to_chars spells them.
QString mapQueryNumber(double value)
{
    char buffer[64];
    const double magnitude = std::fabs(value);
    // Very small values and those from 2^53 upwards use the exponent form, which also keeps the
    // text within the buffer: 1e300 in fixed form would need 301 digits. Zero is excluded from the
    // test and gives "0.0".
    const bool exponent = std::isfinite(value) && value != 0 && (magnitude < 1e-4 || magnitude >= 9007199254740992.0);
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string out(buffer, result.ptr);
    if (!std::isfinite(value))
        return QString::fromStdString(out);
    // Only the fixed form gets the suffix; appended to "1e+16" it would give "1e+16.0", which is
    // not a number.
    if (!exponent && out.find('.') == std::string::npos)
        out += ".0";
    return QString::fromStdString(out);
}

// Every bound goes through mapQueryNumber(), so equal numbers always give equal query text,
// without regard to the locale: a north of 12 is sent as "north=12.0".
QUrl CorvelShareClient::libraryMapURL(double north, double south, double east, double west, double zoom) const
{
    return withQuery(resolve("/api/library/map"), {{"north", mapQueryNumber(north)},
                                                   {"south", mapQueryNumber(south)},
                                                   {"east", mapQueryNumber(east)},
                                                   {"west", mapQueryNumber(west)},
                                                   {"zoom", mapQueryNumber(zoom)}});
}

// --- reading calls ----------------------------------------------------------------------------

namespace {
QUrl spaceItemsURL(const CorvelShareClient& client, const std::string& spaceID, const std::optional<std::string>& folderID)
{
    QUrl url = client.resolve("/api/spaces/" + seg(spaceID) + "/items");
    // Only an absent folder id leaves the parameter out. An empty string is still a value and is
    // sent as "parent_id=".
    if (folderID)
        url = withQuery(url, {{"parent_id", QString::fromStdString(*folderID)}});
    // Caught here, before a request is made, so the caller gets an error that names the address
    // rather than one from the network.
    if (!url.isValid())
        throw CorvelShareError::invalidResponse("could not construct item URL");
    return url;
}
} // namespace

// The pattern of the reading calls: a QCoro task starts running at the call, so self is copied at
// once, and the request no longer depends on the object it was called on. fetch() then sends a GET
// with up to 2 attempts and decodes the reply.
QCoro::Task<std::vector<CorvelShareSpace>> CorvelShareClient::fetchSpaces(platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    co_return co_await fetch(self, self.resolve("/api/spaces"), cj::decodeSpacesEnvelope, cancel);
}

QCoro::Task<std::vector<CorvelShareItem>> CorvelShareClient::fetchSpaceItems(std::string spaceID, std::optional<std::string> folderID,
                                                                             platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    const QUrl url = spaceItemsURL(self, spaceID, folderID);
    const ItemsListing decode;
    co_return co_await fetch(self, url, decode, cancel);
}

// The lane is held by reference and passed on as a pointer, so it must stay alive until the task
// has finished.
QCoro::Task<std::vector<CorvelShareItem>> CorvelShareClient::fetchSpaceItems(std::string spaceID, std::optional<std::string> folderID,
                                                                             CorvelTransferLane& lane,
                                                                             platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    const QUrl url = spaceItemsURL(self, spaceID, folderID);
    const ItemsListing decode;
    co_return co_await fetch(self, url, decode, cancel, &lane);
}

// The result is optional, so a reply without a cover is no error here. setSpaceCover() is stricter
// and refuses one through requireCover().
QCoro::Task<std::optional<CorvelShareItem>> CorvelShareClient::fetchSpaceCover(std::string spaceID, platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    co_return co_await fetch(self, self.resolve("/api/spaces/" + seg(spaceID) + "/cover"), cj::decodeCoverEnvelope, cancel);
}

// Asks the same address as the call without a lane; the lane must outlive the task.
QCoro::Task<std::optional<CorvelShareItem>> CorvelShareClient::fetchSpaceCover(std::string spaceID, CorvelTransferLane& lane,
                                                                               platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    co_return co_await fetch(self, self.resolve("/api/spaces/" + seg(spaceID) + "/cover"), cj::decodeCoverEnvelope, cancel, &lane);
}

QCoro::Task<CorvelLibraryBootstrap> CorvelShareClient::fetchLibraryBootstrap(platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    co_return co_await fetch(self, self.resolve("/api/library/bootstrap"), cj::decodeLibraryBootstrap, cancel);
}

// Both forms of fetchLibraryPhotos() build their address here, so the streamed and the ordinary
// listing ask for the same items in the same order.
QUrl CorvelShareClient::libraryPhotosURL(CorvelLibrarySort sort, CorvelLibraryMediaFilter filter) const
{
    return withQuery(resolve("/api/library/photos"),
                     {{"sort", QString::fromLatin1(rawValue(sort))}, {"type", QString::fromLatin1(rawValue(filter))}});
}

QCoro::Task<std::vector<CorvelShareItem>> CorvelShareClient::fetchLibraryPhotos(CorvelLibrarySort sort, CorvelLibraryMediaFilter filter,
                                                                                platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    const ItemsListing decode;
    co_return co_await fetch(self, self.libraryPhotosURL(sort, filter), decode, cancel);
}

// Streams the listing and keeps the items that keep selects. The request feeds the listing through
// begin(), piece() and end(), while a pool thread decodes; the items are collected once the
// exchange has succeeded.
QCoro::Task<std::vector<CorvelShareItem>> CorvelShareClient::fetchLibraryPhotos(CorvelLibrarySort sort, CorvelLibraryMediaFilter filter,
                                                                                CorvelItemKeep keep,
                                                                                platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    // Shared, because the request holds the sink while this coroutine still needs it afterwards
    // for the items.
    auto listing = std::make_shared<StreamedItemsListing>(std::move(keep));
    QCoro::Task<CorvelHttpResponse> call = self.requestStreamed(self.libraryPhotosURL(sort, filter), 2, listing, cancel);
    // Must finish before items() is called: until then a second attempt could still replace the
    // decoding. If it throws, items() is not reached, and destroying the listing ends the text for
    // its decoding.
    co_await std::move(call);
    QCoro::Task<std::vector<CorvelShareItem>> items = listing->items();
    co_return co_await std::move(items);
}

QCoro::Task<std::vector<CorvelShareItem>> CorvelShareClient::fetchPersonalAlbumItems(std::string albumID, platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    const ItemsListing decode;
    // The album id passes through seg(), so that it is placed in the path as one segment.
    co_return co_await fetch(self, self.resolve("/api/library/personal-albums/" + seg(albumID) + "/items"), decode, cancel);
}

QCoro::Task<std::vector<CorvelShareItem>> CorvelShareClient::fetchPersonItems(std::string personID, platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    const ItemsListing decode;
    co_return co_await fetch(self, self.resolve("/api/library/people/" + seg(personID) + "/items"), decode, cancel);
}

QCoro::Task<std::vector<CorvelShareItem>> CorvelShareClient::fetchRecentUploads(platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    const ItemsListing decode;
    // The query is part of the literal here, as it has no variable value that would need encoding.
    co_return co_await fetch(self, self.resolve("/api/library/recent-uploads?limit=120"), decode, cancel);
}

QCoro::Task<std::vector<std::string>> CorvelShareClient::fetchFavoriteIDs(platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    co_return co_await fetch(self, self.resolve("/api/library/favorites"), cj::decodeFavoriteIDsEnvelope, cancel);
}

QCoro::Task<CorvelLibraryPeopleResponse> CorvelShareClient::fetchPeople(platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    co_return co_await fetch(self, self.resolve("/api/library/people"), cj::decodePeopleResponse, cancel);
}

QCoro::Task<std::vector<CorvelShareDownloadLink>> CorvelShareClient::fetchDownloadLinks(platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    co_return co_await fetch(self, self.resolve("/api/library/download-links"), cj::decodeLinksEnvelope, cancel);
}

QCoro::Task<std::vector<CorvelLibraryMapCluster>> CorvelShareClient::fetchLibraryMap(double north, double south, double east,
                                                                                     double west, double zoom,
                                                                                     platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    co_return co_await fetch(self, self.libraryMapURL(north, south, east, west, zoom), cj::decodeMapEnvelope, cancel);
}

// --- changing calls ---------------------------------------------------------------------------

namespace {
// Only the reply's content is dropped. A failed exchange still throws here and so reaches the
// caller, which is how calls without a result report errors.
QCoro::Task<void> discard(QCoro::Task<CorvelHttpResponse> exchange)
{
    co_await std::move(exchange); // the reply is not read
}
} // namespace

// Sends the preferences that were given; an unset option is passed as nullopt. The token is
// checked first, so without one nothing is built or sent.
QCoro::Task<void> CorvelShareClient::updateLibraryPreferences(std::optional<CorvelLibrarySort> sort,
                                                              std::optional<CorvelLibraryMediaFilter> filter,
                                                              std::optional<bool> peopleEnabled,
                                                              std::optional<std::string> peopleMode,
                                                              platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    QByteArray token = self.requireCsrfToken();
    // Strings go through jsonString() and flags through jsonBool(), so a flag appears as true and
    // not as "true".
    QByteArray body = [&] { return jsonBody({
        field("photos_sort", sort ? std::optional(jsonString(QString::fromLatin1(rawValue(*sort)))) : std::nullopt),
        field("photos_filter", filter ? std::optional(jsonString(QString::fromLatin1(rawValue(*filter)))) : std::nullopt),
        field("people_enabled", peopleEnabled ? std::optional(jsonBool(*peopleEnabled)) : std::nullopt),
        field("people_mode", peopleMode ? std::optional(text(*peopleMode)) : std::nullopt),
    }); }();
    // Two attempts suit a PUT: by the HTTP standard, sending the same one again has the same
    // effect as sending it once.
    co_await discard(sendChange(self, token, "PUT", "/api/library/preferences", body, 2, cancel));
}

QCoro::Task<void> CorvelShareClient::updatePerson(std::string personID, std::optional<std::string> name,
                                                  std::optional<bool> pinned, platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    QByteArray token = self.requireCsrfToken();
    // An empty name differs from an absent one: "" is passed on as a JSON string, nullopt as no
    // value.
    QByteArray body = [&] { return jsonBody({
        field("name", name ? std::optional(text(*name)) : std::nullopt),
        field("pinned", pinned ? std::optional(jsonBool(*pinned)) : std::nullopt),
    }); }();
    co_await discard(sendChange(self, token, "PATCH", "/api/library/people/" + seg(personID), body, 2, cancel));
}

QCoro::Task<void> CorvelShareClient::reindexPeople(platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    QByteArray token = self.requireCsrfToken();
    // The empty object counts as a body, so sendChange() adds the JSON content type; nullopt would
    // leave it out.
    co_await discard(sendChange(self, token, "POST", "/api/library/people/reindex", QByteArray("{}"), 2, cancel));
}

namespace {
// Uses postOnce() instead of sendChange() with its 2 attempts: this body carries no client key as
// download links do, so a repeated POST could create a second album.
QCoro::Task<CorvelPersonalAlbum> createAlbum(CorvelShareClient self, QByteArray token, QByteArray body,
                                             platform::CancellationToken cancel)
{
    CorvelHeaders headers = jsonChangeHeaders(token);
    CorvelHttpResponse response = co_await self.postOnce("/api/library/personal-albums", body, headers, cancel);
    co_return cj::decodeAlbumEnvelope(bodyView(response));
}

// For changes whose reply matters. The decoder reads a view into the local response, so its result
// must own its data: the response is gone once the task returns.
template <typename Decode>
QCoro::Task<std::invoke_result_t<Decode, std::string_view>> changeAndDecode(CorvelShareClient self, QByteArray token,
                                                                             QByteArray method, QString path,
                                                                             std::optional<QByteArray> body, Decode decode,
                                                                             platform::CancellationToken cancel)
{
    CorvelHttpResponse response = co_await sendChange(self, token, method, path, body, 2, cancel);
    co_return decode(bodyView(response));
}
} // namespace

QCoro::Task<CorvelPersonalAlbum> CorvelShareClient::createPersonalAlbum(std::string name, platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    // Taken before the body is built, so a missing token ends the call with nothing sent.
    QByteArray token = self.requireCsrfToken();
    QByteArray body = [&] { return jsonBody({field("name", text(name))}); }();
    co_return co_await createAlbum(self, token, body, cancel);
}

QCoro::Task<void> CorvelShareClient::addItemToPersonalAlbum(std::string itemID, std::string albumID,
                                                            platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    QByteArray token = self.requireCsrfToken();
    QByteArray body = [&] { return jsonBody({field("item_id", text(itemID))}); }();
    co_await discard(sendChange(self, token, "POST", "/api/library/personal-albums/" + seg(albumID) + "/items", body, 2, cancel));
}

// One path serves both directions: PUT marks the item and DELETE removes the mark. The method says
// it all, so there is no body.
QCoro::Task<void> CorvelShareClient::setFavorite(std::string itemID, bool favorite, platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    QByteArray token = self.requireCsrfToken();
    co_await discard(sendChange(self, token,
                              favorite ? "PUT" : "DELETE", "/api/library/items/" + seg(itemID) + "/favorite", std::nullopt, 2, cancel));
}

// The reply has the same form as that of a new link and shares its decoder. The path starts at
// /api/download-links, unlike the listing, which is under /api/library.
QCoro::Task<CorvelShareCreatedDownloadLink> CorvelShareClient::fetchDownloadLinkShareURL(std::string linkID,
                                                                                         platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    QByteArray token = self.requireCsrfToken();
    co_return co_await changeAndDecode(self, token, "POST", "/api/download-links/" + seg(linkID) + "/share-url", std::nullopt,
                           cj::decodeCreatedDownloadLink, cancel);
}

QCoro::Task<void> CorvelShareClient::revokeDownloadLink(std::string linkID, platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    QByteArray token = self.requireCsrfToken();
    co_await discard(sendChange(self, token, "DELETE", "/api/download-links/" + seg(linkID), std::nullopt, 2, cancel));
}

QCoro::Task<void> CorvelShareClient::deleteItem(std::string itemID, platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    QByteArray token = self.requireCsrfToken();
    co_await discard(sendChange(self, token, "DELETE", "/api/items/" + seg(itemID), std::nullopt, 2, cancel));
}

namespace {
// Makes a missing cover an error, because after setting one the reply is expected to contain it.
// Thus setSpaceCover() can return an item rather than an optional.
CorvelShareItem requireCover(std::string_view body)
{
    std::optional<CorvelShareItem> cover = cj::decodeCoverEnvelope(body);
    if (!cover)
        throw CorvelShareError::invalidResponse("server did not return the selected Album cover");
    return *cover;
}

// Picks the one value that copyItemToSpace() returns; the rest of the decoded reply is not used.
bool reusedFlag(std::string_view body)
{
    return cj::decodeCopyToSpaceResponse(body).reused;
}
} // namespace

QCoro::Task<CorvelShareItem> CorvelShareClient::setSpaceCover(std::string spaceID, std::string itemID,
                                                              platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    QByteArray token = self.requireCsrfToken();
    QByteArray body = [&] { return jsonBody({field("item_id", text(itemID))}); }();
    // requireCover runs on the reply inside changeAndDecode(), so a reply without a cover throws
    // even though the exchange itself succeeded.
    co_return co_await changeAndDecode(self, token, "PUT", "/api/spaces/" + seg(spaceID) + "/cover", body, requireCover, cancel);
}

// The result is the reply's reused flag, not a sign of success: false still means that the
// exchange went through, while failures arrive as exceptions.
QCoro::Task<bool> CorvelShareClient::copyItemToSpace(std::string itemID, std::string destinationSpaceID,
                                                     platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    QByteArray token = self.requireCsrfToken();
    QByteArray body = [&] { return jsonBody({field("destination_space_id", text(destinationSpaceID))}); }();
    co_return co_await changeAndDecode(self, token, "POST", "/api/items/" + seg(itemID) + "/copy-to-space", body, reusedFlag, cancel);
}

} // namespace quillfern
