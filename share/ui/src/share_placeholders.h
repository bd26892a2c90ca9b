#pragma once
// The library page of the sharing section until the library browser takes its place in ShareView.
#include <QWidget>

namespace quillfern {

class ShareLibraryPlaceholder : public QWidget {
    Q_OBJECT
public:
    explicit ShareLibraryPlaceholder(QWidget* parent = nullptr);
};

} // namespace quillfern
