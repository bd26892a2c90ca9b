#include "quillfern/app/file_dialogs.h"

#include "quillfern/platform/file_types.h"

#include <QFileDialog>

namespace quillfern {

namespace {

QString patternsFor(platform::TypeKind kind, std::string_view identifier)
{
    QStringList patterns;
    for (const platform::FileType& type : platform::knownFileTypes()) {
        const bool matches = identifier.empty() ? type.kind == kind : type.identifier == identifier;
        if (!matches)
            continue;
        for (std::string_view extension : type.extensions)
            patterns << QStringLiteral("*.") + QString::fromUtf8(extension.data(), qsizetype(extension.size()));
    }
    return patterns.join(QLatin1Char(' '));
}

} // namespace

QStringList nameFiltersForContentTypes(const QStringList& contentTypes)
{
    QStringList filters;
    QStringList all;
    for (const QString& type : contentTypes) {
        QString name;
        QString patterns;
        if (type == QLatin1String(kImageContentType)) {
            name = QStringLiteral("Images");
            patterns = patternsFor(platform::TypeKind::image, {});
        } else if (type == QLatin1String(kMovieContentType)) {
            name = QStringLiteral("Movies");
            patterns = patternsFor(platform::TypeKind::movie, {});
        } else {
            const std::string identifier = type.toStdString();
            const platform::FileType* known = platform::fileTypeForIdentifier(identifier);
            if (!known)
                continue;
            name = known->kind == platform::TypeKind::archive ? QStringLiteral("Kestrum archives") : type;
            patterns = patternsFor(known->kind, known->identifier);
        }
        filters << QStringLiteral("%1 (%2)").arg(name, patterns);
        all << patterns;
    }
    if (filters.size() > 1)
        filters.prepend(QStringLiteral("All supported files (%1)").arg(all.join(QLatin1Char(' '))));
    return filters;
}

std::optional<std::vector<std::filesystem::path>> QtFilePanelPresenter::runOpenPanel(const FilePanelRequest& request)
{
    QFileDialog dialog(parent_, request.title);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (!request.canChooseFiles && request.canChooseDirectories) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
    } else {
        dialog.setFileMode(request.allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
    if (!request.canCreateDirectories)
        dialog.setOption(QFileDialog::ReadOnly);
    if (!request.prompt.isEmpty())
        dialog.setLabelText(QFileDialog::Accept, request.prompt);
    const QStringList filters = nameFiltersForContentTypes(request.allowedContentTypes);
    if (!filters.isEmpty())
        dialog.setNameFilters(filters);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    std::vector<std::filesystem::path> chosen;
    for (const QString& file : dialog.selectedFiles())
        chosen.emplace_back(file.toStdString());
    return chosen;
}

std::optional<std::filesystem::path> QtFilePanelPresenter::runSavePanel(const FilePanelRequest& request)
{
    QFileDialog dialog(parent_, request.title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The caller refuses existing files itself and never overwrites; the dialog still asks first.
    if (!request.prompt.isEmpty())
        dialog.setLabelText(QFileDialog::Accept, request.prompt);
    if (!request.nameFieldValue.isEmpty())
        dialog.selectFile(request.nameFieldValue);
    const QStringList filters = nameFiltersForContentTypes(request.allowedContentTypes);
    if (!filters.isEmpty())
        dialog.setNameFilters(filters);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return std::filesystem::path(dialog.selectedFiles().constFirst().toStdString());
}

} // namespace quillfern
