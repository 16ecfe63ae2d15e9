// The hosted backend that the dictionary and support cards talk to directly.

// Fixed at build time: the service whose address is the default engine_url.
export const backend_base_address = String(
  import.meta.env.VITE_TAVRINE_BACKEND || "https://engine.tavrine.app",
).replace(/\/+$/, "");

// The signed-in user's access token, or null. This build has no sign-in, so
// there is no user and no token.
export function access_token() {
  return null;
}

// Tests stand in a user by giving window.__TAVRINE_TEST_HOOKS__.access_token
// before the page's script runs; nothing else sets it.
const token_source = window.__TAVRINE_TEST_HOOKS__?.access_token ?? access_token;

function current_token() {
  let token = null;
  try {
    token = token_source();
  } catch {
    token = null;
  }
  return typeof token === "string" && token !== "" ? token : null;
}

// A backend that never answers must not keep a card busy: the request, body
// included, gives up after this long and counts as a network failure.
export const request_timeout_ms = 20000;

// POSTs body as JSON to path with the user's credential. Answers the response,
// null when there is no token; a network failure or the time-out rejects.
export function post_json(path, body) {
  const token = current_token();
  if (token === null) return Promise.resolve(null);
  const signal =
    typeof AbortSignal !== "undefined" && typeof AbortSignal.timeout === "function"
      ? AbortSignal.timeout(request_timeout_ms)
      : undefined;
  return fetch(backend_base_address + path, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify(body),
    signal,
  });
}

export function is_success(response) {
  return response.status >= 200 && response.status <= 299;
}
