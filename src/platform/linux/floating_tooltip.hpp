// A floating window's tooltip beside the window, never over it.
#pragma once

#include <gtk/gtk.h>

namespace tavrine::linux_shell {

// GTK puts a tooltip next to the pointer when the widget is taller than an
// icon, which over the small button covers half of it. The tooltips of
// window's view go above the window instead, or below it where there is no
// room above.
void keep_tooltips_beside(GtkWidget* window, GtkWidget* view);

}  // namespace tavrine::linux_shell
