#pragma once
// What the sharing benchmarks share: the clock, curl for the reference runs, and a client signed in
// to the test stand-in.
#include "quillfern/share/client.h"
#include "quillfern/share/web_cookies.h"

#include "standin.h"

#include <QProcess>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace quillfern::bench {

inline double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs curl with `args`; returns its standard output.
inline QByteArray curl(const QStringList& args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start("curl", args);
    process.waitForFinished(-1);
    if (process.exitCode() != 0)
        std::fprintf(stderr, "curl exited with %d\n", process.exitCode());
    return process.readAllStandardOutput();
}

// A client of the stand-in with its state under `stateDirectory`; it restores the session whose
// cookie test::saveSessionCookie saved.
inline CorvelShareClientOptions standinClientOptions(const test::CorvelStandin& standin,
                                                     const std::filesystem::path& stateDirectory)
{
    CorvelShareClientOptions options;
    options.settings.origin = standin.webOrigin();
    options.settings.mediaOrigin = standin.mediaOrigin();
    options.stateDirectory = stateDirectory;
    options.webCookies = emptyWebCookieStore();
    return options;
}

} // namespace quillfern::bench
