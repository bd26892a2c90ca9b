#pragma once
// Small pieces shared by the photo-library bridge.
#include <QCoreApplication>
#include <QMetaObject>

#include <functional>

#include "quillfern/archive/error.h"
#include "quillfern/archive/manifest.h"
#include "quillfern/photos/photo_library.h"
#include "quillfern/platform/cancellation.h"

namespace quillfern::photos_bridge {

// Wraps a handler so that each call, from any thread, is delivered later on the GUI thread. Values
// are neither awaited nor coalesced.
inline std::function<void(double)> deliverOnGuiThread(std::function<void(double)> handler)
{
    if (!handler)
        return {};
    return [handler = std::move(handler)](double value) {
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [handler, value] { handler(value); }, Qt::QueuedConnection);
    };
}

// A handler that hands base + span * f on to `handler` (absent handler: nothing). Built by a plain
// function, so that no lambda with captures is made in a co_await's full-expression (GCC 12 destroys
// such a lambda twice).
inline std::function<void(double)> scaled(std::function<void(double)> handler, double base, double span)
{
    return [handler = std::move(handler), base, span](double f) {
        if (handler)
            handler(base + span * f);
    };
}

// The check between steps: a cancelled operation ends with operationCancelled.
inline void throwIfCancelled(const platform::CancellationToken& cancel)
{
    if (cancel.isCancelled())
        throw QuillfernError::operationCancelled();
}

// The first manifest resource of a role, or null.
inline const KestrumManifestResource* firstOfRole(const KestrumManifest& manifest, KestrumResourceRole role)
{
    for (const auto& r : manifest.resources)
        if (r.role == role)
            return &r;
    return nullptr;
}

// Dates and places between the archive's records and the photo library's.
inline KestrumDate toKestrumDate(photos::Timestamp t)
{
    return std::chrono::time_point_cast<KestrumDate::duration>(t);
}
inline photos::Timestamp toLibraryTimestamp(KestrumDate d)
{
    return std::chrono::floor<std::chrono::milliseconds>(d);
}
inline KestrumLocation toKestrumLocation(const photos::Coordinate& c)
{
    return KestrumLocation{c.latitude, c.longitude};
}

} // namespace quillfern::photos_bridge
