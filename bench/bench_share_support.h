#pragma once
// What the sharing benchmarks share: the clock, the median of rounds, curl for the reference runs, a client signed in to
// the test stand-in, a preview image for it to serve, and this process's resident memory.
#include "quillfern/share/client.h"
#include "quillfern/share/web_cookies.h"

#include "standin.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStringList>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace quillfern::bench {

inline double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The middle value (the mean of the two middle ones for an even count); `values` is not empty.
inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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

// A photo-like preview: a gradient with some detail, about the size the service sends.
inline QByteArray previewJpeg()
{
    QImage image(320, 240, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 320, 240);
    gradient.setColorAt(0, QColor(40, 90, 160));
    gradient.setColorAt(1, QColor(230, 180, 90));
    painter.fillRect(image.rect(), gradient);
    for (int i = 0; i < 40; ++i)
        painter.fillRect((i * 37) % 300, (i * 53) % 220, 20, 20, QColor((i * 67) % 255, (i * 29) % 255, (i * 13) % 255));
    painter.end();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return jpeg;
}

// Kibibytes of "VmHWM" or "VmRSS" of this process.
inline long statusKiB(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field) + 1);
    return 0;
}

// CPU seconds (user and system, every thread) that process `pid` has used so far, from
// /proc/<pid>/stat (a resolution of one clock tick); 0 when it cannot be read.
inline double processCpuSeconds(long long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')'); // the command name may hold spaces
    if (end == std::string::npos)
        return 0;
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index)
        if (index >= 14)
            ticks += std::atof(field.c_str());
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of this process (every thread) and of its ended, waited-for children so far.
inline double ownCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
inline double childrenCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Context switches of every thread of this process so far (voluntary ones are the waits: each is a
// thread going to sleep and, later, a wake-up).
inline long long ownContextSwitches()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Makes the peak RSS start again from the current RSS.
inline void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace quillfern::bench
