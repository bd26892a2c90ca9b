#pragma once
// The media backend behind the viewer's players. Qt Multimedia initialises GStreamer when the first
// player of the process is made, on the thread that makes it, and with a new or outdated plugin
// registry that initialisation scans every installed plugin: seconds, more on a busy machine. The
// viewer makes its players on the GUI thread, so GStreamer is initialised on the thread pool first
// and players are made only once that has finished. The GUI thread, and the single-instance server
// that answers on it, never waits for the scan.
#include <QObject>

#include <functional>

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

} // namespace quillfern
