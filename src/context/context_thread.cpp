// The application context is built once, on a thread with a large stack,
// before the shell starts.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "context/app_description.hpp"
#include "runtime/state_registry.hpp"

namespace tavrine {
namespace {

// The starting thread keeps this job on its own stack and lends it by pointer, so it must join
// before it reads `result` or returns.
struct ThreadJob {
  ContextBody body;
  AssetTable assets;
  std::optional<Result<AppContext>> result;
};

void* run_job(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), "context-build");
  try {
    // An exception leaving a thread's start function would end the process through std::terminate,
    // so failures are turned into an error result here.
    job->result.emplace(job->body(std::move(job->assets)));
  } catch (const std::bad_alloc&) {
    // Out of memory: stop now, without allocating.
    std::fputs("memory allocation failed while building the application context\n", stderr);
    std::abort();
  } catch (const std::exception& e) {
    job->result.emplace(make_error(e.what()));
  } catch (...) {
    job->result.emplace(make_error("unknown exception"));
  }
  return nullptr;
}

}  // namespace

AppContext build_context_on_thread(AssetTable assets, ContextBody body) {
  ThreadJob job{std::move(body), std::move(assets), std::nullopt};

  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, kContextThreadStackBytes) == 0 &&
              pthread_create(&thread, &attr, run_job, &job) == 0;
    // Once initialised, the attributes are destroyed whether or not the thread started.
    pthread_attr_destroy(&attr);
  }
  if (!started) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);

  // `run_job` either fills `result` or aborts, so after the join the optional holds a value.
  Result<AppContext>& result = *job.result;
  if (!result) {
    std::fprintf(stderr, "the application context failed during its creation: %s\n",
                 result.error().c_str());
    std::fflush(stderr);
    // _Exit skips exit handlers, static destructors and stdio flushing, hence the explicit flush
    // before it.
    std::_Exit(101);
  }
  return std::move(result).value();
}

}  // namespace tavrine
