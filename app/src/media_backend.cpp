#include "media_backend.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QtConcurrent>

#include <gst/gst.h>

namespace quillfern {

MediaBackend& MediaBackend::instance()
{
    static MediaBackend* const backend = new MediaBackend(QCoreApplication::instance());
    return *backend;
}

void MediaBackend::prepare()
{
    if (started_)
        return;
    started_ = true;
    auto* watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcher<bool>::finished, this, [this, watcher] {
        watcher->deleteLater();
        // Also when GStreamer could not start: the players then report their own errors.
        ready_ = true;
        emit ready();
    });
    // GStreamer's own lock makes a later initialisation by Qt wait for this one and then return.
    watcher->setFuture(QtConcurrent::run([] { return gst_init_check(nullptr, nullptr, nullptr) != FALSE; }));
}

void MediaBackend::whenReady(QObject* context, std::function<void()> then)
{
    if (ready_) {
        then();
        return;
    }
    connect(this, &MediaBackend::ready, context, std::move(then), Qt::SingleShotConnection);
    prepare();
}

} // namespace quillfern
