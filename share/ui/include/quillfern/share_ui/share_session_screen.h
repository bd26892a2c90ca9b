#pragma once
// The session screen of the sharing section while no session is open: it says that sessions are
// restored automatically, shows the progress of a restore, connection or sign-out, offers to retry
// the saved session or to sign in, and shows the last error (red, selectable).
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <memory>

namespace quillfern {

class ShareViewModel;

class ShareSessionScreen : public QWidget {
    Q_OBJECT
public:
    explicit ShareSessionScreen(std::shared_ptr<ShareViewModel> shareViewModel, QWidget* parent = nullptr);

    QPushButton* retryButton() const { return retry_; }
    QPushButton* signInButton() const { return signIn_; }
    QWidget* progressRow() const { return progressRow_; }
    QLabel* progressLabel() const { return progressLabel_; }
    QLabel* errorLabel() const { return error_; }

signals:
    void retryRequested();
    void signInRequested();

protected:
    void changeEvent(QEvent* event) override;

private:
    void update();
    void retranslate();
    std::weak_ptr<ShareViewModel> vm_;
    QLabel* symbol_;
    QLabel* title_;
    QLabel* note_;
    QWidget* progressRow_;
    QProgressBar* progress_;
    QLabel* progressLabel_;
    QPushButton* retry_;
    QPushButton* signIn_;
    QLabel* error_;
};

} // namespace quillfern
