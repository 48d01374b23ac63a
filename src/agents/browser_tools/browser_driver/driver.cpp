/*
 * Builds the JavaScript that the browser tools run in a page, while the driver here refuses to run
 * any. A builder turns its arguments into JSON and hands them with a script body to framed, which
 * adds the shared page functions and wraps everything in a function called at once. Those scripts
 * answer with JSON text. The console pair stands apart: the capture script installs a recorder in
 * the page, and the read script later drains it, so capture has to run first.
 */
#include "agents/browser_tools/browser_driver/driver.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "text/overloaded.h"

namespace corvane::agents::browser_driver {

namespace {

using Json = nlohmann::ordered_json;

// The functions every page script carries: how it finds an element, names
// it and describes it. A description never holds a field's value.
constexpr std::string_view page_functions = R"js(
const REF = /^body(?: > [a-z][a-z0-9-]*(?::nth-of-type\(\d{1,4}\))?){0,60}$/;
const SECRET = /(^|\s)(current-password|new-password|one-time-code|cc-number|cc-csc|cc-exp\S*)(\s|$)/;
function fold(t, n) {
  return String(t === undefined || t === null ? "" : t).replace(/\s+/g, " ").trim().slice(0, n);
}
function attr(el, name) {
  const v = el.getAttribute(name);
  return v === null ? "" : v;
}
function find(a) {
  try {
    if (typeof a.ref === "string" && a.ref !== "") return REF.test(a.ref) ? document.querySelector(a.ref) : null;
    if (typeof a.selector === "string" && a.selector !== "" && a.selector.length <= 500)
      return document.querySelector(a.selector);
    if (typeof a.x === "number" && typeof a.y === "number") return document.elementFromPoint(a.x, a.y);
  } catch (e) {}
  return null;
}
function anchorOf(el) {
  const chain = [];
  let node = el;
  while (node && node !== document.body) {
    chain.push(node);
    node = node.parentElement;
  }
  if (!node) return null;
  chain.reverse();
  let ref = "body";
  for (let i = 0; i < chain.length && i < 60; i++) {
    const tag = chain[i].localName;
    if (!/^[a-z][a-z0-9-]*$/.test(tag)) break;
    let k = 1;
    for (let s = chain[i].previousElementSibling; s; s = s.previousElementSibling) if (s.localName === tag) k++;
    ref += " > " + tag + ":nth-of-type(" + k + ")";
  }
  return ref;
}
function roleOf(el) {
  const given = fold(el.getAttribute("role"), 32);
  if (given !== "") return given;
  const tag = el.localName;
  if (tag === "a") return el.hasAttribute("href") ? "link" : "text";
  if (tag === "button" || tag === "summary") return "button";
  if (tag === "select") return "combobox";
  if (tag === "textarea") return "textbox";
  if (tag === "input") {
    const type = (el.getAttribute("type") || "text").toLowerCase();
    if (type === "checkbox" || type === "radio") return type;
    if (type === "submit" || type === "button" || type === "reset" || type === "image") return "button";
    if (type === "password") return "password";
    return "textbox";
  }
  if (/^h[1-6]$/.test(tag)) return "heading";
  if (tag === "img") return "img";
  if (el.isContentEditable) return "textbox";
  return tag;
}
function labelOf(el) {
  const aria = attr(el, "aria-label");
  if (aria !== "") return fold(aria, 80);
  if (el.labels && el.labels.length > 0) return fold(el.labels[0].innerText || el.labels[0].textContent, 80);
  for (const name of ["placeholder", "title", "alt"]) {
    const v = attr(el, name);
    if (v !== "") return fold(v, 80);
  }
  if (el.localName !== "input") {
    const shown = fold(el.innerText || el.textContent, 80);
    if (shown !== "") return shown;
  }
  const name = attr(el, "name");
  if (name !== "") return fold(name, 80);
  const type = attr(el, "type").toLowerCase();
  if (el.localName === "input" && (type === "submit" || type === "button" || type === "reset"))
    return fold(el.value, 80);
  return "";
}
function secret(el) {
  return attr(el, "type").toLowerCase() === "password" || SECRET.test(attr(el, "autocomplete").toLowerCase());
}
function describe(el) {
  if (!el || el.nodeType !== 1) return { found: false };
  const tag = el.localName;
  const d = {
    found: true,
    ref: anchorOf(el),
    tag: tag,
    role: roleOf(el),
    label: labelOf(el),
    type: attr(el, "type").toLowerCase(),
    autocomplete: attr(el, "autocomplete").toLowerCase(),
    name: fold(el.getAttribute("name"), 80),
    id: fold(el.id, 80),
    editable: tag === "textarea" || tag === "input" || el.isContentEditable === true,
  };
  if (tag === "a" && el.hasAttribute("href")) {
    d.href = String(el.href).slice(0, 2048);
    d.target = attr(el, "target");
  }
  return d;
}
function bringIntoView(el) {
  try { el.scrollIntoView({ block: "center", inline: "nearest" }); } catch (e) {}
  try { if (typeof el.focus === "function") el.focus({ preventScroll: true }); } catch (e) {}
}
)js";

// Only looks: no scroll, focus or click. find tries the ref, then the selector, then the point,
// and gives null for a missing element, a ref of the wrong form or a selector the browser rejects;
// describe turns that null into found: false. A non-empty ref is final, so a bad one does not fall
// back to the selector.
constexpr std::string_view resolve_body = R"js(
return JSON.stringify(describe(find(arg)));
)js";

