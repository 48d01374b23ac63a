// The IPC bridge between a web view's top frame and the native side.
//
// WebKit's script messages do not say which frame sent them, and every frame
// can reach the message handler. So the framework's script, injected into the
// top frame only, holds a random per-document token in its closure and sends
// it with every call; a message without a token of the current document is
// refused. The token is written into the script before each main-frame
// navigation is allowed (the script update reaches the web process before the
// policy answer does), and the tokens of earlier documents stop counting once
// the next main-frame load starts, so an old document can never speak with
// the new page's address. A document being left may still call after that
// (pagehide handlers, answers it was waiting for): those calls are expected,
// so they are dropped without the warning a frame's message gets. The token leads the message text and is checked
// before anything is parsed (framework/message.h).

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "framework/assets.h"
#include "framework/core.h"
#include "framework/invocation.h"
#include "log/log.h"

namespace corvane::framework {

namespace {

constexpr std::string_view bridge_log = "corvane::framework";
// The same name is spelled out in the signal detail in install_bridge; change both together, or
// messages arrive at no handler.
constexpr const char* handler_name = "corvane_ipc";
constexpr std::string_view drag_region_attribute = "data-corvane-drag-region";
// Hash changes stage tokens without a new document; keep only the latest.
constexpr std::size_t max_staged = 16;
// An earlier document answers late for a moment at most; a few suffice.
constexpr std::size_t max_retired = 32;

// @TOKEN@ and @DOCUMENT@ are filled per document (no format library here:
// the script is full of braces).
constexpr std::string_view bridge_template = R"JS((function () {
  'use strict';
  if (window.top !== window || window.__CORVANE_IPC__) return;
  var token = '@TOKEN@';
  var documentId = @DOCUMENT@;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.@HANDLER@;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        post(stringify({ token: token, id: id, cmd: String(cmd), args: args === undefined ? {} : args }));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  // [document, message]: one argument, see deliver().
  function receive(packet) {
    if (!packet || packet[0] !== documentId) return;
    var message = packet[1];
    if (typeof message === 'string') message = JSON.parse(message);
    if (!message) return;
    if (typeof message.id === 'number') {
      var call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (message.ok) call.resolve(message.value); else call.reject(message.error);
      return;
    }
    var byId = listeners.get(message.event);
    if (!byId) return;
    byId.forEach(function (handler) {
      try { handler({ event: message.event, payload: message.payload }); }
      catch (error) { console.error(error); }
    });
  }

  function listen(event, handler) {
    var id = nextId++;
    return invoke('plugin:event|listen', { event: event, handler: id }).then(function () {
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return function unlisten() {
        var byId = listeners.get(event);
        if (byId) byId.delete(id);
        return invoke('plugin:event|unlisten', { event: event, eventId: id });
      };
    });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }

  // Frameless windows move from elements marked as drag regions; a double
  // click there maximises or restores, as a title bar would.
  document.addEventListener('mousedown', function (event) {
    var target = event.target;
    if (event.button !== 0 || !target || !target.hasAttribute || !target.hasAttribute('@DRAG@')) return;
    event.preventDefault();
    var command = event.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    invoke(command, {}).catch(function () {});
  }, true);

  Object.defineProperty(window, '__CORVANE_IPC_RECEIVE__', { value: receive });
  Object.defineProperty(window, '__CORVANE_IPC__', {
    value: Object.freeze({ invoke: invoke, listen: listen, emit: emit }),
    enumerable: true
  });
})();
)JS";

// Sixteen random bytes become 32 hex digits, two for each byte, so 10 is written "0a". Hex needs
// no escaping inside the script's quoted string. A failing random source throws, because a
// predictable token would let any frame speak as the page.
std::string fresh_token() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("the system random source failed");
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that contains the placeholder
    // cannot loop for ever.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Fills a fresh copy of the template. The document number goes in bare, without quotes, since
// receive() compares it strictly with the number in each packet.
std::string bridge_script(const DocumentToken& token) {
    std::string script{bridge_template};
    replace_all(script, "@TOKEN@", token.token);
    replace_all(script, "@DOCUMENT@", std::to_string(token.document));
    replace_all(script, "@HANDLER@", handler_name);
    replace_all(script, "@DRAG@", drag_region_attribute);
    return script;
}

