// The web engine of every view: one context and one settings object, the
// variables its processes start with, and the heap start-up leaves behind.
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/linux/window_parts.hpp"

namespace tavrine::linux_shell {

namespace {

std::mutex g_engine_mutex;
std::vector<std::string> g_engine_names;  // set by set_engine_variable, not by the user

}  // namespace

void set_engine_variable(const char* name, const char* value) {
  if (std::getenv(name)) return;  // a user's own setting stands
  std::lock_guard lock(g_engine_mutex);
  setenv(name, value, 0);
  g_engine_names.emplace_back(name);
}

bool is_engine_variable(std::string_view entry) {
  std::lock_guard lock(g_engine_mutex);
  return std::any_of(g_engine_names.begin(), g_engine_names.end(), [&](const std::string& name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  });
}

WebKitWebContext* new_web_context(const std::string& identifier, const AssetTable& assets) {
  const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + identifier + "/webview";
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + identifier + "/webview";
  // WebKit's memory-pressure monitor wakes every second or so to read the
  // system's memory figures, for the life of the process (about 1 % of a core
  // on a busy machine, bench/shell_cost.sh); four small pages gain nothing
  // from the releases it asks for.
  set_engine_variable("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
  // The pages run a few lines of script per event: JavaScriptCore's
  // optimising compiler and its compiler threads buy them nothing and cost the
  // web process about 4 MB. The baseline compiler stays: with no compiler at
  // all (JavaScriptCore's interpreter-only mode) every frame of the listening
  // bars cost the web process more, about 5 % of a core (bench/shell_cost.sh).
  set_engine_variable("JSC_useDFGJIT", "0");
  set_engine_variable("JSC_useConcurrentJIT", "0");
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Four small local pages: no page cache, no prefetching.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(context, assets);
  return context;
}

WebKitSettings* new_web_settings(bool developer_extras) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, developer_extras);
  // Four small pages that stay up for the process's life: painting them on the
  // CPU costs less memory than GPU compositing (about 65 MB less in the web
  // process, measured by bench/startup.sh) and depends on no GL driver. The
  // transparent pages get fresh backing stores when they paint less (page_repaint.cpp).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (std::getenv("TAVRINE_PAGE_CONSOLE")) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
  return settings;
}

// Start-up (the context, the pages served and set up) leaves freed heap
// behind in this process: once every page is in, it goes back.
void give_back_start_heap() {
  g_idle_add(
      [](gpointer) -> gboolean {
        malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace tavrine::linux_shell
