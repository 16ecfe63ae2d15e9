/*
 * Starts desktop programs as child processes, passing arguments as a vector with no command shell
 * in between. LinuxOpener::open picks the command: the microphone-settings target becomes the
 * first sound-settings program found on PATH, and other targets go to xdg-open. Both routes end in
 * spawn_detached, so success means that the child was started, not that it managed to show the
 * target.
 */
#include "platform/linux/opener_linux.hpp"

#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/folders.hpp"
#include "platform/linux/linux_shell.hpp"

extern char** environ;

namespace tavrine::linux_shell {

namespace {

void on_child_exit(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

// The process environment without the engine variables.
std::vector<char*> user_environment() {
  // Holds pointers into environ's own strings, not copies, so the list must be used before the
  // environment changes.
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    if (!is_engine_variable(*e)) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  while (true) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    // An empty PATH entry is skipped, not taken as the current directory. With "/usr/bin:/bin" the
    // last piece has no colon and is still tried before the search gives up.
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + program;
      if (access(candidate.c_str(), X_OK) == 0) return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& argv,
                            bool new_session) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Nothing of ours (the X connection, the web processes' sockets) leaks into the child.
  posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals and the blocked mask both survive exec, so the child would otherwise inherit
  // this process's choices; the two flags below make these settings count.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> env = user_environment();
  pid_t pid = 0;
  // A bare name is looked up on PATH, one with a slash is taken as a path. The error number is the
  // return value, not errno.
  const int err = program.find('/') == std::string::npos
                      ? posix_spawnp(&pid, program.c_str(), &files, &attr, args.data(), env.data())
                      : posix_spawn(&pid, program.c_str(), &files, &attr, args.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  if (err != 0) return make_error("cannot start " + program + ": " + os_error_text(err));

  // The event loop reaps the child when it ends; nobody waits for it.
  g_child_watch_add(pid, on_child_exit, nullptr);
  return {};
}

const std::vector<std::vector<std::string>>& sound_settings_commands() {
  static const std::vector<std::vector<std::string>> commands = {
      {"gnome-control-center", "sound"},
      {"systemsettings", "kcm_pulseaudio"},
      {"pavucontrol"},
  };
  return commands;
}

Result<void> LinuxOpener::open(const std::string& target) {
  if (target == kMicrophoneSettings) {
    std::string tried;
    for (const auto& command : sound_settings_commands()) {
      if (on_path(command[0])) return spawn_detached(command[0], command, true);
      // Builds the list for the error text: "gnome-control-center, systemsettings, pavucontrol"
      // when none is found.
      tried += (tried.empty() ? "" : ", ") + command[0];
    }
    return make_error("no sound settings program found (looked for " + tried + ")");
  }
  return spawn_detached("xdg-open", {"xdg-open", target}, true);
}

}  // namespace tavrine::linux_shell
