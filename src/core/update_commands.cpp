#include "core/update_commands.hpp"

#include "base/build_settings.hpp"
#include "core/config.hpp"
#include "net/url.hpp"

namespace tavrine {

ManifestAddresses default_manifest_addresses() {
  const std::string base = std::string("https://") + build::kUpdateHost + "/downloads/";
  return {base + "latest.json", base + "beta/latest.json"};
}

rt::Task<UpdateCheck> check_for_update(ShellHandle app, ManifestAddresses addresses) {
  const Config config = load_config(app);
  const std::string& address = config.beta_updates ? addresses.beta : addresses.stable;
  auto url = parse_url(address);
  if (!url) co_return UpdateCheck(make_error("bad endpoint: " + url.error()));
  std::shared_ptr<UpdateFacility> facility = app->facilities().updater;
  if (!facility) co_return UpdateCheck(make_error("the update facility is not available"));
  auto updater = facility->new_updater(*url);
  if (!updater) co_return UpdateCheck(make_error(updater.error()));
  const Updater u = std::move(updater).value();
  // A wait on the update server (up to 30 s) holds no worker nor the blocking
  // pool: a thread of its own, ended by the runtime's stop at shutdown. The
  // job captures only pointers into this frame (g++ 12 may destroy a lambda
  // temporary inside a co_await twice).
  auto check = [p = &u](std::stop_token stop) { return p->check(std::move(stop)); };
  auto checking = app->runtime().on_own_thread(std::move(check));
  UpdateCheck outcome = co_await std::move(checking);
  co_return outcome;
}

rt::Task<Result<void>> update_download_and_install(ShellHandle app, FoundUpdate update) {
  std::shared_ptr<UpdateFacility> facility = app->facilities().updater;
  if (!facility) co_return Result<void>(make_error("the update facility is not available"));
  // Up to 30 min of download, on a thread of its own as above.
  auto install = [f = facility.get(), u = &update](std::stop_token stop) {
    return f->download_and_install(*u, std::move(stop));
  };
  auto installing = app->runtime().on_own_thread(std::move(install));
  Result<void> outcome = co_await std::move(installing);
  co_return outcome;
}

Json update_info(const FoundUpdate& update, bool beta) {
  Json info = Json::object();  // sorted keys: channel, notes, version
  info["channel"] = beta ? "beta" : "stable";
  info["notes"] = update.notes ? Json(*update.notes) : Json(nullptr);
  info["version"] = update.version;
  return info;
}

rt::Task<Answer> check_update(CallArgs args, ManifestAddresses addresses) {
  ShellHandle app = args.app();
  // The channel label is the setting at the start; the check reads it again.
  const bool beta = load_config(app).beta_updates;
  UpdateCheck outcome = co_await check_for_update(app, std::move(addresses));
  if (!outcome) co_return Answer(make_error(outcome.error()));
  if (!outcome.value()) co_return null_answer();
  Json info = update_info(*outcome.value(), beta);
  put_pending_update(app->state().get<PendingUpdate>(), std::move(*outcome.value()));
  co_return json_answer(info);
}

rt::Task<Answer> install_update(CallArgs args) {
  ShellHandle app = args.app();
  std::optional<FoundUpdate> update = take_pending_update(app->state().get<PendingUpdate>());
  if (!update) co_return Answer(make_error("no pending update — run check first"));
  Result<void> installed = co_await update_download_and_install(app, std::move(*update));
  if (!installed) co_return Answer(make_error(installed.error()));
  co_return null_answer();
}

namespace {

const CommandRow kUpdateCommands[] = {
    {"check_update", {}, [](CallArgs a) { return check_update(std::move(a)); }},
    {"install_update", {}, [](CallArgs a) { return install_update(std::move(a)); }},
};

}  // namespace

std::span<const CommandRow> update_commands() { return kUpdateCommands; }

}  // namespace tavrine
