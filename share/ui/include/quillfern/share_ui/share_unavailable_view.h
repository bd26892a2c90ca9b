#pragma once
// The sharing section's "nothing to show here" state: a large dimmed symbol, a title and an optional
// line of explanation, centred in the space it is given. The title and the explanation are text
// keys, looked up for the widget's locale (again when the locale changes).
#include <QLabel>
#include <QString>
#include <QWidget>

namespace quillfern {

class ShareUnavailableView final : public QWidget {
    Q_OBJECT

public:
    // `symbol` is a design symbol name (share_symbols.h); an empty `descriptionKey` shows no line.
    ShareUnavailableView(QString symbol, QString titleKey, QString descriptionKey = {}, QWidget* parent = nullptr);

    void setContent(QString symbol, QString titleKey, QString descriptionKey = {});
    QString symbol() const { return symbol_; }
    QString title() const { return title_->text(); }
    QString description() const { return description_->text(); }

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();

    QString symbol_;
    QString titleKey_;
    QString descriptionKey_;
    QLabel* icon_;
    QLabel* title_;
    QLabel* description_;
};

} // namespace quillfern
