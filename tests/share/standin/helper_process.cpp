/*
 * Gives helper programs default TLS settings that accept a given CA file, and a shared clock whose
 * sleep returns without suspending, so retry loops run without delay.
 */
#include "helper_process.h"

#include <QSslCertificate>
#include <QSslConfiguration>

namespace quillfern::test {

namespace {
class NoPauses final : public CorvelRetryClock {
public:
    QCoro::Task<void> sleep(std::chrono::milliseconds, platform::CancellationToken cancel) override
    {
        if (cancel.isCancelled())
            throwCancelled();
        co_return;
    }
};
} // namespace

void trustStandinCertificate(const QString& caFile)
{
    // Starts from the current default, so the CAs already in it stay.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(caFile));
    QSslConfiguration::setDefaultConfiguration(tls);
}

std::shared_ptr<CorvelRetryClock> noPauseClock()
{
    return std::make_shared<NoPauses>();
}

} // namespace quillfern::test
