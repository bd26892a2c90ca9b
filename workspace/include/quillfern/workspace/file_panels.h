#pragma once
// The open and save panels of the workspace, behind an interface: the application answers them with
// file dialogs, tests answer them directly. Texts arrive already localized.
#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <vector>

namespace quillfern {

// Type identifiers the panels filter by (see quillfern/platform/file_types.h for the table).
inline constexpr char kImageContentType[] = "public.image";
inline constexpr char kMovieContentType[] = "public.movie";

struct FilePanelRequest {
    QString title;
    QString prompt;                   // the confirm button
    QString message;                  // optional text above the file list
    QStringList allowedContentTypes;  // type identifiers; empty: anything
    bool allowsMultipleSelection = false;
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool canCreateDirectories = false;
    QString nameFieldValue;           // save panels: the proposed file name
};

class FilePanelPresenter {
public:
    virtual ~FilePanelPresenter() = default;
    // A modal open panel: the chosen items in their order, or no value when the user cancelled.
    virtual std::optional<std::vector<std::filesystem::path>> runOpenPanel(const FilePanelRequest& request) = 0;
    // A modal save panel: the chosen file, or no value when the user cancelled.
    virtual std::optional<std::filesystem::path> runSavePanel(const FilePanelRequest& request) = 0;
};

// The base of an archive file name for a Live Photo's display name: the name without its extension,
// "/" replaced by "_", white space trimmed at both ends, and "Live Photo" when nothing is left (an
// empty name must not give the hidden name ".kestrum").
QString archiveBaseName(const QString& displayName);

// The archive file name a save panel gives back: ".kestrum" appended when the typed name lacks it
// (letter case ignored).
std::filesystem::path withKestrumExtension(const std::filesystem::path& chosen);

} // namespace quillfern
