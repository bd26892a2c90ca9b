#pragma once
// The signals that ask a program to end (SIGTERM from a desktop's logout or from `kill`, SIGINT from
// a terminal's Ctrl+C, SIGHUP when the terminal goes away) end Quillfern as its Quit command does, in
// order: the handler only notes the signal on a pipe, and the event loop reads the note and quits.
#include <QObject>

#include <functional>

namespace quillfern {

// Installs the handlers, once; call it first in main. A signal that the program was started with
// ignored (SIGHUP under nohup, say) stays ignored. From then on none of the three ends the process
// by itself: a signal that comes before the event loop runs waits for it, and one that comes while
// the program already ends changes nothing. Without a pipe (out of descriptors) the signals keep
// their default actions.
void catchQuitSignals();

// Calls `quit` on `context`'s thread, from its event loop, once for every burst of signals caught
// (those caught before this call included), for as long as `context` lives. Nothing happens when
// catchQuitSignals() was not called.
void onQuitSignal(QObject* context, std::function<void()> quit);

} // namespace quillfern
