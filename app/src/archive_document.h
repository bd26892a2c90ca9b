#pragma once
// The archive document of a viewer window. LegacyKestrumArchiveDocument reads an opened archive:
// it copies the file into a private temporary folder, stages its photo and video with the lenient
// extractor and removes the copy again. KestrumArchiveDocument is the state one viewer window shows:
// the decoded still image, the player of the paired video, whether it plays, and a load failure.
#include "quillfern/archive/playback_extractor.h"
#include "quillfern/platform/cancellation.h"

#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <QMediaPlayer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVideoSink>
#include <qcoro/qcorotask.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>


namespace quillfern {

class LegacyKestrumArchiveDocument {
public:
    // Folder inside the private temporary folder that holds one folder per reading.
    static constexpr std::string_view temporaryFolderName = "QuillfernLegacyDocument";
    static constexpr std::string_view temporaryFileName = "document.kestrum";

    // Reads the archive at `file` (blocking): copies it to
    // <private temp>/QuillfernLegacyDocument/<UUID>/document.kestrum, extracts it for playback and
    // removes the UUID folder whether that worked or not. A path that is not a regular file throws
    // KestrumPlaybackError "legacy document wrapper did not provide file data"; the extractor's
    // errors and platform errors pass through.
    explicit LegacyKestrumArchiveDocument(const std::filesystem::path& file,
                                          const platform::CancellationToken& cancellation = {});

    const KestrumPlaybackResources& playbackResources() const { return playbackResources_; }

    // Opened archives are never written: always throws std::system_error (permission denied).
    [[noreturn]] void fileWrapper() const;

private:
    KestrumPlaybackResources playbackResources_;
};

// Reads a document on the thread pool; the same errors as the constructor.
QCoro::Task<LegacyKestrumArchiveDocument> readLegacyKestrumArchiveDocument(std::filesystem::path file);

class KestrumArchiveDocument : public QObject {
    Q_OBJECT
    Q_PROPERTY(QImage stillImage READ stillImage NOTIFY stillImageChanged)
    Q_PROPERTY(QMediaPlayer* player READ player NOTIFY playerChanged)
    Q_PROPERTY(bool isPlaying READ isPlaying WRITE setIsPlaying NOTIFY isPlayingChanged)
    Q_PROPERTY(std::optional<QString> loadError READ loadError NOTIFY loadErrorChanged)

public:
    explicit KestrumArchiveDocument(QObject* parent = nullptr);
    ~KestrumArchiveDocument() override;

    // Null while loading and after a failure.
    const QImage& stillImage() const { return stillImage_; }
    // Null while loading and after a failure; owned by the document.
    QMediaPlayer* player() const { return player_; }
    bool isPlaying() const { return isPlaying_; }
    void setIsPlaying(bool playing);
    const std::optional<QString>& loadError() const { return loadError_; }

    // Decodes the staged photo (upright) on the thread pool and prepares the player of the staged
    // video. A photo that is no image throws KestrumPlaybackError "still image could not be decoded"
    // and changes nothing; so does a video whose top-level boxes do not lead to a QuickTime/MP4
    // movie's own box (movie_boxes.h; "paired video is not a QuickTime movie"): the player sniffs
    // content, and a playlist or manifest would make it fetch what it names. A reference movie, or a
    // track whose data lies elsewhere, throws "paired video refers to data outside the archive".
    // What decides in the end is what the player will do: once the media backend is ready,
    // GStreamer's own type finding reads the video (on the thread pool), and unless it takes the
    // video for a QuickTime, MP4 or 3GPP movie the document fails with "paired video is not a
    // QuickTime movie to the player (" + the type it found, or "no known type", + ")". Otherwise
    // the image and the player are published together. The task may end before either happens;
    // until then the document stays loading. A later load or failure supersedes a load that has not
    // published yet. The GUI thread never waits for the decoding, the media backend or the type
    // finding, however long they take.
    QCoro::Task<void> load(KestrumPlaybackResources resources);
    // The failed state: no image, no player, not playing, `loadError` = the error's description.
    void fail(const std::exception& error);
    void fail(const QString& description);
    // Plays the Live Photo from its start (restarts it while playing); nothing without a player. The
    // playback ends at the video's end, when the player fails, or when the player's position stops
    // advancing for `kStallLimit` (a pipeline that stalls never leaves the window on an empty
    // surface). Until the position first moves the pipeline is still starting, which takes seconds
    // on a busy machine: it has `kStartLimit` for that.
    // While a video sink is attached to the player, the watch also asks for pictures: a playback
    // whose position passes `kFirstFrameLimitMs`, or which reaches its end, without one valid frame
    // having reached the sink has shown the user nothing but the still: on a busy desktop the GUI
    // thread may be too late for every frame the sink hands it, or for the set-up of the sink's
    // output, while the pipeline's clock runs on. Such a playback is played again from the start, at
    // most `kFramelessRetries` times for one press; then the still image shows again.
    void play();
    static constexpr int kStallLimitMs = 5000;
    static constexpr int kStartLimitMs = 20000;
    static constexpr int kFirstFrameLimitMs = 1000;
    static constexpr int kFramelessRetries = 2;
    // How many times the current press's playback was started again for want of frames.
    int framelessRestarts() const { return framelessRestarts_; }

signals:
    void stillImageChanged();
    void playerChanged();
    void isPlayingChanged();
    void loadErrorChanged();

private:
    void setPlayer(QMediaPlayer* player);
    void playerStatusChanged(QMediaPlayer* player);
    static QCoro::Task<void> loadInto(QPointer<KestrumArchiveDocument> document, quint64 generation,
                                      KestrumPlaybackResources resources);
    void findTypeThenFinish(quint64 generation, QImage image, const std::filesystem::path& video);
    void finishLoad(QImage image, const std::filesystem::path& video);
    void checkProgress();
    void startPlayback();
    void watchVideoSink();
    // Whether a sink is attached and no valid frame has reached it since the playback started.
    bool playingWithoutFrames() const;
    // A playback without pictures: played again while retries are left, else ended.
    void playedWithoutFrames();

    QImage stillImage_;
    QMediaPlayer* player_ = nullptr;
    bool isPlaying_ = false;
    std::optional<QString> loadError_;
    // Counts loads and failures, so that a load waiting for the media backend knows it is stale.
    quint64 loadGeneration_ = 0;
    // While playing: the position last seen and how long it has stood still.
    QTimer* progressTimer_;
    qint64 lastPosition_ = -1;
    bool advanced_ = false; // the position has moved since play()
    QElapsedTimer sinceProgress_;
    // The sink whose frames are watched, and whether a valid frame reached it since the playback
    // (or its last restart) began.
    QPointer<QVideoSink> watchedSink_;
    QMetaObject::Connection frameWatch_;
    bool frameSeen_ = false;
    qint64 startPosition_ = 0;
    int framelessRestarts_ = 0;
};

} // namespace quillfern
