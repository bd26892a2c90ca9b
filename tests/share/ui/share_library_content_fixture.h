#pragma once
// Shared pieces of the library destination tests: a connected view model against the stand-in, the
// browser's hooks recorded (error, notice, reloads), and the requests the stand-in received.
#include "share_model_fixture.h"
#include "screen_support.h"
#include "share_ui_test_support.h"

#include "quillfern/share_ui/share_library_hooks.h"

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>

#include <optional>
#include <string>
#include <vector>

namespace quillfern::test {

class ShareLibraryContentTest : public ShareModelTest {
protected:
    // The hooks a browser lends its destination views; `reload` is the destination's own load.
    ShareLibraryHooks hooks(std::function<QCoro::Task<void>()> reload)
    {
        ShareLibraryHooks h;
        h.setError = [this](const QString& text) { error = text; };
        h.setNotice = [this](const QString& text) { notice = text; };
        h.reloadDestination = [this, reload]() -> QCoro::Task<void> {
            ++reloads;
            return reload();
        };
        return h;
    }

    // How many web requests the stand-in has received so far.
    std::size_t logMark() { return standin().log().size(); }
    // "METHOD path" and the body of the web requests received after `mark`, previews left out.
    std::vector<std::string> requestsSince(std::size_t mark)
    {
        std::vector<std::string> out;
        const QJsonArray log = standin().log();
        for (qsizetype i = qsizetype(mark); i < log.size(); ++i) {
            const QJsonObject o = log[i].toObject();
            const std::string path = o.value("path").toString().toStdString();
            if (path.find("/preview") != std::string::npos)
                continue;
            std::string line = o.value("method").toString().toStdString() + " " + path;
            if (!o.value("body").toString().isEmpty())
                line.append(" ").append(o.value("body").toString().toStdString());
            out.push_back(line);
        }
        return out;
    }

    // A JPEG of a diagonal gradient between two colours, as base64 for the stand-in's previews.
    static QString gradientJpegBase64(QColor from, QColor to)
    {
        QImage image(160, 160, QImage::Format_RGB32);
        QPainter painter(&image);
        QLinearGradient gradient(0, 0, 160, 160);
        gradient.setColorAt(0, from);
        gradient.setColorAt(1, to);
        painter.fillRect(image.rect(), gradient);
        painter.end();
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG", 90);
        return QString::fromLatin1(jpeg.toBase64());
    }

    std::optional<QString> error;
    std::optional<QString> notice;
    int reloads = 0;
};

} // namespace quillfern::test
