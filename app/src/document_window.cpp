#include "quillfern/app/document_window.h"

#include "quillfern/app/styles.h"
#include "quillfern/platform/posix_file.h"

#include <QVBoxLayout>

#include <array>
#include <cstring>
#include <stdexcept>

namespace quillfern {

ArchiveDocumentWindow::ArchiveDocumentWindow(const std::filesystem::path& file, QWidget* parent)
    : QWidget(parent, Qt::Window), file_(file)
{
    setObjectName(QStringLiteral("ArchiveDocumentWindow"));
    setAttribute(Qt::WA_DeleteOnClose);
    const QString name = QString::fromStdString(file.filename().string());
    setWindowTitle(name);
    setWindowFilePath(QString::fromStdString(file.string()));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(name, this);
    title->setFont(fontFor(TextStyle::title2, font()));
    title->setAlignment(Qt::AlignCenter);
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addStretch();
    layout->addWidget(title);
    layout->addStretch();
    resize(kDefaultSize);
}

void checkArchiveDocument(const std::filesystem::path& file)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        throw std::runtime_error("The file “" + file.filename().string() + "” could not be found.");
    platform::UniqueFd fd = platform::openForReading(file, ec);
    if (!fd)
        throw std::runtime_error("The file “" + file.filename().string() + "” could not be read: " + ec.message());
    std::array<char, 8> signature{};
    const std::size_t got = platform::readFully(fd.get(), signature.data(), signature.size(), ec);
    if (ec)
        throw std::runtime_error("The file “" + file.filename().string() + "” could not be read: " + ec.message());
    if (got != signature.size() || std::memcmp(signature.data(), "QFRNKSTM", signature.size()) != 0)
        throw std::runtime_error("The file “" + file.filename().string() + "” is not a .kestrum archive.");
}

} // namespace quillfern
