/*
 * Runs the application's open and save panels on Qt's own file dialog. A presenter method turns a
 * FilePanelRequest into a dialog, prepare gives it the texts, filters and sizes that the panels
 * share, and runAsSheet blocks until the user is done. The accepted paths come back as filesystem
 * paths, and a dismissed panel comes back as nullopt. Choosing files and folders together goes
 * through FileAndFolderDialog, which records its own result, so that case is read from chosen()
 * and not from selectedFiles().
 */
#include "quillfern/app/file_dialogs.h"

#include "app_text.h"
#include "qt_translations.h"
#include "quillfern/platform/file_types.h"

#include <QAbstractItemView>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QTreeView>

#include <tuple>

namespace quillfern {

namespace {

// An empty identifier selects by kind; otherwise the identifier alone decides and `kind` is
// ignored. Extensions "jpg" and "png" would give "*.jpg *.png", and no match gives an empty
// string.
QString patternsFor(platform::TypeKind kind, std::string_view identifier)
{
    QStringList patterns;
    for (const platform::FileType& type : platform::knownFileTypes()) {
        const bool matches = identifier.empty() ? type.kind == kind : type.identifier == identifier;
        if (!matches)
            continue;
        // The length is passed along because a string_view need not end in a null character.
        for (std::string_view extension : type.extensions)
            patterns << QStringLiteral("*.") + QString::fromUtf8(extension.data(), qsizetype(extension.size()));
    }
    return patterns.join(QLatin1Char(' '));
}

// Puts `message` in a line of its own above everything else the dialog shows.
void addMessage(QFileDialog& dialog, const QString& message)
{
    // Without a grid layout there is no row to insert, so the message is left out.
    auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
    if (!grid)
        return;
    std::vector<std::tuple<QLayoutItem*, int, int, int, int>> items;
    // Walks from the last index down, because takeAt shifts the items behind the one it takes. The
    // position has to be read first: the grid forgets it once the item is taken.
    for (int i = grid->count() - 1; i >= 0; --i) {
        int row = 0, column = 0, rows = 0, columns = 0;
        grid->getItemPosition(i, &row, &column, &rows, &columns);
        items.emplace_back(grid->takeAt(i), row, column, rows, columns);
    }
    auto* label = new QLabel(message, &dialog);
    label->setObjectName(QStringLiteral("filePanelMessage"));
    label->setWordWrap(true);
    // A column span of -1 stretches the label to the grid's right edge, however many columns there
    // are.
    grid->addWidget(label, 0, 0, 1, -1);
    // The list was filled back to front, so reading it in reverse restores the original order.
    // Each item moves down one row (row 0 becomes row 1) and belongs to the grid again.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const auto& [item, row, column, rows, columns] = *it;
        grid->addItem(item, row + 1, column, rows, columns);
    }
}

// What every panel shares: Qt's own dialog, title, confirm text, message, filters, first size.
void prepare(QFileDialog& dialog, const FilePanelRequest& request)
{
    followInterfaceLanguageWithQtTexts();
    // Has to come before addMessage and the tree view lookup below, which work on the widgets of
    // Qt's own dialog.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setViewMode(QFileDialog::Detail);
    // An empty prompt keeps Qt's own text on the accept button.
    if (!request.prompt.isEmpty())
        dialog.setLabelText(QFileDialog::Accept, request.prompt);
    dialog.setLabelText(QFileDialog::Reject, appText("Cancel"));
    const QStringList filters = nameFiltersForContentTypes(request.allowedContentTypes);
    if (!filters.isEmpty())
        dialog.setNameFilters(filters);
    if (!request.message.isEmpty())
        addMessage(dialog, request.message);
    dialog.resize(QtFilePanelPresenter::kDialogSize);
    // Name, size, type and date wide enough for what they hold ("QuickTime video", a full date).
    if (auto* details = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        const QFontMetrics metrics(details->font());
        // Measured in the view's own font, so the columns grow with it; the pixels added to the
        // last three leave room around the sample text.
        const int widths[] = {metrics.horizontalAdvance(QLatin1Char('x')) * 46,
                              metrics.horizontalAdvance(QStringLiteral("1023.99 MiB")) + 16,
                              metrics.horizontalAdvance(QStringLiteral("QuickTime video file")) + 16,
                              metrics.horizontalAdvance(QStringLiteral("30 Sep 2026 23:59:59")) + 24};
        // Bounded twice: the header may have fewer than four columns, and `widths` holds no more
        // than four.
        for (int column = 0; column < details->header()->count() && column < 4; ++column)
            details->header()->resizeSection(column, widths[column]);
    }
}

} // namespace