void add_script(WebKitUserContentManager* content, const std::string& source) {
    // Injection into the top frame only is what keeps the token from sub-frames. Starting at
    // document start lets the bridge capture postMessage and JSON.stringify before the page's own
    // scripts can replace them.
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

// Local pages share one fixed origin made from the scheme constants, without a port; only remote
// addresses are parsed.
web::Origin page_origin(PageKind kind, std::string_view url) {
    if (kind == PageKind::local) return web::Origin::tuple(std::string{asset_scheme}, std::string{asset_host}, {});
    return web::origin_of(url);
}

// Works out kind and origin once per address and reuses them until the address changes, so a burst
// of calls from one page parses nothing again. The returned reference points into `impl` and is
// overwritten by the next call that sees another address.
const Window::Impl::CallerPage& caller_page(Window::Impl& impl) {
    const char* uri = webkit_web_view_get_uri(impl.view.get());
    const std::string_view url = uri != nullptr ? uri : "";
    if (!impl.caller_page || impl.caller_page->url != url) {
        const PageKind kind = is_asset_url(url) ? PageKind::local : PageKind::remote;
        impl.caller_page =
            Window::Impl::CallerPage{.url = std::string{url}, .kind = kind, .origin = page_origin(kind, url)};
    }
    return *impl.caller_page;
}

// Answers at once, for calls refused before an Invocation and its Reply exist. It must run on the
// GUI thread and keep the same message shape as Reply::send, because receive() reads both.
void answer_now(Window::Impl& impl, std::uint64_t document, std::uint64_t call, bool ok,
                nlohmann::ordered_json value) {
    nlohmann::ordered_json message;
    message["id"] = call;
    message["ok"] = ok;
    message[ok ? "value" : "error"] = std::move(value);
    deliver(impl, document, message);
}

// The framework's own commands; answers whether `command` was one of them.
bool handle_framework_command(Window::Impl& impl, Invocation& call, std::uint64_t document) {
    const std::string& command = call.command;
    if (command == "plugin:window|start_dragging") {
        impl.self->begin_move_drag();
        call.reply.resolve(nullptr);
        return true;
    }
    if (command == "plugin:window|internal_toggle_maximize") {
        if (impl.self->is_maximized()) {
            impl.self->unmaximize();
        } else {
            impl.self->maximize();
        }
        call.reply.resolve(nullptr);
        return true;
    }
    if (command == "plugin:app|version") {
        call.reply.resolve(impl.core->config.version);
        return true;
    }
    if (command == "plugin:event|listen" || command == "plugin:event|unlisten") {
        const auto& args = call.arguments;
        const bool listen = command == "plugin:event|listen";
        // The two commands name the listener id differently, just as listen() and unlisten() in
        // the script send it.
        const char* id_key = listen ? "handler" : "eventId";
        auto event = args.find("event");
        auto id = args.find(id_key);
        // Arguments that are not an object find neither key and are refused here too. The id must
        // be a non-negative integer: -1 or 1.5 is rejected.
        if (event == args.end() || !event->is_string() || event->get_ref<const std::string&>().empty() ||
            id == args.end() || !id->is_number_unsigned()) {
            call.reply.reject(fmt::format("invalid args for command {}: expected `event` and `{}`", command, id_key));
            return true;
        }
        const auto& name = event->get_ref<const std::string&>();
        const auto listener = id->get<std::uint64_t>();
        if (listen) {
            // Each listener remembers its document, which is how deliver_event knows where to
            // send. Listening again with the same id overwrites the entry instead of adding a
            // second one.
            impl.listeners[name][listener] = document;
        } else if (auto found = impl.listeners.find(name); found != impl.listeners.end()) {
            found->second.erase(listener);
            // An event nobody listens to any more leaves the map, so deliver_event returns early
            // for it. Unlistening something unknown changes nothing and still resolves.
            if (found->second.empty()) impl.listeners.erase(found);
        }
        call.reply.resolve(nullptr);
        return true;
    }
    if (command == "plugin:event|emit") {
        auto event = call.arguments.find("event");
        if (event == call.arguments.end() || !event->is_string() || event->get_ref<const std::string&>().empty()) {
            call.reply.reject(fmt::format("invalid args for command {}: expected `event`", command));
            return true;
        }
        // A missing payload is sent as null. The copy uses parentheses because braces around a
        // single JSON value can build a one-element array. The event goes to all windows, the
        // sender's included, and since this is the GUI thread it is handed over before the call
        // resolves.
        auto payload = call.arguments.find("payload");
        impl.core->app->emit(event->get<std::string>(),
                             payload == call.arguments.end() ? nlohmann::ordered_json{} : nlohmann::ordered_json(*payload));
        call.reply.resolve(nullptr);
        return true;
    }
    return false;
}

// Decides only how a refused message is logged; a retired token never makes a message count.
bool is_retired(const Window::Impl& impl, std::string_view token) {
    return !token.empty() && std::find(impl.retired.begin(), impl.retired.end(), token) != impl.retired.end();
}

// Takes one message through its stages: token and format, then the access list, then the
// framework's own commands, then the application's handler. A message stopped at any stage goes no
// further, and once its call id is known the page gets an answer.
void on_message(Window::Impl& impl, std::string_view text) {
    nlohmann::ordered_json arguments;
    auto read = read_message(text, impl.valid, arguments);
    if (!read) {
        const MessageRefusal& refusal = read.error();
        switch (refusal.fault) {
        // There is nothing to answer here: without a current token the sender is unknown, and a
        // reply would go to a document that did not ask.
        case MessageFault::no_token:
            if (is_retired(impl, refusal.token)) {
                log::debug(bridge_log, "ipc: dropped a message of an earlier document in {}", impl.label);
            } else {
                log::warn(bridge_log, "ipc: refused a message without the current document token in {}", impl.label);
            }
            return;
        // Without an id no promise in the page can be settled, so the log line is all that
        // remains.
        case MessageFault::no_call_id:
            log::warn(bridge_log, "ipc: a message without a call id in {} was dropped", impl.label);
            return;
        // The document and call id are known for this fault and for malformed text, so both leave
        // the switch and reject the call with the reader's answer.
        case MessageFault::too_large:
            log::warn(bridge_log, "ipc: refused a message of {} bytes in {}", text.size(), impl.label);
            break;
        case MessageFault::malformed: break;
        }
        answer_now(impl, refusal.document, refusal.call, false, refusal.answer);
        return;
    }
    const std::uint64_t document = read->document;
    const std::uint64_t call_id = read->call;
    const std::string& command = read->command;

    // The caller is this web view as the framework knows it: its label and
    // its own current address, never fields of the message.
    const Window::Impl::CallerPage& page = caller_page(impl);
    const Caller caller{.window = impl.label, .webview = impl.label, .kind = page.kind, .url = page.url};
    // Comes before the framework's own commands, so they need a grant as well: a page without one
    // for "plugin:event|listen" cannot listen to events.
    if (!impl.core->config.access.allows(command, caller)) {
        answer_now(impl, document, call_id, false, not_allowed_message(command));
        return;
    }

    // The reply carries the label, document and call id instead of pointers to the window, so a
    // handler may move it away and answer later from another thread, even after the window has
    // closed.
    Invocation call{
        .command = command,
        .arguments = std::move(arguments),
        .window_label = impl.label,
        .webview_label = impl.label,
        .page_kind = page.kind,
        .origin = page.origin,
        .reply = Reply{impl.core->app->core(), impl.label, document, call_id, command},
    };
    if (handle_framework_command(impl, call, document)) return;
    const Handled handled = impl.core->command_handler ? impl.core->command_handler(call) : Handled::no;
    // Does nothing if the handler already answered or moved the reply away. A handler that claims
    // the command but drops the reply is covered by the Reply destructor.
    if (handled == Handled::no) call.reply.reject(not_found_message(command));
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto& impl = *static_cast<Window::Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The bridge script posts JSON text only, so any other value did not come through it and is
    // refused without being converted.
    if (!jsc_value_is_string(value)) {
        log::warn(bridge_log, "ipc: refused a message without the current document token in {}", impl.label);
        return;
    }
    // As bytes with their length: a NUL inside must reach the reader, not end the text.
    const std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes{jsc_value_to_string_as_bytes(value), &g_bytes_unref};
    gsize size = 0;
    // GLib may return null data for empty bytes; that becomes an empty view, so on_message never
    // builds one from a null pointer.
    const auto* text = bytes != nullptr ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
    on_message(impl, text != nullptr ? std::string_view{text, size} : std::string_view{});
}

}  // namespace