// A link meant for another window loads in this page: an agent's view never
// opens a second one.
constexpr std::string_view click_body = R"js(
const el = find(arg);
const d = describe(el);
if (!d.found) return JSON.stringify(d);
bringIntoView(el);
const target = attr(el, "target").toLowerCase();
if (el.localName === "a" && el.hasAttribute("href") && el.href && target !== "" && target !== "_self" &&
    target !== "_top" && target !== "_parent") {
  d.in_place = true;
  window.location.href = el.href;
} else {
  el.click();
}
d.clicked = true;
return JSON.stringify(d);
)js";

// `length` is that of the whole text, so the caller can see how much was cut: with max 1000 and a
// text of 2500, it gets 1000 characters, length 2500 and truncated true. Lengths count UTF-16
// units, as JavaScript strings do.
constexpr std::string_view read_text_body = R"js(
const all = document.body ? String(document.body.innerText || "") : "";
return JSON.stringify({
  text: all.slice(0, arg.max),
  length: all.length,
  truncated: all.length > arg.max,
  title: String(document.title).slice(0, 512),
  url: String(location.href).slice(0, 2048),
});
)js";

// Rows come in document order. Depth counts the steps below body: "body > main:nth-of-type(1) >
// a:nth-of-type(2)" has depth 2. Hidden inputs, elements without a layout box and those too deep
// are skipped and use up no row. A field that secret() recognises gets a row without `value`.
// `truncated` means the row limit was reached, so a page with exactly that many rows reports it
// too.
constexpr std::string_view read_tree_body = R"js(
const rows = [];
const picked = "a[href],button,input,select,textarea,summary,[role],[contenteditable=''],[contenteditable='true']," +
  "h1,h2,h3,h4,h5,h6,main,nav,header,footer,form,label,img[alt],[tabindex]";
const nodes = document.body ? document.body.querySelectorAll(picked) : [];
for (const el of nodes) {
  if (rows.length >= arg.rows) break;
  const tag = el.localName;
  if (tag === "input" && attr(el, "type").toLowerCase() === "hidden") continue;
  if (el.getClientRects().length === 0) continue;
  const ref = anchorOf(el);
  if (ref === null || ref.split(" > ").length - 1 > arg.depth) continue;
  const row = { ref: ref, role: roleOf(el), name: labelOf(el) };
  if (tag !== "input") {
    const shown = fold(el.innerText, 120);
    if (shown !== "" && shown !== row.name) row.text = shown;
  }
  if ((tag === "input" || tag === "textarea" || tag === "select") && !secret(el)) row.value = fold(el.value, 200);
  if (tag === "a" && el.hasAttribute("href")) row.href = String(el.href).slice(0, 2048);
  rows.push(row);
}
return JSON.stringify({
  rows: rows,
  truncated: rows.length >= arg.rows,
  title: String(document.title).slice(0, 512),
  url: String(location.href).slice(0, 2048),
});
)js";

