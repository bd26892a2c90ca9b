/*
 * Holds a scene snapshot and a presentation revision as observable state: setting a snapshot
 * notifies every time, even if it equals the old one, while setting a revision notifies only when
 * it differs.
 */
#include "quillfern/workspace/scene_restoration_state.h"

namespace quillfern {

IOSSceneRestoration::IOSSceneRestoration(IOSSceneSnapshotStore store, IOSSceneSnapshot snapshot, QObject* parent)
    : QObject(parent), snapshot_(std::move(snapshot)), store_(std::move(store))
{
}

void IOSSceneRestoration::setSnapshot(IOSSceneSnapshot snapshot)
{
    snapshot_ = std::move(snapshot);
    emit snapshotChanged();
}

void IOSSceneRestoration::setPresentationRevision(quint64 revision)
{
    if (presentationRevision_ == revision)
        return;
    presentationRevision_ = revision;
    emit presentationRevisionChanged();
}

} // namespace quillfern
