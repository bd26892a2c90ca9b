/*
 * Answers the workspace's open and save requests with modal QFileDialog windows and turns the
 * outcome into file system paths. Both panels set their accept and file modes, let prepare apply
 * the settings they share, run the dialog, and give no value when the user cancels. nameFilters
 * translates type identifiers into the glob patterns the dialog understands.
 */
#include "quillfern/workspace/file_dialog_panels.h"

#include "quillfern/platform/file_types.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>

namespace quillfern {

namespace {

QString fromView(std::string_view text)
{
    // A string_view need not end in a null character, so the length is passed explicitly.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

bool allowsArchives(const QStringList& types)
{
    return types.contains(fromView(platform::kKestrumTypeIdentifier));
}

void prepare(QFileDialog& dialog, const FilePanelRequest& request)
{
    // Qt's own widget dialog is required for the message below: it has a grid layout that a label
    // can be added to, which a native dialog does not offer.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setWindowTitle(request.title);
    if (!request.prompt.isEmpty())
        dialog.setLabelText(QFileDialog::Accept, request.prompt);
    // ReadOnly turns off the dialog's means to create folders, and renaming and deleting with
    // them.
    if (!request.canCreateDirectories)
        dialog.setOption(QFileDialog::ReadOnly);
    const QStringList filters = FileDialogPanelPresenter::nameFilters(request.allowedContentTypes);
    if (!filters.isEmpty())
        dialog.setNameFilters(filters);
    if (!request.message.isEmpty()) {
        if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
            auto* label = new QLabel(request.message, &dialog);
            label->setWordWrap(true);
            // rowCount() is the index just past the last row, so the label gets a new row across
            // all columns and covers no existing widget. The dialog owns the label.
            grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
        }
    }
}

std::filesystem::path toPath(const QString& file)
{
    // toStdString gives UTF-8, which a POSIX path stores byte for byte.
    return std::filesystem::path(file.toStdString());
}

} // namespace

QStringList FileDialogPanelPresenter::nameFilters(const QStringList& allowedContentTypes)
{
    QStringList globs;
    auto addGlobs = [&](const platform::FileType& type) {
        for (std::string_view extension : type.extensions) {
            const QString glob = QStringLiteral("*.") + fromView(extension);
            // Several types may share an extension, and a type may be requested both by its own
            // identifier and by its group, so repeats are dropped.
            if (!globs.contains(glob))
                globs << glob;
        }
    };
    for (const QString& identifier : allowedContentTypes) {
        const std::string id = identifier.toStdString();
        for (const auto& type : platform::knownFileTypes()) {
            // A type matches by its exact identifier or through its group: "public.image" takes in
            // each known type of kind image.
            const bool matches = type.identifier == id
                || (id == kImageContentType && type.kind == platform::TypeKind::image)
                || (id == kMovieContentType && type.kind == platform::TypeKind::movie);
            if (matches)
                addGlobs(type);
        }
    }
    // Reached for an empty request and also when no identifier is known; prepare then sets no
    // filter.
    if (globs.isEmpty())
        return {};
    // Names with upper-case extensions (IMG_0001.HEIC) must match too.
    QStringList all = globs;
    // Iterates over globs while appending to all, so the list being walked doesn't change.
    // Extensions jpg and png give "Supported files (*.jpg *.png *.JPG *.PNG)".
    for (const QString& glob : globs)
        all << glob.toUpper();
    return {QStringLiteral("Supported files (%1)").arg(all.join(QLatin1Char(' ')))};
}

std::optional<std::vector<std::filesystem::path>> FileDialogPanelPresenter::runOpenPanel(const FilePanelRequest& request)
{
    QFileDialog dialog(parent_);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Only a request for folders without files gets the folder mode, and it picks a single folder
    // even if multiple selection is allowed.
    if (request.canChooseDirectories && !request.canChooseFiles) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
    } else {
        // Qt's dialog chooses files or folders, not both: a panel that allows both offers files.
        dialog.setFileMode(request.allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
    prepare(dialog, request);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    std::vector<std::filesystem::path> chosen;
    for (const QString& file : dialog.selectedFiles())
        chosen.push_back(toPath(file));
    // Callers can rely on a returned list holding at least one path.
    if (chosen.empty())
        return std::nullopt;
    return chosen;
}

std::optional<std::filesystem::path> FileDialogPanelPresenter::runSavePanel(const FilePanelRequest& request)
{
    QFileDialog dialog(parent_);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    prepare(dialog, request);
    if (!request.nameFieldValue.isEmpty())
        dialog.selectFile(request.nameFieldValue);
    // The emptiness check also guards constFirst() below, which needs at least one element.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    std::filesystem::path chosen = toPath(dialog.selectedFiles().constFirst());
    if (allowsArchives(request.allowedContentTypes))
        chosen = withKestrumExtension(chosen);
    return chosen;
}

} // namespace quillfern
