#pragma once
// The CLIPBOARD selection through GTK. Every call is carried to the event-loop
// thread (run there directly when made on it); the text set stays available to
// other programs until another one takes the clipboard.
#include <memory>

#include "platform/clipboard.hpp"

namespace tavrine::linux_shell {

std::shared_ptr<Clipboard> make_gtk_clipboard();

}  // namespace tavrine::linux_shell
