#pragma once
// A web view draws through Qt Quick into a texture that its window puts together with the window's
// other widgets, on a surface of the graphics API (OpenGL under X11). Qt gives a window such a surface
// only when a widget of that kind is in it as the window is made; the first web view shown in a
// window made without one has Qt make the window anew (a new native window, which flickers, and which
// the window manager places afresh, often elsewhere).
class QWidget;

namespace quillfern {

// Gives `window` (a top-level widget that is not yet shown) the surface that web views need from the
// start, so that no web view shown in it later makes it anew.
void prepareWindowForWebViews(QWidget& window);

} // namespace quillfern
