#pragma once
// What the helper programs need that tests run in processes of their own (and kill): trust in the
// stand-in's throwaway CA, and a retry clock that does not wait.
#include "quillfern/share/request_core.h"

#include <QString>

#include <memory>

namespace quillfern::test {

// Test-only: adds the stand-in's CA to this process's default TLS configuration.
void trustStandinCertificate(const QString& caFile);

// A retry clock whose pauses end at once (a cancelled pause still throws the cancellation error).
std::shared_ptr<CorvelRetryClock> noPauseClock();

} // namespace quillfern::test
