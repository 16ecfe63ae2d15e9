// The test seam: TAVRINE_TEST_SCRIPT, a script run once in one window's page
// (TAVRINE_TEST_WINDOW, else main), its result on standard error.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/linux/window_parts.hpp"

namespace tavrine::linux_shell {

namespace {

constexpr const char* kTestScriptVariable = "TAVRINE_TEST_SCRIPT";
constexpr const char* kTestWindowVariable = "TAVRINE_TEST_WINDOW";

void on_test_script_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  std::string line;
  if (error) {
    line = std::string("error: ") + error->message;
    g_error_free(error);
  } else {
    char* json = jsc_value_to_json(value, 0);
    line = json ? json : "null";
    g_free(json);
    g_object_unref(value);
  }
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "test script: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string test_window_label() {
  const char* label = std::getenv(kTestWindowVariable);
  return label && *label ? label : "main";
}

}  // namespace

bool test_script_wanted(ShellWindow& w) {
  if (w.test_script_ran || !std::getenv(kTestScriptVariable)) return false;
  if (w.label != test_window_label()) return false;
  w.test_script_ran = true;
  return true;
}

void LinuxShell::run_test_script(ShellWindow& w) {
  const char* path = std::getenv(kTestScriptVariable);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "test script: error: cannot read %s\n", path);
    std::fflush(stderr);
    return;
  }
  // The file is the body of an async function; its awaited result is printed.
  // WebKit reports the load finished while the document may still be
  // "interactive", before its module scripts ran: the body waits for the load event.
  const std::string body =
      "if (document.readyState !== 'complete') await new Promise((resolve) => "
      "window.addEventListener('load', resolve, { once: true }));\n" +
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  webkit_web_view_call_async_javascript_function(
      w.view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr,
      "tavrine-test-script", nullptr, on_test_script_done, nullptr);
}

}  // namespace tavrine::linux_shell
