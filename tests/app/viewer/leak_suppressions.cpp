// Qt Multimedia's audio output tries the PulseAudio server, which test machines lack; libpulse and
// GLib keep what that failed connection allocated; GStreamer's plugin loading and the offscreen
// platform's window surfaces of the video widget keep theirs until exit. Only those system libraries
// are excused from the leak check of sanitizer builds.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions()
{
    return "leak:libpulse.so\nleak:libglib-2.0.so\nleak:libgstreamer-1.0.so\nleak:libsrt-gnutls.so\nleak:libqoffscreen.so\n";
}
