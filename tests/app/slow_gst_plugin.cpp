// A library that takes six seconds to load. Put where GStreamer looks for plugins, it makes the
// plugin scan of a process's first media set-up as slow as on a busy machine.
#include <unistd.h>

__attribute__((constructor)) static void loadSlowly()
{
    ::sleep(6);
}
