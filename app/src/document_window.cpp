#include "quillfern/app/document_window.h"

#include <QVBoxLayout>

namespace quillfern {

ArchiveDocumentWindow::ArchiveDocumentWindow(const std::filesystem::path& file, QWidget* parent)
    : QWidget(parent, Qt::Window), file_(file)
{
    setObjectName(QStringLiteral("ArchiveDocumentWindow"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString(file.filename().string()));
    setWindowFilePath(QString::fromStdString(file.string()));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    resize(kDefaultSize);
}

} // namespace quillfern