// Gives one filter for each recognised type, in the order asked for, and skips unknown
// identifiers. If none is recognised the list is empty, and prepare then sets no filter at all.
QStringList nameFiltersForContentTypes(const QStringList& contentTypes)
{
    QStringList filters;
    QStringList all;
    for (const QString& type : contentTypes) {
        QString name;
        QString patterns;
        if (type == QLatin1String(kImageContentType)) {
            name = appText("Images");
            patterns = patternsFor(platform::TypeKind::image, {});
        } else if (type == QLatin1String(kMovieContentType)) {
            name = appText("Movies");
            patterns = patternsFor(platform::TypeKind::movie, {});
        } else {
            const std::string identifier = type.toStdString();
            const platform::FileType* known = platform::fileTypeForIdentifier(identifier);
            if (!known)
                continue;
            // Archives get a translated name; another type found by its identifier shows that
            // identifier as its name.
            name = known->kind == platform::TypeKind::archive ? appText("Kestrum archives") : type;
            patterns = patternsFor(known->kind, known->identifier);
        }
        filters << QStringLiteral("%1 (%2)").arg(name, patterns);
        all << patterns;
    }
    // With images and movies requested, the result has three entries, and the combined one comes
    // first so that the dialog starts with it. A single type needs no combined entry.
    if (filters.size() > 1)
        filters.prepend(QStringLiteral("%1 (%2)").arg(appText("All supported files"), all.join(QLatin1Char(' '))));
    return filters;
}

FileAndFolderDialog::FileAndFolderDialog(QWidget* parent, const QString& title) : QFileDialog(parent, title)
{
    // Set here already, because accept() looks for the list view inside Qt's own dialog.
    setOption(QFileDialog::DontUseNativeDialog);
    setFileMode(QFileDialog::ExistingFiles);
}

void FileAndFolderDialog::accept()
{
    // The list's selection, folders included; the dialog's own handling would enter a folder.
    const auto* list = findChild<QAbstractItemView*>(QStringLiteral("listView"));
    // With any other model the cast gives null, `selected` stays empty and Qt's own handling below
    // takes over.
    const auto* files = list ? qobject_cast<const QFileSystemModel*>(list->model()) : nullptr;
    QStringList selected;
    if (files && list->selectionModel()) {
        // selectedRows gives one index per row, so an entry with several columns is added once.
        for (const QModelIndex& index : list->selectionModel()->selectedRows())
            selected << files->filePath(index);
    }
    // Nothing selected (a typed name only): the dialog decides, and enters a typed folder's name.
    if (selected.isEmpty()) {
        QFileDialog::accept();
        // QFileDialog::accept can return with the dialog still open, for instance after entering a
        // folder. The result tells the two cases apart, and chosen_ is filled only when the dialog
        // really ended.
        if (result() == QDialog::Accepted)
            chosen_ = selectedFiles();
        return;
    }
    chosen_ = selected;
    // Calls the QDialog version on purpose: it closes the dialog without the QFileDialog step that
    // would enter a selected folder.
    QDialog::accept();
}

// The modality has to be set before exec(). With a parent the dialog blocks that window; without
// one, exec() makes it modal for the whole application.
int runAsSheet(QDialog& dialog)
{
    if (dialog.parentWidget())
        dialog.setWindowModality(Qt::WindowModal);
    return dialog.exec();
}

std::optional<std::vector<std::filesystem::path>> QtFilePanelPresenter::runOpenPanel(const FilePanelRequest& request)
{
    // Three cases follow: files and folders together, folders only, and files only. A request that
    // allows neither ends up in the files case.
    const bool filesAndFolders = request.canChooseFiles && request.canChooseDirectories;
    std::unique_ptr<QFileDialog> dialog;
    if (filesAndFolders) {
        dialog = std::make_unique<FileAndFolderDialog>(parent_, request.title);
    } else {
        dialog = std::make_unique<QFileDialog>(parent_, request.title);
        if (request.canChooseDirectories) {
            dialog->setFileMode(QFileDialog::Directory);
            dialog->setOption(QFileDialog::ShowDirsOnly);
        } else {
            dialog->setFileMode(request.allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        }
    }
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // Read-only mode turns off renaming and deleting in the dialog as well as creating folders.
    if (!request.canCreateDirectories)
        dialog->setOption(QFileDialog::ReadOnly);
    prepare(*dialog, request);
    if (filesAndFolders && !request.allowsMultipleSelection) {
        if (auto* list = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView")))
            list->setSelectionMode(QAbstractItemView::SingleSelection);
    }
    if (runAsSheet(*dialog) != QDialog::Accepted)
        return std::nullopt;
    // The cast holds because the same flag decided above which class was created.
    const QStringList chosen =
        filesAndFolders ? static_cast<FileAndFolderDialog&>(*dialog).chosen() : dialog->selectedFiles();
    std::vector<std::filesystem::path> paths;
    for (const QString& file : chosen)
        paths.emplace_back(file.toStdString());
    return paths;
}

std::optional<std::filesystem::path> QtFilePanelPresenter::runSavePanel(const FilePanelRequest& request)
{
    QFileDialog dialog(parent_, request.title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The caller refuses existing files itself and never overwrites; the dialog still asks first.
    prepare(dialog, request);
    // An empty suggestion leaves the name field as the dialog set it up.
    if (!request.nameFieldValue.isEmpty())
        dialog.selectFile(request.nameFieldValue);
    if (runAsSheet(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return std::filesystem::path(dialog.selectedFiles().constFirst().toStdString());
}

} // namespace quillfern