// The field may have become a secret one since the tool looked at it, so
// the script checks again before it types.
constexpr std::string_view type_text_body = R"js(
const el = find(arg.target);
const d = describe(el);
if (!d.found) return JSON.stringify(d);
if (!d.editable) {
  d.typed = false;
  return JSON.stringify(d);
}
if (secret(el) && !arg.secret_ok) {
  d.typed = false;
  d.secret = true;
  return JSON.stringify(d);
}
bringIntoView(el);
const tag = el.localName;
if (tag !== "input" && tag !== "textarea") {
  if (arg.clear) el.textContent = "";
  document.execCommand("insertText", false, arg.text);
} else {
  const proto = tag === "textarea" ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  const setter = Object.getOwnPropertyDescriptor(proto, "value").set;
  setter.call(el, arg.clear ? arg.text : el.value + arg.text);
  el.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: arg.text }));
  el.dispatchEvent(new Event("change", { bubbles: true }));
}
if (arg.submit) {
  if (el.form && typeof el.form.requestSubmit === "function") {
    el.form.requestSubmit();
    d.submitted = "form";
  } else {
    for (const kind of ["keydown", "keyup"])
      el.dispatchEvent(new KeyboardEvent(kind, { key: "Enter", code: "Enter", bubbles: true }));
    d.submitted = "enter";
  }
}
d.typed = true;
return JSON.stringify(d);
)js";

// Keeps the newest 100 entries: after 103 records it holds the 4th to the 103rd, and dropped is 3.
// The check for the key makes a second run in the same page do nothing, so the console is not
// wrapped twice. The earlier console functions are still called. The error listener uses the
// capture phase because failed resource loads do not bubble; without a message they are recorded
// as "error". The property cannot be deleted or redefined, and reading it empties the store.
constexpr std::string_view capture_script = R"js((function () {
  "use strict";
  const key = Symbol.for("redezidid.console");
  if (Object.prototype.hasOwnProperty.call(window, key)) return;
  let entries = [];
  let dropped = 0;
  function asText(v) {
    if (v instanceof Error) return String(v.stack || v.message || v);
    if (typeof v === "string") return v;
    try {
      const json = JSON.stringify(v);
      if (typeof json === "string") return json;
    } catch (e) {}
    try { return String(v); } catch (e) { return ""; }
  }
  function record(level, args) {
    const text = Array.prototype.map.call(args, asText).join(" ").slice(0, 2000);
    entries.push({ level: level, text: text, at: Date.now() });
    if (entries.length > 100) {
      entries.shift();
      dropped += 1;
    }
  }
  for (const level of ["error", "warn"]) {
    const previous = console[level];
    console[level] = function () {
      record(level, arguments);
      return previous.apply(console, arguments);
    };
  }
  window.addEventListener("error", function (event) {
    let text = event.message || "error";
    if (event.filename) text += " (" + event.filename + ":" + event.lineno + ")";
    record("error", [text]);
  }, true);
  window.addEventListener("unhandledrejection", function (event) {
    record("error", ["Unhandled rejection: " + asText(event.reason)]);
  });
  Object.defineProperty(window, key, {
    enumerable: false,
    configurable: false,
    get: function () {
      const read = { entries: entries.slice(), dropped: dropped };
      entries = [];
      dropped = 0;
      return read;
    },
  });
})();)js";

// Reading the property is what clears it, so a second read gives only what came since the first.
// `missing` tells a page where the capture script has not run from one that logged nothing.
constexpr std::string_view read_console =
    R"js(JSON.stringify(window[Symbol.for("redezidid.console")] || { entries: [], dropped: 0, missing: true }))js";

