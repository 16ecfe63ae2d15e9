// The HUD page: one pill that renders the dictation state carried by
// "tavrine://hud". The script only switches classes and texts (and sets a line
// too wide for the pill smaller); the wave and the fades are stylesheet
// animations. Every outside text goes in as plain text.
import { current_window, listen_event } from "./shell/window.js";

const LISTENING_WORD = "يستمع";
export const processing_words = ["يحلّل", "يترجم", "ينقّح"];
const CANCELED_TEXT = "أُلغي التسجيل — لم يُكتب شيء";
export const GENERIC_ERROR = "حدث خطأ غير متوقع — حاول مرة أخرى";

const DONE_HIDE_MS = 3000;
const CANCELED_HIDE_MS = 1200;
const ERROR_HIDE_MS = 20000;
const CYCLE_MS = 1100;
const ENGLISH_UNITS = 60;
const RAW_MESSAGE_UNITS = 70;
const FIT_GAP_PX = 2;
const MIN_FIT_PX = 8;

// First row whose pattern occurs anywhere in the message, letter case ignored.
export const error_patterns = [
  [["request timeout"], "تأخر الاتصال — حاول مرة أخرى"],
  [["empty speech", "empty result"], "لم يصلنا صوت واضح — حاول مرة أخرى"],
  [["no audio captured"], "لم نلتقط أي صوت — تأكد من اختيار الميكروفون الصحيح وحاول مرة أخرى"],
  [["not recording"], "لا يوجد تسجيل نشط — ابدأ من جديد"],
  [["allow Accessibility"], "النص منسوخ ✓ — فعّل «إمكانية الوصول» ليعمل اللصق التلقائي"],
  [["⌘V to paste"], "النص منسوخ ✓ — اضغط ⌘V للصق"],
  [["mic access needed"], "نحتاج صلاحية الميكروفون — إعدادات النظام ← الخصوصية ← الميكروفون"],
  [["stt", "rewrite", "engine", "unreachable"], "تأخرت الخدمة — حاول مرة أخرى"],
];

export function arabic_error_text(message) {
  const text = String(message).toLowerCase();
  for (const [patterns, arabic] of error_patterns) {
    if (patterns.some((p) => text.includes(p.toLowerCase()))) return arabic;
  }
  return GENERIC_ERROR;
}

// The first `units` UTF-16 code units, less a high surrogate whose partner was
// cut off: a lone half would render as a replacement box.
export function clip(text, units) {
  if (text.length <= units) return text;
  const code = text.charCodeAt(units - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? units - 1 : units);
}

// Absent or null counts as empty; anything else as its text.
function text_of(value) {
  return value === undefined || value === null ? "" : String(value);
}

const pill = document.getElementById("pill");
const close = document.getElementById("hud-x");
const stage = document.getElementById("stage");
const wave = document.getElementById("wave");
const status = document.getElementById("status");
const line = document.getElementById("line");
const arabic = document.getElementById("arabic");
const own_window = current_window();

let hide_timer = null;
let cycle_timer = null;

function cancel_hide() {
  clearTimeout(hide_timer);
  hide_timer = null;
}

function hide_later(ms, then) {
  hide_timer = setTimeout(() => {
    hide_timer = null;
    then();
  }, ms);
}

function set_clickable(flag) {
  close.classList.toggle("on", flag);
  // Not awaited; a failed switch is tried again by the next one.
  own_window.set_ignore_cursor_events(!flag).catch(() => {});
}

function dismiss_hud() {
  cancel_hide();
  pill.classList.remove("on");
  set_clickable(false);
}

function show_layout(with_stage, slow, with_line) {
  pill.classList.add("on");
  stage.classList.toggle("on", with_stage);
  wave.classList.toggle("on", with_stage);
  wave.classList.toggle("slow", slow);
  if (!with_stage) status.className = "";
  line.classList.toggle("on", with_line);
}

function set_status(word, tone) {
  status.className = `on ${tone}`;
  status.textContent = word;
}

function stop_status_cycle() {
  clearInterval(cycle_timer);
  cycle_timer = null;
}

function start_status_cycle() {
  stop_status_cycle();
  let index = 0;
  set_status(processing_words[index], "proc");
  cycle_timer = setInterval(() => {
    index = (index + 1) % processing_words.length;
    set_status(processing_words[index], "proc");
  }, CYCLE_MS);
}

function show_line(kind, sign, text) {
  line.replaceChildren();
  const mark = document.createElement("span");
  mark.className = `mark ${kind}`;
  mark.textContent = sign;
  line.append(mark, ` ${text}`);
}

// A text wider than the line (or, with the close button shown, than the room
// left clear of it about the centre) is set just small enough to fit, so that
// it reads whole on one line. Fitted again once a face it needs has loaded.
// WebKit draws text at whole pixel sizes, so the sizes tried are whole ones.
function fit_line() {
  line.style.fontSize = "";
  const box = line.getBoundingClientRect();
  let room = box.width;
  if (close.classList.contains("on")) {
    room = Math.min(room, 2 * (close.getBoundingClientRect().left - FIT_GAP_PX - (box.left + box.right) / 2));
  }
  const range = document.createRange();
  range.selectNodeContents(line);
  let size = parseFloat(getComputedStyle(line).fontSize);
  for (let width = range.getBoundingClientRect().width; width > room && size > MIN_FIT_PX; ) {
    size = Math.max(MIN_FIT_PX, Math.min(Math.ceil(size) - 1, Math.floor((size * room) / width)));
    line.style.fontSize = `${size}px`;
    width = range.getBoundingClientRect().width;
  }
}

function on_hud(payload) {
  cancel_hide();
  stop_status_cycle();
  arabic.classList.remove("on");
  arabic.textContent = "";
  set_clickable(false);

  // Anything but an object carries no state, and so hides the pill.
  const p = payload !== null && typeof payload === "object" ? payload : {};
  switch (p.state) {
    case "listening":
      show_layout(true, false, false);
      set_status(LISTENING_WORD, "listen");
      break;
    case "processing":
      show_layout(true, true, false);
      start_status_cycle();
      break;
    case "done": {
      show_layout(false, false, true);
      show_line("ok", "✓", clip(text_of(p.english), ENGLISH_UNITS));
      const source = text_of(p.arabic);
      arabic.textContent = source;
      arabic.classList.toggle("on", source !== "");
      fit_line();
      hide_later(DONE_HIDE_MS, () => pill.classList.remove("on"));
      break;
    }
    case "canceled":
      show_layout(false, false, true);
      show_line("err", "✕", CANCELED_TEXT);
      fit_line();
      hide_later(CANCELED_HIDE_MS, () => pill.classList.remove("on"));
      break;
    case "error": {
      const raw = p.message === undefined || p.message === null ? "error" : String(p.message);
      show_layout(false, false, true);
      show_line("err", "✗", arabic_error_text(raw));
      arabic.textContent = clip(raw, RAW_MESSAGE_UNITS);
      arabic.classList.add("on");
      set_clickable(true);
      fit_line();
      hide_later(ERROR_HIDE_MS, dismiss_hud);
      break;
    }
    default:
      dismiss_hud();
  }
}

close.addEventListener("click", dismiss_hud);
document.fonts?.addEventListener("loadingdone", fit_line);
listen_event("tavrine://hud", (event) => on_hud(event.payload)).catch(() => {});
