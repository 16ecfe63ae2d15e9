#pragma once
// Runs a bound cpp-httplib server's accept loop on its own thread.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace tavrine::peers {

// Starts the loop and returns once it runs (true) or has ended without running
// (false, the thread joined). A stop that comes before the loop runs is lost
// and the thread would wait in accept() for ever, so the wait is for the event,
// however long a busy machine takes to schedule the thread.
inline bool listen_in_thread(httplib::Server& server, std::thread& thread) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread = std::thread([&server, ended] {
    server.listen_after_bind();
    *ended = true;
  });
  while (!server.is_running() && !*ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (server.is_running()) return true;
  thread.join();
  return false;
}

}  // namespace tavrine::peers