// Written in ASCII so that no character of the text can end the script's
// string early in any engine.
std::string framed(std::string_view body, const Json& arg) {
    // The doubled braces are fmt's escape for single ones; the scripts are arguments, so their own
    // braces need none. The wrapping function keeps the helpers' names out of the page's global
    // scope. The replace handler puts U+FFFD in place of invalid UTF-8, where the default would
    // throw.
    return fmt::format("(function (arg) {{\n\"use strict\";\n{}{}}})({})", page_functions, body,
                       arg.dump(-1, ' ', true, Json::error_handler_t::replace));
}

// The keys are the ones find() looks for, and each alternative sets only its own. A new kind of
// target needs a lambda here, or the visit does not compile, and a matching branch in find().
Json target_json(const Target& target) {
    return std::visit(text::overloaded{
                          [](const RefTarget& ref) { return Json{{"ref", ref.ref}}; },
                          [](const SelectorTarget& selector) { return Json{{"selector", selector.selector}}; },
                          [](const PointTarget& point) { return Json{{"x", point.x}, {"y", point.y}}; },
                      },
                      target);
}

}  // namespace

// Ignores all its arguments, so the refusal is the same for any view and script.
boost::asio::awaitable<std::expected<Json, std::string>> UnsupportedDriver::eval(const browser_view::BrowserView&,
                                                                                std::string, bool) {
    co_return std::unexpected(std::string{unsupported});
}

// The refusal is the error side of the result, so it cannot be mistaken for picture bytes.
boost::asio::awaitable<std::expected<std::string, std::string>> UnsupportedDriver::snapshot(
    const browser_view::BrowserView&) {
    co_return std::unexpected(std::string{unsupported});
}

// The element is looked up when the script runs, not when it is built, so the page may have
// changed since an earlier resolve. A missing element gives found: false without `clicked`.
std::string click(const Target& target) { return framed(click_body, target_json(target)); }

// Gives the same description as click does, but without acting on the element.
std::string resolve(const Target& target) { return framed(resolve_body, target_json(target)); }

std::string read_text(std::uint64_t limit) {
    // A limit of 0 becomes 1, and one above text_limit becomes text_limit. `max` has to be a
    // value: std::clamp returns a reference, here possibly to a temporary that ends with this
    // line.
    const std::uint64_t max = std::clamp<std::uint64_t>(limit, 1, text_limit);
    return framed(read_text_body, Json{{"max", max}});
}

// anchorOf writes at most 60 steps, so a tree_depth of 60 or more would leave no element out.
std::string read_tree() { return framed(read_tree_body, Json{{"rows", tree_rows}, {"depth", tree_depth}}); }

// With `clear` off the text is appended: an input holding "ab" and the text "c" ends as "abc",
// with it on as "c". Inputs and textareas are set through the prototype's setter and then get
// input and change events, so page code that shadows `value` on the element still notices. Without
// `secret_ok` a secret field is left alone and the answer says typed: false, secret: true.
std::string type_text(const Target& target, std::string_view text, bool clear, bool submit, bool secret_ok) {
    // The member names must match what the script reads from `arg`. The text travels as JSON data,
    // so quotes and backslashes arrive in the field unchanged.
    return framed(type_text_body, Json{{"target", target_json(target)},
                                       {"text", text},
                                       {"clear", clear},
                                       {"submit", submit},
                                       {"secret_ok", secret_ok}});
}

// Has to run before the page's own scripts to catch everything they log; earlier messages are not
// recovered. It is a complete script, so it does not go through framed.
std::string_view console_capture() { return capture_script; }

// Consumes what it reads, so the caller must keep the answer if it is needed again.
std::string_view console_read() { return read_console; }

// nullopt means the picture may be used, and a size equal to the limit passes. Only the size is
// tested, not whether the bytes are a PNG.
std::optional<std::string> check_png(std::string_view png) {
    if (png.size() <= png_limit) return std::nullopt;
    // A megabyte is 1,000,000 bytes here: 12,345,678 bytes reads as 12.3 MB. Rounding to one
    // decimal can show the same figure twice for a picture just over the limit.
    return fmt::format("The screenshot is {:.1f} MB, over the {:.1f} MB limit; read the page instead.",
                       static_cast<double>(png.size()) / 1e6, static_cast<double>(png_limit) / 1e6);
}

}  // namespace corvane::agents::browser_driver
