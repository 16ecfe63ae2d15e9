/*
 * Binds the names a page can call to the core functions behind them, one table row per name. A
 * handler reads its named arguments from the CallArgs and returns at the first that fails, so the
 * core function runs only with a full set. The answer is then JSON text, null or the error passed
 * on.
 */
#include "core/config.hpp"
#include "core/debug_log.hpp"
#include "core/router.hpp"
#include "core/small_commands.hpp"

namespace tavrine {

namespace {

const CommandRow kCoreCommands[] = {
    {"load_config",
     [](const CallArgs& a) -> Answer {
       // A missing or unparsable file yields the default settings here, not an error.
       return serialize_config_compact(load_config(a.app()));
     },
     {}},
    {"save_config",
     [](const CallArgs& a) -> Answer {
       // write_config replaces the whole file, so the record must also carry the settings the page
       // did not change.
       auto config = a.config("config");
       if (!config) return error_answer(config);
       auto written = write_config(a.app(), std::move(config).value());
       if (!written) return error_answer(written);
       return null_answer();
     },
     {}},
    {"log_debug",
     [](const CallArgs& a) -> Answer {
       auto msg = a.text("msg");
       if (!msg) return error_answer(msg);
       log_debug(a.app(), std::move(msg).value());
       return null_answer();
     },
     {}},
    {"open_url",
     [](const CallArgs& a) -> Answer {
       auto url = a.text("url");
       if (!url) return error_answer(url);
       open_url(a.app(), *url);
       return null_answer();
     },
     {}},
    {"set_mic_button",
     [](const CallArgs& a) -> Answer {
       auto on = a.boolean("on");
       if (!on) return error_answer(on);
       auto r = set_mic_button(a.app(), *on);
       if (!r) return error_answer(r);
       return null_answer();
     },
     {}},
    {"save_mic_pos",
     [](const CallArgs& a) -> Answer {
       // Both coordinates must convert before anything is saved; if both are bad, the answer
       // reports x.
       auto x = a.i32("x");
       if (!x) return error_answer(x);
       auto y = a.i32("y");
       if (!y) return error_answer(y);
       auto r = save_mic_pos(a.app(), *x, *y);
       if (!r) return error_answer(r);
       return null_answer();
     },
     {}},
    {"open_mic_settings",
     [](const CallArgs& a) -> Answer {
       open_mic_settings(a.app());
       return null_answer();
     },
     {}},
    // No accessibility permission exists to ask for here: fixed answers.
    {"ax_trusted", [](const CallArgs&) -> Answer { return std::string("true"); }, {}},
    {"prompt_ax_access", [](const CallArgs&) -> Answer { return std::string("true"); }, {}},
    {"open_ax_settings", [](const CallArgs&) -> Answer { return null_answer(); }, {}},
};

}  // namespace

// The span views the static table, so it stays valid after the return.
std::span<const CommandRow> core_commands() { return kCoreCommands; }

}  // namespace tavrine
