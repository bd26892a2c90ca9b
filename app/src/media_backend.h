#pragma once
// The media backend behind the viewer's players. Qt Multimedia initialises GStreamer when the first
// player of the process is made, on the thread that makes it, and with a new or outdated plugin
// registry that initialisation scans every installed plugin: seconds, more on a busy machine. The
// viewer makes its players on the GUI thread, so GStreamer is initialised on the thread pool first
// and players are made only once that has finished. The GUI thread, and the single-instance server
// that answers on it, never waits for the scan.
//
// The players play local files only. Before the backend is ready, GStreamer's registry of this
// process loses every element that would reach anything else: each source that takes URIs other
// than file: ones (http, rtsp, udp, ...) and each adaptive-stream demuxer (HLS, DASH, Smooth
// Streaming), which fetches the segments its manifest names by itself. A plugin loaded later (for
// one of its other elements) cannot bring them back.
#include <QObject>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern {

class MediaBackend : public QObject {
    Q_OBJECT
public:
    // The process's one backend; use on the GUI thread.
    static MediaBackend& instance();

    // Whether players can be made now without waiting.
    bool isReady() const { return ready_; }
    // Starts initialising GStreamer on the thread pool; only the first call does anything.
    void prepare();
    // Runs `then` on the GUI thread once the backend is ready: at once when it is, else when it
    // becomes ready, provided `context` still exists then.
    void whenReady(QObject* context, std::function<void()> then);

signals:
    void ready();

private:
    using QObject::QObject;
    bool started_ = false;
    bool ready_ = false;
};

// The media type that GStreamer's own type finding gives `file` in the players' pipelines, with this
// process's registry: the name of the caps found ("video/quicktime", "application/dash+xml"), or
// nothing when no type finder knows the file. Blocking (reads the file); only once the backend is
// ready.
std::optional<std::string> playerMediaType(const std::filesystem::path& file);

// Whether the player takes a file of `mediaType` for a QuickTime, MP4 or 3GPP movie, the only kinds
// the viewer plays.
bool isMovieMediaType(std::string_view mediaType);

} // namespace quillfern
