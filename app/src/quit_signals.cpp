#include "quillfern/app/quit_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace quillfern {

namespace {

// The pipe between the handler and the event loop; set once, before any thread starts, and never
// closed (a signal may come at any moment up to the process's end).
int noteReadEnd = -1;
int noteWriteEnd = -1;

// Runs on whichever thread the signal interrupts: only async-signal-safe calls. A full pipe (a
// flood of signals nobody has read yet) loses nothing that matters: one note is enough.
extern "C" void noteQuitSignal(int signal)
{
    const int savedErrno = errno;
    const char note = char(signal);
    [[maybe_unused]] const ssize_t written = ::write(noteWriteEnd, &note, 1);
    errno = savedErrno;
}

} // namespace

void catchQuitSignals()
{
    if (noteWriteEnd >= 0)
        return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    noteReadEnd = ends[0];
    noteWriteEnd = ends[1];
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = noteQuitSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
    }
}

void onQuitSignal(QObject* context, std::function<void()> quit)
{
    if (noteReadEnd < 0)
        return;
    auto* notifier = new QSocketNotifier(noteReadEnd, QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [quit = std::move(quit)] {
        char notes[64];
        bool caught = false;
        while (::read(noteReadEnd, notes, sizeof notes) > 0)
            caught = true;
        if (caught)
            quit();
    });
}

} // namespace quillfern
