#pragma once
// The People destination of the library browser: a grid of person cards (the cover item's
// thumbnail, the name, the face count), or "People is disabled" / "No People". A click on a card
// opens the person; its context menu renames the person (the browser's "Name Person" alert) and pins
// or unpins it on the server, then reloads.
#include "quillfern/share/share_models.h"
#include "quillfern/share_ui/share_library_hooks.h"
#include "quillfern/share_ui/share_media_preview.h"

#include <QAbstractButton>
#include <QLocale>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QMenu;

namespace quillfern {

class ShareUnavailableView;
class ShareViewModel;

// The person's name when it has a non-empty one, else "Unnamed Person" (looked up for `locale`).
QString personDisplayName(const CorvelLibraryPerson& person, const QLocale& locale = QLocale());
// "1 face", "0 faces", "2 faces".
QString personFaceCountText(std::int64_t count, const QLocale& locale = QLocale());
// Any pinned value other than 0 counts as pinned.
inline bool isPersonPinned(const CorvelLibraryPerson& person) { return person.pinned != 0; }

// What the People content shows for the browser's People answer and loading flag.
enum class SharePeopleState {
    disabled, // an answer with enabled false (also while a load runs)
    empty,    // no answer or nobody in it, and no load running
    grid,     // the cards (none while a load runs without an answer)
};
SharePeopleState sharePeopleState(const std::optional<CorvelLibraryPeopleResponse>& people, bool loading);

// "Rename…", then "Unpin" for a pinned person or "Pin"; the handlers run when an entry is chosen.
void populatePersonMenu(QMenu& menu, const CorvelLibraryPerson& person, std::function<void()> rename,
                        std::function<void()> togglePin, const QLocale& locale = QLocale());

class SharePersonCard final : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int kCoverSide = 150;

    SharePersonCard(CorvelLibraryPerson person, ShareThumbnailLoader* loader, QWidget* parent = nullptr);
    const CorvelLibraryPerson& person() const { return person_; }
    QString nameText() const { return personDisplayName(person_, locale()); }
    QString faceCountText() const { return personFaceCountText(person_.faceCount, locale()); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CorvelLibraryPerson person_;
    QPointer<ShareThumbnailLoader> loader_;
};

class SharePeopleView final : public QStackedWidget {
    Q_OBJECT

public:
    SharePeopleView(std::shared_ptr<ShareViewModel> shareViewModel, ShareThumbnailLoader* loader, ShareLibraryHooks hooks,
                    QWidget* parent = nullptr);

    // The browser's People answer and loading flag; cards are rebuilt only when the persons changed.
    void setPeople(const std::optional<CorvelLibraryPeopleResponse>& people, bool loading);
    SharePeopleState state() const { return state_; }
    const std::vector<SharePersonCard*>& cards() const { return cards_; }
    ShareUnavailableView* unavailableView() const { return unavailable_; }
    QScrollArea* gridArea() const { return scroll_; }

    // The context menu of a card, built from the person as it is now.
    void fillPersonMenu(QMenu& menu, const CorvelLibraryPerson& person);
    // Changes the person's pinned flag on the server (pinned when it is not, else unpinned), then
    // reloads; a failure goes to the error text and nothing is reloaded.
    void togglePin(const CorvelLibraryPerson& person);

signals:
    // A card was clicked: the browser shows this person's items.
    void personOpened(const QString& personID);
    // "Rename…": the browser opens "Name Person" for this person, its field starting at the person's
    // name, or empty when it has none.
    void renameRequested(const quillfern::CorvelLibraryPerson& person);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static QCoro::Task<void> runTogglePin(QPointer<SharePeopleView> self, std::shared_ptr<ShareViewModel> model,
                                          ShareLibraryHooks hooks, CorvelLibraryPerson person);
    void layoutCards();

    std::shared_ptr<ShareViewModel> model_;
    QPointer<ShareThumbnailLoader> loader_;
    ShareLibraryHooks hooks_;
    ShareUnavailableView* unavailable_;
    QScrollArea* scroll_;
    QWidget* canvas_;
    std::vector<SharePersonCard*> cards_;
    std::vector<CorvelLibraryPerson> shown_;
    SharePeopleState state_ = SharePeopleState::empty;
};

} // namespace quillfern
