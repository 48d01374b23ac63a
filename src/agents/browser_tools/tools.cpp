/*
 * Builds the JSON that the browser tool server sends: the catalogue of tools with their input
 * schemas, the MCP content of a reply, and the JSON-RPC lines that wrap a result or an error.
 * Small helpers assemble the schema pieces, and tools_list puts them together per tool. A reply
 * goes through Reply::to_mcp first, and that value can then be passed to rpc_result with the
 * request's id. Nothing here keeps state, and ordered_json makes the keys come out in the order
 * they are written.
 */
#include "agents/browser_tools/tools.h"

#include <utility>

#include <glib.h>

#include <nlohmann/json.hpp>

namespace corvane::agents::browser_tools {

namespace {

using Json = nlohmann::ordered_json;

// Without the replace handler, dump throws on invalid UTF-8, so one bad byte from a page would
// cost the whole answer. Line breaks inside strings come out escaped, which keeps the result on
// one line.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json typed(std::string_view type) { return Json{{"type", type}}; }

Json described(std::string_view type, std::string_view description) {
    return Json{{"type", type}, {"description", description}};
}

// Adds no "required" list; a tool that needs one sets it on the returned schema.
Json object_schema(Json properties) { return Json{{"type", "object"}, {"properties", std::move(properties)}}; }

Json descriptor(std::string_view name, std::string_view description, Json schema) {
    return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// GLib allocates the encoded text, so it is copied into a std::string and then released with
// g_free.
std::string base64(std::string_view bytes) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string text{encoded};
    g_free(encoded);
    return text;
}

}  // namespace

// The first block holds the text with the structured data as one JSON line below it, for clients
// that read text alone. The body and the image follow as blocks of their own when present, so the
// content has one to three blocks. A refusal is reported through isError inside a normal result,
// not as a JSON-RPC error.
Json Reply::to_mcp() const {
    std::string first = text;
    if (!structured.is_null()) first += "\n" + compact(structured);
    Json content = Json::array({Json{{"type", "text"}, {"text", std::move(first)}}});
    if (body) content.push_back(Json{{"type", "text"}, {"text", *body}});
    // The type is fixed, so image must hold raw PNG bytes; they are encoded here and not before.
    if (image) content.push_back(Json{{"type", "image"}, {"mimeType", "image/png"}, {"data", base64(*image)}});
    return Json{{"content", std::move(content)}, {"isError", refused}};
}

Json why_schema() { return described("string", "Why, in a few words. Shown to the person as your quote under the step."); }

// Names from extra come after the fixed ones, so type lists ref, selector, x, y, why, text, clear,
// submit. An extra name equal to a fixed one would replace that schema in place. Anything but an
// object adds nothing.
Json target_schema(const Json& extra) {
    Json properties{
        {"ref", described("string", "An element ref from read_page's tree (body > tag:nth-of-type(k) \u2026).")},
        {"selector", described("string", "A CSS selector, when there is no ref.")},
        {"x", described("number", "With y: the point in the page, when there is neither.")},
        {"y", typed("number")},
        {"why", why_schema()},
    };
    if (extra.is_object())
        for (const auto& [name, schema] : extra.items()) properties[name] = schema;
    return object_schema(std::move(properties));
}

Json tools_list() {
    Json open_schema = object_schema(Json{{"url", described("string", "An http(s) address.")}, {"why", why_schema()}});
    // Among the tools, open alone has a required list. Elsewhere the schema lets a call through
    // without its arguments, such as type without text or navigate with neither url nor to.
    open_schema["required"] = Json::array({"url"});
    return Json::array({
        descriptor("open",
                   "Open an address in your own browser beside the person's chat (not signed in as them). The first "
                   "call asks the person; a site other than this workspace's mockups asks them first.",
                   std::move(open_schema)),
        descriptor("navigate", "Go to an address, or back / forward / reload. A new site asks the person first.",
                   object_schema(Json{{"url", typed("string")},
                                      {"to", Json{{"type", "string"}, {"enum", Json::array({"back", "forward", "reload"})}}},
                                      {"why", why_schema()}})),
        descriptor("click",
                   "Click an element (a script click; a page that needs a real pointer is the person's to click).",
                   target_schema(Json::object())),
        descriptor("type",
                   "Type text into a field. Password and one-time-code fields are refused except on this computer's "
                   "own local server; text that looks like a live key or card number is always refused.",
                   target_schema(Json{{"text", typed("string")}, {"clear", typed("boolean")},
                                      {"submit", typed("boolean")}})),
        descriptor("read_page",
                   "Read the page: its text, or a tree of its controls with refs for click and type. Never a "
                   "password field's value.",
                   object_schema(Json{{"mode", Json{{"type", "string"}, {"enum", Json::array({"text", "tree"})}}},
                                      {"max_chars", typed("integer")},
                                      {"why", why_schema()}})),
        descriptor("screenshot", "A picture of the page as it is shown.", object_schema(Json{{"why", why_schema()}})),
        descriptor("console_errors", "The page's console errors and warnings since the last read.",
                   object_schema(Json{{"why", why_schema()}})),
        descriptor("status",
                   "Whether the person allowed, took over or stopped this browser, what it shows, and any open "
                   "question. wait_seconds (at most 50) waits for an answer or a hand-back first.",
                   object_schema(Json{{"wait_seconds", typed("integer")}})),
    });
}

// The id is echoed with its JSON type unchanged, so a client that sent "7" does not get 7 back.
std::string rpc_result(const Json& id, const Json& result) {
    return compact(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

std::string rpc_error(const Json& id, std::int64_t code, std::string_view message) {
    return compact(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}});
}

}  // namespace corvane::agents::browser_tools