// The signal handler gets `impl` as a bare pointer, so `impl` must not move or be freed while the
// content manager can still emit. Staging at the end puts a token into the script before the first
// page loads.
void install_bridge(Window::Impl& impl) {
    webkit_user_content_manager_register_script_message_handler(impl.content.get(), handler_name);
    g_signal_connect(impl.content.get(), "script-message-received::corvane_ipc", G_CALLBACK(on_script_message), &impl);
    stage_document(impl);
}

void stage_document(Window::Impl& impl) {
    // Document numbers only count up, so an answer meant for an earlier document can never match a
    // later one in the same window.
    impl.staged.push_back(DocumentToken{.token = fresh_token(), .document = impl.next_document++});
    while (impl.staged.size() > max_staged) impl.staged.pop_front();
    WebKitUserContentManager* content = impl.content.get();
    // Old scripts must go first. The bridge does nothing when one is already installed, so a
    // leftover script would run first and keep the page on its outdated token.
    webkit_user_content_manager_remove_all_scripts(content);
    add_script(content, bridge_script(impl.staged.back()));
    // Added after the bridge, so the initialization script can already use window.__CORVANE_IPC__.
    if (!impl.initialization_script.empty()) add_script(content, impl.initialization_script);
}

// Makes the staged tokens count. With document 4 valid and 5 and 6 staged, a new document leaves 5
// and 6 valid and retires the token of 4; otherwise 4, 5 and 6 are all valid, because the page
// that holds 4 is still there.
void promote_staged(Window::Impl& impl, bool new_document) {
    if (new_document) {
        for (auto& token : impl.valid) impl.retired.push_back(std::move(token.token));
        while (impl.retired.size() > max_retired) impl.retired.pop_front();
        impl.valid.clear();
        // The handlers lived in the page that is going away; keeping their entries would only
        // address documents that are no longer valid.
        impl.listeners.clear();
    }
    // All staged tokens are promoted, not just the newest, since an earlier one may be in the
    // script that the page received.
    for (auto& token : impl.staged) impl.valid.push_back(std::move(token));
    impl.staged.clear();
}

