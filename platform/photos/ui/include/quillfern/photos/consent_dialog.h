#pragma once
// The consent dialog that asks once whether Quillfern may read and write the photo library: full
// access, access to chosen photos only, or none.
#include <QDialog>
#include <QPointer>

#include <vector>

#include "quillfern/photos/photo_library.h"

class QListWidget;
class QPushButton;
class QStackedWidget;

namespace quillfern::photos {

class ConsentDialog : public QDialog {
    Q_OBJECT
public:
    explicit ConsentDialog(std::vector<ConsentCandidate> candidates, QWidget* parent = nullptr);

    // The choice made; denied until a button was pressed (closing the dialog denies).
    ConsentAnswer answer() const { return answer_; }

    QPushButton* allowAllButton() const { return allowAll_; }
    QPushButton* limitButton() const { return limit_; }
    QPushButton* denyButton() const { return deny_; }
    QPushButton* confirmSelectionButton() const { return confirm_; }
    QListWidget* selectionList() const { return list_; }

private:
    void finishWith(AuthorizationStatus status);

    std::vector<ConsentCandidate> candidates_;
    ConsentAnswer answer_;
    QStackedWidget* pages_ = nullptr;
    QPushButton* allowAll_ = nullptr;
    QPushButton* limit_ = nullptr;
    QPushButton* deny_ = nullptr;
    QPushButton* confirm_ = nullptr;
    QListWidget* list_ = nullptr;
};

// The application's consent prompt: shows a ConsentDialog (window-modal to `parent` when given)
// and returns the choice when it closes.
class ConsentDialogPrompt : public ConsentPrompt {
public:
    explicit ConsentDialogPrompt(QWidget* parent = nullptr) : parent_(parent) {}
    QCoro::Task<ConsentAnswer> ask(std::vector<ConsentCandidate> candidates) override;

private:
    QPointer<QWidget> parent_;
};

} // namespace quillfern::photos
