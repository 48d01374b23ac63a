// One line of an agent's connection to the browser tool server, for a
// session the app runs whose person has allowed the browser; no view can be
// created, as on this platform. The oracles: an answer is one line of JSON
// with the request's id (none for a line that is not JSON), a request
// without an id gets none, and a tools/call is always answered with a result
// whose first item is text.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "agents/browser_tools/server.h"
#include "agents/browser_tools/state.h"
#include "browser_view/registry.h"
#include "durable/file_ops.h"
#include "oracle.h"
#include "rt/clock.h"

namespace {

namespace asio = boost::asio;
namespace browser = corvane::agents::browser_tools;
using Json = nlohmann::ordered_json;
using corvane::fuzz::fail;

// Knows the one session "s1", the id the entry point uses throughout; any other id has no facts.
// Journal entries are dropped, and the calls that would reach outside answer at once with fixed
// values.
class Env final : public browser::ToolsEnv {
public:
    void journal(std::string_view, Json) override {}
    std::optional<browser::SessionFacts> session(std::string_view sid) override {
        if (sid != "s1") return std::nullopt;
        return browser::SessionFacts{.agent = "Grok", .workspace = "Site", .gid = 5};
    }
    std::string origin() override { return "https://corvane.example"; }
    asio::awaitable<std::expected<std::vector<browser::MockupSite>, std::string>> mockup_sites(std::uint64_t) override {
        // An empty list is a success, so a lookup of mockup sites finds none rather than failing,
        // whereas a gate pass is refused with an error.
        co_return std::vector<browser::MockupSite>{};
    }
    asio::awaitable<std::expected<std::string, std::string>> gate_pass(std::uint64_t, std::string, std::string) override {
        co_return std::unexpected(std::string{"no pass"});
    }
};

// This platform's host: every creation refused, no view ever there.
class Views final : public browser::ViewHost {
public:
    asio::awaitable<std::expected<std::string, std::string>> agent(std::string, std::string) override {
        co_return std::unexpected(std::string{corvane::browser_view::creation_refused});
    }
    bool exists(std::string_view) override { return false; }
    void close(std::string_view) override {}
    void present(std::string_view) override {}
    void set_gate(std::optional<corvane::browser_view::Gate>) override {}
    std::expected<boost::urls::url, std::string> typed(std::string_view text) override {
        auto parsed = boost::urls::parse_uri(text);
        if (!parsed) return std::unexpected(std::string{"not an address"});
        return boost::urls::url{*parsed};
    }
    std::expected<void, std::string> navigate(std::string_view, const boost::urls::url&) override {
        return std::unexpected(std::string{"the browser was closed"});
    }
    void back(std::string_view) override {}
    void forward(std::string_view) override {}
    void reload(std::string_view) override {}
    std::optional<boost::urls::url> current_url(std::string_view) override { return std::nullopt; }
    std::optional<corvane::browser_view::Status> status(std::string_view) override { return std::nullopt; }
    asio::awaitable<std::expected<Json, std::string>> eval(std::string, std::string, bool) override {
        co_return std::unexpected(std::string{"the browser was closed"});
    }
    asio::awaitable<std::expected<std::string, std::string>> snapshot(std::string) override {
        co_return std::unexpected(std::string{"the browser was closed"});
    }
};

// Runs the task to its end, moving the manual clock past every wait (the
// status tool's included).
template <typename T>
T run(asio::io_context& io, corvane::rt::ManualClock& clock, asio::awaitable<T> task) {
    // With use_future, an exception that leaves the task is stored and thrown again by get() at
    // the end.
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    // A wait of zero seconds only asks whether the result is there. A blocking wait would never
    // return, because this same thread has to run the io context.
    while (future.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
        // poll() leaves the context stopped once it runs out of work, and a stopped context runs
        // nothing until it is restarted.
        io.restart();
        io.poll();
        // Asked again before the clock is consulted: a task that has just finished may leave no
        // wake behind, which would otherwise be reported as a hang.
        if (future.wait_for(std::chrono::seconds{0}) == std::future_status::ready) break;
        const auto wake = clock.next_wake();
        if (!wake) fail("a call waits on nothing");
        // Jumps straight to the next wake: with the clock at 10 s and a wake at 15 s it advances 5
        // s. A wake already past would give a negative step, so the step is held at zero and time
        // never runs backwards.
        clock.advance(std::max(*wake - clock.monotonic_now(), std::chrono::steady_clock::duration{0}));
    }
    return future.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvane::fuzz::text_of(data, size);
    // The clock, the io context and the views are declared outside the block below, so they
    // outlive the state, which is handed a pointer to this clock.
    corvane::rt::ManualClock clock;
    asio::io_context io;
    Views views;
    std::optional<std::string> line;
    {
        browser::BrowserToolsState state{browser::NewOptions{
            .env = std::make_shared<Env>(), .sites_path = std::nullopt, .clock = &clock}};
        static_cast<void>(state.ensure("s1"));
        // The consent must be raised first, because the next step takes the id of the front entry
        // in the list of asks. It is then answered "allow" before the fuzzed line is handled.
        static_cast<void>(state.raise_consent("s1"));
        auto ask = state.with("s1", [](browser::Driving& record) { return record.asks.front().id; });
        if (!ask || !run(io, clock, state.answer("s1", *ask, "allow"))) fail("the consent was not given");
        line = run(io, clock, browser::handle(state, views, "s1", std::string{input}));
    }
    // The state is gone by now; this runs whatever handlers are still queued while the objects
    // declared before the block are alive.
    io.restart();
    io.poll();

    // With exceptions off, text that is not JSON gives a discarded value, which is no object, so
    // has_id is false and the checks that need a request are passed over.
    const auto request = Json::parse(input, nullptr, false);
    const bool has_id = request.is_object() && request.contains("id");
    if (!line) {
        // Silence is a failure only for an id with a text method outside "notifications/":
        // {"id":1,"method":"tools/list"} must be answered, while {"id":1} may go without.
        if (has_id && request.value("method", Json()).is_string() &&
            !request.at("method").get<std::string>().starts_with("notifications/"))
            fail("a request with an id went unanswered", input);
        return 0;
    }
    if (line->find('\n') != std::string::npos) fail("an answer spans lines", input);
    const auto answer = Json::parse(*line, nullptr, false);
    if (!answer.is_object() || !answer.contains("id")) fail("an answer is not a reply", input);
    const auto error = answer.find("error");
    // -32700 is JSON-RPC's code for a parse error. Its id is null, so this case returns before the
    // ids are compared.
    if (error != answer.end() && error->is_object() && error->value("code", 0) == -32700) {
        if (!answer.at("id").is_null()) fail("a parse error carries an id", input);
        return 0;
    }
    if (request.is_object() && !has_id) fail("a request without an id was answered", input);
    // The ids are compared as JSON values, so a request with id 1 answered with id "1" fails.
    if (has_id && answer.at("id") != request.at("id")) fail("an answer carries another id", input);
    // A request that gets this far has an id. Even a tool that fails must report it inside a
    // result, where isError may be true or false but must be a boolean.
    if (request.is_object() && request.value("method", Json()) == "tools/call") {
        const auto result = answer.find("result");
        if (result == answer.end()) fail("a tool call was answered with an error", input);
        const auto& content = result->at("content");
        if (!content.is_array() || content.empty() || content[0].value("type", "") != "text" ||
            !result->at("isError").is_boolean())
            fail("a tool result without its text", input);
    }
    return 0;
}