bool is_valid_document(const Window::Impl& impl, std::uint64_t document) {
    return std::any_of(impl.valid.begin(), impl.valid.end(),
                       [&](const DocumentToken& token) { return token.document == document; });
}

// Silently drops messages for a closed window or a document that is no longer valid, which is
// normal for late answers. The script runs asynchronously and the page may change before it does,
// so the document number travels along and receive() checks it again.
void deliver(Window::Impl& impl, std::uint64_t document, const nlohmann::ordered_json& message) {
    if (impl.destroyed || !is_valid_document(impl, document)) return;
    const std::string script = answer_script(document, message);
    webkit_web_view_evaluate_javascript(impl.view.get(), script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void deliver_event(Window::Impl& impl, std::string_view event, const nlohmann::ordered_json& payload) {
    auto found = impl.listeners.find(event);
    if (found == impl.listeners.end()) return;
    // Sends once per document, not once per listener, because receive() calls every handler of the
    // event itself. Listeners 7 and 9 in document 3 and listener 12 in document 4 make two
    // deliveries; a third would run the handlers of document 3 twice.
    std::vector<std::uint64_t> documents;
    for (const auto& [listener, document] : found->second)
        if (std::find(documents.begin(), documents.end(), document) == documents.end()) documents.push_back(document);
    nlohmann::ordered_json message;
    message["event"] = event;
    message["payload"] = payload;
    for (auto document : documents) deliver(impl, document, message);
}

}  // namespace corvane::framework
