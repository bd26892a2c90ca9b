#pragma once
// The settings window's pane: clears the caches that only make the sharing section faster (the
// thumbnail cache with its generation, and the shared network cache) and nothing the user owns.
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <optional>

namespace quillfern {

class MacCacheSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit MacCacheSettingsView(QWidget* parent = nullptr);

    bool clearing() const { return clearing_; }
    const std::optional<QString>& message() const { return message_; }
    QPushButton* clearButton() const { return button_; }

    // The button's action: shows the clearing state and queues clearCaches on the event loop.
    void startClearing();
    // Advances the thumbnail cache generation, empties the thumbnail cache and the shared network
    // cache, then shows the result line. Cannot fail.
    void clearCaches();

    void retranslate();

private:
    void refresh();
    bool clearing_ = false;
    std::optional<QString> message_;
    QLabel* header_;
    QLabel* explanation_;
    QPushButton* button_;
    QLabel* messageLabel_;
};

// The settings window: the pane at a fixed width of 440, its height following the content.
class SettingsWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 440;
    explicit SettingsWindow(QWidget* parent = nullptr);
    MacCacheSettingsView* pane() const { return pane_; }
    void retranslate();

private:
    MacCacheSettingsView* pane_;
};

} // namespace quillfern
