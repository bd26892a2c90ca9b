#include "archive_document.h"
#include "media_backend.h"
#include "movie_boxes.h"

#include "quillfern/archive/error.h"
#include "quillfern/platform/background.h"
#include "quillfern/platform/display_form.h"
#include "quillfern/platform/posix_file.h"
#include "quillfern/platform/private_temp.h"
#include "quillfern/workspace/preview_image.h"

#include <QAudioOutput>
#include <QFutureWatcher>
#include <QMediaPlayer>
#include <QUrl>
#include <QVideoFrame>
#include <QUuid>
#include <QtConcurrent>

#include <functional>
#include <memory>
#include <system_error>
#include <vector>

namespace quillfern {

namespace {

namespace fs = std::filesystem;

// Removes a folder and what it holds; errors are of no interest here.
void removeQuietly(const fs::path& folder)
{
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

[[noreturn]] void throwFileError(const std::error_code& ec, const std::string& what, const fs::path& file)
{
    throw fs::filesystem_error(what, file, ec);
}

// Copies `source` to `destination` through a temporary name beside it, renamed into place once
// complete, so no half-written copy ever carries the final name.
void copyAtomically(const fs::path& source, const fs::path& destination, const platform::CancellationToken& cancel)
{
    std::error_code ec;
    platform::UniqueFd in = platform::openForReading(source, ec);
    if (!in)
        throwFileError(ec, "The archive could not be read", source);
    const fs::path partial = destination.parent_path() / (destination.filename().string() + ".partial");
    platform::UniqueFd out = platform::createExclusive(partial, ec, 0600);
    if (!out)
        throwFileError(ec, "The temporary copy could not be created", partial);
    std::vector<char> buffer(KestrumPlaybackExtractor::copyChunkSize);
    for (;;) {
        if (cancel.isCancelled())
            throw QuillfernError::operationCancelled();
        const std::size_t got = platform::readFully(in.get(), buffer.data(), buffer.size(), ec);
        if (ec)
            throwFileError(ec, "The archive could not be read", source);
        if (got == 0)
            break;
        if (!platform::writeFully(out.get(), buffer.data(), got, ec))
            throwFileError(ec, "The temporary copy could not be written", partial);
        if (got < buffer.size())
            break;
    }
    if (std::error_code closeError = out.close())
        throwFileError(closeError, "The temporary copy could not be written", partial);
    fs::rename(partial, destination);
}

} // namespace

LegacyKestrumArchiveDocument::LegacyKestrumArchiveDocument(const fs::path& file,
                                                           const platform::CancellationToken& cancellation)
{
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        throw KestrumPlaybackError::invalidArchive("legacy document wrapper did not provide file data");

    const fs::path root = platform::privateTempSubdirectory(std::string(temporaryFolderName));
    const fs::path folder =
        root / QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    platform::ensurePrivateDirectory(folder);
    try {
        const fs::path copy = folder / temporaryFileName;
        copyAtomically(file, copy, cancellation);
        playbackResources_ = KestrumPlaybackExtractor::extract(copy, cancellation);
    } catch (...) {
        removeQuietly(folder);
        throw;
    }
    removeQuietly(folder);
}

void LegacyKestrumArchiveDocument::fileWrapper() const
{
    throw std::system_error(std::make_error_code(std::errc::permission_denied),
                            "You don’t have permission to save this .kestrum archive");
}

namespace {
LegacyKestrumArchiveDocument readDocument(const fs::path& file)
{
    return LegacyKestrumArchiveDocument(file);
}
} // namespace

QCoro::Task<LegacyKestrumArchiveDocument> readLegacyKestrumArchiveDocument(fs::path file)
{
    auto work = std::bind(&readDocument, file);
    LegacyKestrumArchiveDocument document = co_await platform::runInBackground(std::move(work));
    co_return document;
}

KestrumArchiveDocument::KestrumArchiveDocument(QObject* parent) : QObject(parent), progressTimer_(new QTimer(this))
{
    progressTimer_->setInterval(250);
    connect(progressTimer_, &QTimer::timeout, this, &KestrumArchiveDocument::checkProgress);
}

KestrumArchiveDocument::~KestrumArchiveDocument()
{
    if (player_)
        player_->stop();
}

void KestrumArchiveDocument::setIsPlaying(bool playing)
{
    if (!playing)
        progressTimer_->stop();
    if (isPlaying_ == playing)
        return;
    isPlaying_ = playing;
    emit isPlayingChanged();
}

void KestrumArchiveDocument::setPlayer(QMediaPlayer* player)
{
    if (player_ == player)
        return;
    QMediaPlayer* old = player_;
    player_ = player;
    emit playerChanged();
    if (old)
        old->deleteLater();
}

void KestrumArchiveDocument::playerStatusChanged(QMediaPlayer* player)
{
    // Only the end of this document's current player ends its playback; at the end the player
    // pauses on its last frame and keeps its source.
    if (player != player_ || player->mediaStatus() != QMediaPlayer::EndOfMedia)
        return;
    if (isPlaying_ && playingWithoutFrames()) {
        playedWithoutFrames();
        return;
    }
    player->pause();
    setIsPlaying(false);
}

QCoro::Task<void> KestrumArchiveDocument::load(KestrumPlaybackResources resources)
{
    return loadInto(QPointer<KestrumArchiveDocument>(this), ++loadGeneration_, std::move(resources));
}

QCoro::Task<void> KestrumArchiveDocument::loadInto(QPointer<KestrumArchiveDocument> document, quint64 generation,
                                                   KestrumPlaybackResources resources)
{
    // A 12-megapixel HEIC takes seconds to decode on a busy machine: never on the GUI thread.
    auto decoding = platform::runInBackground(std::bind(&decodePhotoFile, resources.photoURL));
    QImage image = co_await std::move(decoding);
    if (!document || document->loadGeneration_ != generation)
        co_return; // closed, failed or loaded again meanwhile
    if (image.isNull())
        throw KestrumPlaybackError::invalidArchive("still image could not be decoded");
    switch (pairedVideoKind(resources.videoURL)) {
    case PairedVideo::movie:
        break;
    case PairedVideo::notAMovie:
        throw KestrumPlaybackError::invalidArchive("paired video is not a QuickTime movie");
    case PairedVideo::refersOutside:
        throw KestrumPlaybackError::invalidArchive("paired video refers to data outside the archive");
    }
    // The player is made once the media backend is ready, so this thread never waits for it.
    MediaBackend::instance().whenReady(document, [document, generation, image = std::move(image),
                                                  video = resources.videoURL] {
        if (document && generation == document->loadGeneration_)
            document->findTypeThenFinish(generation, image, video);
    });
}

void KestrumArchiveDocument::findTypeThenFinish(quint64 generation, QImage image, const std::filesystem::path& video)
{
    // The player goes by GStreamer's type finding, not by the boxes: it gets the video only when
    // that finds a movie there, with the registry the player uses.
    using Found = std::optional<std::string>;
    auto* watcher = new QFutureWatcher<Found>(this);
    connect(watcher, &QFutureWatcher<Found>::finished, this, [this, watcher, generation, image, video] {
        watcher->deleteLater();
        if (generation != loadGeneration_)
            return; // failed or loaded again meanwhile
        const Found type = watcher->result();
        if (!type || !isMovieMediaType(*type)) {
            fail(KestrumPlaybackError::invalidArchive("paired video is not a QuickTime movie to the player ("
                                                      + type.value_or("no known type") + ")"));
            return;
        }
        finishLoad(image, video);
    });
    watcher->setFuture(QtConcurrent::run(&playerMediaType, video));
}

void KestrumArchiveDocument::finishLoad(QImage image, const std::filesystem::path& video)
{
    auto* player = new QMediaPlayer(this);
    auto* audio = new QAudioOutput(player);
    player->setAudioOutput(audio);
    player->setSource(QUrl::fromLocalFile(QString::fromStdString(video.string())));
    connect(player, &QMediaPlayer::mediaStatusChanged, this, [this, player] { playerStatusChanged(player); });
    // A video that cannot be played ends its playback at once: the still image shows again rather
    // than an empty surface that never goes away.
    connect(player, &QMediaPlayer::errorOccurred, this, [this, player] {
        if (player == player_)
            setIsPlaying(false);
    });

    if (player_)
        player_->pause();
    stillImage_ = std::move(image);
    emit stillImageChanged();
    setPlayer(player);
    setIsPlaying(false);
    if (loadError_) {
        loadError_.reset();
        emit loadErrorChanged();
    }
}

void KestrumArchiveDocument::fail(const std::exception& error)
{
    fail(QString::fromStdString(platform::displayedErrorText(error)));
}

void KestrumArchiveDocument::fail(const QString& description)
{
    ++loadGeneration_; // a load still waiting for the media backend ends here
    if (player_)
        player_->pause();
    if (!stillImage_.isNull()) {
        stillImage_ = QImage();
        emit stillImageChanged();
    }
    setPlayer(nullptr);
    setIsPlaying(false);
    if (loadError_ != description) {
        loadError_ = description;
        emit loadErrorChanged();
    }
}

void KestrumArchiveDocument::play()
{
    if (!player_)
        return;
    // The flag goes first so the viewer attaches its video surface before the first frame.
    setIsPlaying(true);
    framelessRestarts_ = 0;
    startPlayback();
}

void KestrumArchiveDocument::startPlayback()
{
    // From a stop the pipeline starts afresh at the beginning; a pipeline resumed after its end
    // delivers no more frames.
    player_->stop();
    watchVideoSink();
    frameSeen_ = false;
    startPosition_ = player_->position();
    player_->play();
    lastPosition_ = -1;
    advanced_ = false;
    sinceProgress_.start();
    progressTimer_->start();
}

void KestrumArchiveDocument::watchVideoSink()
{
    QVideoSink* sink = player_->videoSink();
    if (sink == watchedSink_)
        return;
    disconnect(frameWatch_);
    watchedSink_ = sink;
    if (!sink)
        return;
    frameWatch_ = connect(sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
        if (frame.isValid())
            frameSeen_ = true;
    });
}

bool KestrumArchiveDocument::playingWithoutFrames() const
{
    // Without a sink nobody asks for pictures, and none can be missed.
    return !frameSeen_ && watchedSink_ && watchedSink_ == player_->videoSink();
}

void KestrumArchiveDocument::playedWithoutFrames()
{
    if (framelessRestarts_ < kFramelessRetries) {
        ++framelessRestarts_;
        startPlayback();
        return;
    }
    // Pictures never came: the still image shows again, as for a stall.
    player_->pause();
    setIsPlaying(false);
}

void KestrumArchiveDocument::checkProgress()
{
    if (!player_ || !isPlaying_) {
        progressTimer_->stop();
        return;
    }
    const qint64 position = player_->position();
    if (position - startPosition_ >= kFirstFrameLimitMs && playingWithoutFrames()) {
        playedWithoutFrames();
        return;
    }
    if (position != lastPosition_) {
        advanced_ = advanced_ || lastPosition_ >= 0;
        lastPosition_ = position;
        sinceProgress_.restart();
        return;
    }
    if (sinceProgress_.elapsed() < (advanced_ ? kStallLimitMs : kStartLimitMs))
        return;
    // Stalled (or at its end without saying so): the still image shows again.
    player_->pause();
    setIsPlaying(false);
}

} // namespace quillfern
