#pragma once
// The restoration state of one scene as an observable object.
#include "quillfern/workspace/scene_restoration.h"

#include <QObject>

#include <optional>
#include <string>

namespace quillfern {

// The restoration state of one scene: the snapshot shown and a revision that counts presentations.
class IOSSceneRestoration : public QObject {
    Q_OBJECT
    Q_PROPERTY(quillfern::IOSSceneSnapshot snapshot READ snapshot WRITE setSnapshot NOTIFY snapshotChanged)
    Q_PROPERTY(quint64 presentationRevision READ presentationRevision WRITE setPresentationRevision NOTIFY
                   presentationRevisionChanged)

public:
    explicit IOSSceneRestoration(IOSSceneSnapshotStore store, IOSSceneSnapshot snapshot = {},
                                 QObject* parent = nullptr);

    const IOSSceneSnapshot& snapshot() const { return snapshot_; }
    void setSnapshot(IOSSceneSnapshot snapshot);
    quint64 presentationRevision() const { return presentationRevision_; }
    void setPresentationRevision(quint64 revision);

    bool restoredFromDisk = false;
    std::optional<std::string> sceneID;
    std::optional<std::string> activeAccountID;
    const IOSSceneSnapshotStore& store() const { return store_; }

signals:
    void snapshotChanged();
    void presentationRevisionChanged();

private:
    IOSSceneSnapshot snapshot_;
    quint64 presentationRevision_ = 0;
    const IOSSceneSnapshotStore store_;
};

} // namespace quillfern
