#pragma once
// The parts of a shell window that windows.cpp puts together, each in a file
// of its own, with the reason it is there.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/linux/linux_shell.hpp"

namespace tavrine::linux_shell {

// window_shape.cpp: a transparent window is cleared before each draw and,
// without a compositor, shows only what its page painted; a click-through
// window keeps its empty input shape across a window manager's framing.
void make_see_through(GtkWidget* window);
void keep_input_shape(GtkWidget* window, ShellWindow* w);

// page_repaint.cpp: a transparent page's view gets fresh backing stores once
// its look has changed and settled.
void watch_for_repaint(GtkWidget* window, WebKitWebView* view, WebKitUserContentManager* content);

// keep_above.cpp: the HUD and the button float above every program, left to
// no window manager, and put themselves back on top when covered.
bool floats(const WindowDefinition& def);
void place_above_others(GtkWidget* window);
void keep_on_top(GtkWidget* window);

// window_drag.cpp: a floating window follows the pointer while dragged.
void follow_drags(GtkWidget* view, ShellWindow* w);

// page_unzoom.cpp: a fixed-size window's page keeps its own size at any font DPI.
void keep_unzoomed(WebKitWebView* view);

// floating_tooltip.cpp: GTK puts a tooltip next to the pointer when the
// widget is taller than an icon, which over the small button covers half of
// it; the tooltips of window's view go above the window instead, or below it
// where there is no room above.
void keep_tooltips_beside(GtkWidget* window, GtkWidget* view);

// test_script.cpp: whether the test script runs in w's page now (once).
bool test_script_wanted(ShellWindow& w);

// web_engine.cpp: the one web context and settings of every view, and the
// heap start-up leaves behind, given back once every page is in.
WebKitWebContext* new_web_context(const std::string& identifier, const AssetTable& assets);
WebKitSettings* new_web_settings(bool developer_extras);
void give_back_start_heap();

}  // namespace tavrine::linux_shell
