// The engines' usage reads: the Claude "/usage" session and the Codex
// app-server exchange, and the parsers of their answers.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/connection/acp/acp.h"
#include "agents/engines/claude_token/claude_token.h"
#include "agents/engines/claude_wrapper/claude_wrapper.h"
#include "agents/connection/engine_step/cache_name/cache_name.h"
#include "agents/engines/accounts.h"
#include "agents/engines/adapters/adapters.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/launch.h"
#include "agents/engines/identity/identity.h"
#include "agents/capacity/usage/usage.h"
#include "agents/capacity/usage/read.h"
#include "agents/runtime/state/task_group.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "json/reader.h"
#include "rt/clock.h"
#include "rt/timeout.h"
#include "text/case.h"
#include "text/overloaded.h"
#include "text/trim.h"

namespace corvane::agents::usage {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Serves callers that pass no clock. The static is built on first use and lives until the program
// exits, so coroutines may keep a reference to it.
rt::Clock& system_clock() {
    static rt::SystemClock clock;
    return clock;
}

// Clamps to 0..100, then keeps one decimal: 45.678 becomes 456.78, rounds to 457 and gives 45.7. A
// report of 120 gives 100.
double percent(double reported) { return std::round(std::clamp(reported, 0.0, 100.0) * 10.0) / 10.0; }

// Drops any run of the given pieces (single bytes or UTF-8 characters) from
// the start.
std::string_view drop_leading(std::string_view text, std::initializer_list<std::string_view> pieces) {
    // Repeats until a whole pass removes nothing, so pieces may come in any order: "*-# x" becomes
    // " x". Blanks stop it unless they are among the pieces. No piece may be empty, as an empty
    // one would match forever.
    for (bool moved = true; moved;) {
        moved = false;
        for (const auto piece : pieces) {
            if (!text.empty() && text.starts_with(piece)) {
                text.remove_prefix(piece.size());
                moved = true;
            }
        }
    }
    return text;
}

std::string_view drop_trailing(std::string_view text, char c) {
    while (text.ends_with(c)) text.remove_suffix(1);
    return text;
}

std::string window_of_scope(std::string_view scope) {
    scope = text::trim(scope);
    const auto lowered = text::lower(scope);
    // No scope and "all models" both mean the plain weekly window. Any other scope is appended
    // word by word: "sonnet only" gives "seven_day_sonnet_only".
    if (lowered.empty() || lowered == "all" || lowered == "all models") return "seven_day";
    std::string name = "seven_day";
    std::istringstream words{std::string{scope}};
    for (std::string word; words >> word;) name += "_" + word;
    return name;
}

// Expects a lowered label, since the comparisons are case-sensitive. None means the line does not
// describe a known window, and usage_line then drops it.
std::optional<std::string> window_name(const std::string& label) {
    if (label.starts_with("current session") || label.find("5-hour") != std::string::npos ||
        label.find("5 hour") != std::string::npos || label.find("five-hour") != std::string::npos)
        return std::string{"five_hour"};
    std::string_view view{label};
    if (label.starts_with("current week")) {
        // 12 is the length of "current week". From "current week (all models)" this leaves "(all
        // models)", then "all models", which becomes "seven_day".
        auto scope = text::trim(view.substr(12));
        scope = drop_leading(scope, {"("});
        scope = drop_trailing(scope, ')');
        return window_of_scope(scope);
    }
    if (label.starts_with("weekly")) {
        auto scope = text::trim(view.substr(6));
        scope = drop_leading(scope, {"(", "-", ":", "\u00B7"});
        scope = drop_trailing(scope, ')');
        return window_of_scope(scope);
    }
    if (label.find("7-day") != std::string::npos || label.find("7 day") != std::string::npos) {
        const auto paren = view.find('(');
        const auto dot = view.find("\u00B7");
        // npos is the largest value, so the minimum is the earlier of the two marks, or npos when
        // neither occurs. For "7-day (opus)" it is 6, and the text after it gives
        // "seven_day_opus".
        const auto at = std::min(paren, dot);
        if (at == std::string_view::npos) return window_of_scope({});
        const auto skip = at == paren ? 1 : std::string_view{"\u00B7"}.size();
        return window_of_scope(drop_trailing(text::trim(view.substr(at + skip)), ')'));
    }
    return std::nullopt;
}

// Reads the number that stands directly before the first percent sign: "12.5% used" gives 12.5.
// With a blank between, as in "12 %", there is no number and the result is none.
std::optional<double> figure_of(std::string_view value) {
    const auto sign = value.find('%');
    if (sign == std::string_view::npos) return std::nullopt;
    auto start = sign;
    // The cast matters: std::isdigit is undefined for negative values, which bytes of UTF-8
    // characters can be where char is signed.
    while (start > 0 && (std::isdigit(static_cast<unsigned char>(value[start - 1])) || value[start - 1] == '.'))
        --start;
    const auto run = value.substr(start, sign - start);
    if (run.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
    if (std::ranges::count(run, '.') > 1) return std::nullopt;
    try {
        std::size_t used = 0;
        const double number = std::stod(std::string{run}, &used);
        // A number that was read only in part is refused, not taken short.
        if (used != run.size()) return std::nullopt;
        return number;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Turns one line of the "/usage" text into a window and its entry. "**Current session**: 45% used,
// resets 3pm" becomes "five_hour" with a utilization of 45 and the reset taken from "3pm". Lines
// without a separator, a known label or a percentage give none.
std::optional<std::pair<std::string, Json>> usage_line(std::string line, std::int64_t now) {
    // The search resumes at the place of the erasure, so marks that meet there are found as well.
    for (auto at = line.find("**"); at != std::string::npos; at = line.find("**", at)) line.erase(at, 2);
    std::erase(line, '`');
    std::string_view text = text::trim(line);
    text = text::trim(drop_leading(text, {"#", "*", "-", ">"}));

    std::string_view label;
    std::string_view value;
    bool split = false;
    // Tried in this order, not by position, with the colon last: "Current session - 12% used,
    // resets 3:30pm" must split at the dash and not inside the time. The dashes need blanks around
    // them, so "5-hour" stays whole.
    for (const std::string_view separator : {" \u2014 ", " \u2013 ", " - ", ":"}) {
        if (const auto at = text.find(separator); at != std::string_view::npos) {
            label = text.substr(0, at);
            value = text.substr(at + separator.size());
            split = true;
            break;
        }
    }
    if (!split) return std::nullopt;
    const auto name = window_name(text::lower(text::trim(label)));
    if (!name) return std::nullopt;
    value = text::trim(value);
    const auto used = figure_of(value);
    if (!used) return std::nullopt;

    Json info{{"rateLimitType", *name}, {"utilization", percent(*used)}};
    // The lowered copy serves just to find the word. The reset text is cut from the original
    // value, so a label keeps its case; 6 is the length of "resets".
    if (const auto at = text::lower(value).find("resets"); at != std::string::npos) {
        auto reset = value.substr(at + 6);
        reset = text::trim(drop_leading(reset, {" ", "-", ":", "\u2013", "\u2014", "\u00B7"}));
        if (!reset.empty()) {
            // A reset that can be read becomes an instant under "resetsAt"; any other text is kept
            // as it stands under "resetsLabel". With nothing after "resets" neither is set.
            if (const auto instant = parse_reset(reset, now))
                info["resetsAt"] = *instant;
            else
                info["resetsLabel"] = std::string{reset};
        }
    }
    return std::pair{*name, Json{{"info", std::move(info)}, {"at", now}}};
}

// With assistant_marker, this decides whether a transcript may be removed: the file must contain
// this one and must not contain the other.
constexpr std::string_view usage_marker = "<command-name>/usage</command-name>";
constexpr std::string_view assistant_marker = R"("type":"assistant")";

// Accepts an id that stays one file name when put in a path: "abc" passes, while "", "..", "a/b"
// and an id with a NUL byte do not.
bool plain_component(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

// None means the file could not be opened or read. An empty file gives an empty string, which ends
// the retries in remove_probe_transcript just as a full one does.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

void remove_if_empty(const fs::path& folder) {
    std::error_code error;
    if (fs::is_directory(folder, error) && fs::is_empty(folder, error) && !error) fs::remove(folder, error);
}

std::string with_code(std::string_view what, const acp::ProtocolError& error) {
    return fmt::format("{}: {}", what, acp::describe(error));
}

// Shared by pump, which appends, and converse, which joins the chunks at the end. The mutex guards
// the vector.
struct Texts {
    std::mutex mutex;
    std::vector<std::string> chunks;
};

// Keeps the text of an agent message chunk.
void collect_text(const Json& params, Texts& texts) {
    // Existence is asked first, because at() throws when the path is missing.
    const auto* kind = params.contains("/update/sessionUpdate"_json_pointer)
                           ? &params.at("/update/sessionUpdate"_json_pointer)
                           : nullptr;
    const auto* content =
        params.contains("/update/content"_json_pointer) ? &params.at("/update/content"_json_pointer) : nullptr;
    // Comparing JSON of another type with a string is simply unequal, so the kind needs no type
    // test. The text does, since get would throw on a non-string.
    if (kind == nullptr || *kind != "agent_message_chunk" || content == nullptr || !content->is_object()) return;
    const auto type = content->find("type");
    const auto text = content->find("text");
    if (type == content->end() || *type != "text" || text == content->end() || !text->is_string()) return;
    std::lock_guard held{texts.mutex};
    texts.chunks.push_back(text->get<std::string>());
}

// Collects the agent's text until the connection's events end; the probe's
// own permission asks are refused.
asio::awaitable<void> pump(acp::EventReceiver events, std::shared_ptr<Texts> texts) {
    while (auto event = co_await events.receive()) {
        const bool more = std::visit(text::overloaded{
                                         [&](const acp::Update& update) {
                                             collect_text(*update.params, *texts);
                                             return true;
                                         },
                                         [](acp::Permission& permission) {
                                             // Answered at once, so the engine does not wait on a
                                             // question that nobody will see.
                                             permission.responder.respond(
                                                 Json{{"outcome", Json{{"outcome", "cancelled"}}}});
                                             return true;
                                         },
                                         [](const acp::ClaudeSdk&) { return true; },
                                         [](const acp::Closed&) { return false; },
                                         [](acp::Drain& drain) {
                                             // Events are handled in order, so this signal tells
                                             // the waiting side that everything received before it
                                             // has been dealt with.
                                             static_cast<void>(drain.done.send(std::monostate{}));
                                             return true;
                                         },
                                     },
                                     *event);
        if (!more) break;
    }
}

// The connection's steps after it opened; the caller closes it whatever
// they answer.
asio::awaitable<std::expected<Probed, std::string>> converse(acp::Connection& connection, fs::path cwd,
                                                             rt::Clock& clock, std::string* session_id,
                                                             std::shared_ptr<Texts> texts) {
    auto initialized = co_await connection.initialize();
    if (!initialized) co_return std::unexpected(with_code("initialize", initialized.error()));
    auto opened = co_await connection.new_session(cwd);
    if (!opened) co_return std::unexpected(with_code("session/new", opened.error()));
    const Json& answer = *opened->value;
    // The caller owns the string and needs it after this coroutine for the transcript's path. It
    // stays untouched when the answer has no string id or an earlier step failed.
    if (answer.is_object())
        if (auto id = answer.find("sessionId"); id != answer.end() && id->is_string()) *session_id = id->get<std::string>();
    Probed probed;
    if (answer.is_object())
        if (auto options = answer.find("configOptions"); options != answer.end() && options->is_array()) {
            // Engine JSON that agents/options.json and the pages keep.
            probed.session_options = SessionOptions{.receipt = opened->receipt, .config_options = *options};
            // Works on the copy just stored in the result; the connection's own answer is left as
            // it was.
            local_secrets::scrub_strings(probed.session_options->config_options);
        }

    const Json blocks = Json::array({Json{{"type", "text"}, {"text", "/usage"}}});
    auto pending = connection.prompt(*session_id, blocks);
    auto waited = co_await rt::timeout(clock, usage_prompt_limit, pending.wait());
    // The limit covers the engine's whole answer to the prompt. The connection is still open here;
    // claude_usage closes it before it looks at the error.
    if (!waited)
        co_return std::unexpected(fmt::format("{} timed out after {}s", "/usage", usage_prompt_limit.count()));
    if (!*waited) co_return std::unexpected(with_code("prompt", waited->error()));

    // The prompt's answer and the text chunks come by different ways, and pump may still have
    // chunks to collect when the wait ends. This pause gives it time before the text is joined.
    co_await clock.sleep(usage_chunk_grace);
    std::string joined;
    {
        std::lock_guard held{texts->mutex};
        // Joined before parsing, because a chunk may end in the middle of a line.
        for (const auto& chunk : texts->chunks) joined += chunk;
    }
    // Text without a recognizable window gives empty limits, which is not an error here.
    probed.limits = parse_claude_usage(joined, now_secs(clock.wall_now()));
    co_return probed;
}

// Lines of the app-server's standard output.
class LineReader {
public:
    // The descriptor's ownership passes to the stream, which closes it.
    LineReader(asio::any_io_executor executor, process::UniqueFd fd) : stream_{executor, fd.release()} {}

    // The next line without its line end; none at the end of output or on a
    // failed read.
    asio::awaitable<std::optional<std::string>> next() {
        // One read may bring in more than a line. The surplus stays in the buffer for the next
        // call, so a reader must be kept for the whole exchange.
        auto [error, length] = co_await asio::async_read_until(stream_, asio::dynamic_buffer(buffer_), '\n',
                                                               asio::as_tuple(asio::use_awaitable));
        if (error) co_return std::nullopt;
        // The length includes the newline: with "a\r\nb" buffered it is 3, the line is "a\r" and
        // then "a", and "b" remains.
        std::string line = buffer_.substr(0, length - 1);
        buffer_.erase(0, length);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
    }

private:
    asio::posix::stream_descriptor stream_;
    std::string buffer_;
};

bool write_all(int fd, std::string_view bytes) {
    // A pipe may take less than it is offered, so the rest is offered again. Interrupted and
    // would-block writes are repeated; any other error ends the attempt with false.
    while (!bytes.empty()) {
        auto written = process::write_to_pipe(fd, bytes);
        if (!written) {
            if (written.error() == EAGAIN || written.error() == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(*written);
    }
    return true;
}

// An unset field means no reply has come yet; a JSON null means that a reply came without a
// result.
struct CodexAnswers {
    std::optional<Json> limits;   // id 2
    std::optional<Json> account;  // id 3
};

asio::awaitable<void> read_answers(LineReader* reader, CodexAnswers* answers) {
    // Ends once both replies are in, whichever comes first. What has arrived is already stored in
    // the caller's struct, so a timeout that ends this loop loses none of it. Both pointers must
    // stay valid until then.
    while (!answers->limits || !answers->account) {
        auto line = co_await reader->next();
        if (!line) co_return;
        auto parsed = json::parse(*line);
        // Lines that are not JSON objects, notifications without an id and the reply to id 1 are
        // passed over.
        if (!parsed || !parsed->is_object()) continue;
        const auto id = parsed->find("id");
        if (id == parsed->end() || !id->is_number_integer()) continue;
        const auto result = parsed->find("result");
        // An error reply has no "result". Storing null marks it as answered, so the loop does not
        // wait out the limit for it.
        Json value = result == parsed->end() ? Json(nullptr) : *result;
        const auto number = id->get<std::int64_t>();
        if (number == 2) answers->limits = std::move(value);
        if (number == 3) answers->account = std::move(value);
    }
}

// Names a window by its length, so that it matches the names of the Claude windows where it can:
// 300 minutes give "five_hour", 10080 give "seven_day" and 60 give "codex_60m". A length that is
// absent, zero or not an integer keeps the window's own name, such as "primary".
std::optional<std::string> window_by_length(const Json& window, std::string_view own) {
    const auto minutes = window.find("windowDurationMins");
    if (minutes == window.end() || !minutes->is_number_integer()) return std::string{own};
    // A larger unsigned value would turn negative in the conversion below: the largest 64-bit one
    // would come out as -1 and name the window "codex_-1m".
    if (minutes->is_number_unsigned() &&
        minutes->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::string{own};
    const auto value = minutes->get<std::int64_t>();
    if (value == 0) return std::string{own};
    if (value == 300) return std::string{"five_hour"};
    if (value == 10'080) return std::string{"seven_day"};
    return fmt::format("codex_{}m", value);
}

constexpr std::string_view codex_no_limits = "Codex did not report account limits. Recheck AI Engines.";
constexpr std::string_view codex_unavailable = "Codex account status unavailable. Recheck AI Engines.";

}  // namespace

std::vector<std::pair<std::string, Json>> parse_claude_usage(std::string_view text, std::int64_t now) {
    std::vector<std::pair<std::string, Json>> windows;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // Without a newline, end is npos and substr takes the whole rest, so a last line without a
        // line end is parsed too.
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Windows keep the order of the text, and a name that occurs twice gives two entries.
        // Lines that do not parse are skipped, so unknown text yields an empty list.
        if (auto window = usage_line(std::string{line}, now)) windows.push_back(std::move(*window));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return windows;
}

std::optional<fs::path> probe_transcript_path(const fs::path& config_dir, const fs::path& cwd,
                                              std::string_view session_id) {
    // The id comes from the adapter: anything but one file name would point
    // the removal outside the account's folder.
    if (!plain_component(session_id)) return std::nullopt;
    // The folder name is derived from the working directory, so this must be the directory the
    // session was opened with.
    auto name = engine_step::claude_cache_name(cwd.string());
    if (!name) return std::nullopt;
    return config_dir / "projects" / *name / fmt::format("{}.jsonl", session_id);
}

asio::awaitable<void> remove_probe_transcript(fs::path path, rt::Clock& clock) {
    using std::chrono::milliseconds;
    std::optional<std::string> text;
    // The file may appear only after the session has closed. The pauses add up, so it is looked
    // for after 0, 300, 1000 and 2500 milliseconds, and then given up.
    for (const auto pause : {milliseconds{0}, milliseconds{300}, milliseconds{700}, milliseconds{1500}}) {
        co_await clock.sleep(pause);
        text = read_text(path);
        if (text) break;
    }
    if (!text) co_return;
    // Removed only if it records the "/usage" command and no assistant message, so a transcript
    // that holds a real conversation is kept.
    if (text->find(usage_marker) == std::string::npos || text->find(assistant_marker) != std::string::npos) co_return;
    std::error_code error;
    if (!fs::remove(path, error) || error) co_return;
    const auto folder = path.parent_path();
    // Inner folders go before the outer one, which would otherwise still hold them and not count
    // as empty. Folders with other content stay.
    remove_if_empty(folder / "memory");
    if (const auto stem = path.stem(); !stem.empty()) remove_if_empty(folder / stem);
    remove_if_empty(folder);
}

asio::awaitable<Read> claude_usage(ClaudeUsageAsk ask) {
    const auto& engine = engines::spec(ask.row.id);
    if (!ask.row.adapter.installed()) co_return std::unexpected(std::string{"adapter not installed"});
    if (!ask.row.node) co_return std::unexpected(std::string{"no node"});
    auto resolved = engines::resolve_launch(engine, ask.row.cli, ask.row.node, ask.row.adapter);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    const auto command = engines::launch_command(engine, *resolved);
    const auto adapter_dir = engines::adapter_dir_for(engines::adapters_dir(ask.data_dir), engine, ask.row.adapter);
    const profiles::Profile* account = ask.profile ? &*ask.profile : nullptr;
    std::optional<fs::path> cli;
    // An engine with a bundled Claude gets the wrapper's program, which is prepared before its
    // path goes into the environment. Other engines pass their own CLI if one was found. In both
    // cases the path may stay unset.
    if (engine.runs_bundled_claude) {
        if (adapter_dir) {
            claude_wrapper::prepare(*adapter_dir);
            cli = claude_wrapper::program(*adapter_dir);
        }
    } else if (ask.row.cli) {
        cli = ask.row.cli->path;
    }
    auto env = ask.env.child_env(engines::engine_extra_env(engine, cli, account));
    // The long-lived token reaches the adapter only through its environment.
    if (auto attached = claude_token::attach_with(env, engine, account, claude_token::platform_store()); !attached)
        co_return std::unexpected(std::move(attached.error().sentence));

    rt::Clock& clock = ask.clock != nullptr ? *ask.clock : system_clock();
    auto [sender, receiver] = acp::event_channel();
    acp::SpawnSpec spec{.program = command.program.string(), .args = command.args, .env = std::move(env),
                        .cwd = ask.data_dir};
    auto connected = co_await acp::connect(std::move(spec), std::move(sender));
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    auto& connection = *connected;
    connection.set_clock(clock);

    // The pump ends with the connection's events, once it is closed.
    auto texts = std::make_shared<Texts>();
    asio::co_spawn(co_await asio::this_coro::executor, pump(std::move(receiver), texts), asio::detached);

    std::string session_id;
    auto outcome = co_await converse(connection, ask.data_dir, clock, &session_id, texts);
    // Closed before the outcome is looked at, so a failed or timed-out conversation releases the
    // connection too, and pump comes to its end.
    co_await connection.close();
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));

    if (const auto config = engines::account_config_dir(engine, ask.env, account)) {
        if (auto transcript = probe_transcript_path(*config, ask.data_dir, session_id)) {
            // It waits on the caller's clock after the answer: the agent
            // side's stop cancels and joins it before the clock goes.
            auto removal = remove_probe_transcript(std::move(*transcript), clock);
            if (ask.runtime != nullptr)
                agents::task_group(*ask.runtime).spawn("agents: usage probe transcript removal", std::move(removal));
            else
                asio::co_spawn(co_await asio::this_coro::executor, std::move(removal), asio::detached);
        }
    }
    co_return outcome;
}

Probed parse_codex_limits(const Json& answer, std::int64_t now) {
    Probed probed;
    if (!answer.is_object()) return probed;
    // The account id can come from the limits reply alone. codex_exchange later completes these
    // facts or discards them, depending on the account reply.
    if (auto id = identity::text(answer, "accountId")) {
        engines::Account account;
        account.method = "chatgpt";
        account.account_id = std::move(*id);
        account.observed_at = now;
        probed.account = std::move(account);
    }
    const auto limits = answer.find("rateLimits");
    if (limits == answer.end() || !limits->is_object()) return probed;
    if (auto plan = limits->find("planType"); plan != limits->end() && plan->is_string())
        probed.plan = plan->get<std::string>();
    for (const std::string_view own : {"primary", "secondary"}) {
        const auto window = limits->find(own);
        if (window == limits->end() || !window->is_object()) continue;
        const auto used = window->find("usedPercent");
        // A window without a numeric "usedPercent" is left out; the other one is still read.
        if (used == window->end() || !used->is_number()) continue;
        auto name = window_by_length(*window, own);
        // For a "primary" window of 300 minutes with 12.34 percent used, this gives "five_hour"
        // and 12.3. A numeric "resetsAt" is passed on unchanged. The name is copied here and moved
        // into the list below.
        Json info{{"rateLimitType", *name}, {"utilization", percent(used->get<double>())}};
        if (auto reset = window->find("resetsAt"); reset != window->end() && reset->is_number()) info["resetsAt"] = *reset;
        probed.limits.emplace_back(std::move(*name), Json{{"info", std::move(info)}, {"at", now}});
    }
    return probed;
}

asio::awaitable<Read> codex_exchange(process::UniqueFd input, process::UniqueFd output,
                                     std::chrono::nanoseconds limit) {
    CodexAnswers answers;
    LineReader reader{co_await asio::this_coro::executor, std::move(output)};
    // The order on the wire is fixed: "initialize" and its notification come before the two
    // requests. All four are written without waiting for a reply, and the ids 3 and 2 are what
    // read_answers sorts the replies by.
    const std::array<Json, 4> messages{
        Json{{"method", "initialize"},
             {"id", 1},
             {"params", {{"clientInfo", {{"name", "my-corvane"}, {"title", "My Corvane"}, {"version", CORVANE_VERSION}}}}}},
        Json{{"method", "initialized"}, {"params", Json::object()}},
        Json{{"method", "account/read"}, {"id", 3}, {"params", {{"refreshToken", false}}}},
        Json{{"method", "account/rateLimits/read"}, {"id", 2}, {"params", Json::object()}}};
    bool written = true;
    for (const auto& message : messages) {
        if (!write_all(input.get(), message.dump() + "\n")) {
            written = false;
            break;
        }
    }
    // A timeout is no failure in itself: whatever reply came in is evaluated below. After a failed
    // write nothing is read and both answers stay unset.
    if (written) static_cast<void>(co_await rt::timeout(system_clock(), limit, read_answers(&reader, &answers)));

    const auto now = now_secs();
    Probed probed = answers.limits ? parse_codex_limits(*answers.limits, now) : Probed{};
    // Kept beside the other data, so a known account is still returned when its limits are
    // missing. Only the branch without an account turns this into an error.
    if (!answers.limits || !answers.limits->is_object()) probed.failure = std::string{codex_no_limits};
    const Json* account = nullptr;
    if (answers.account && answers.account->is_object())
        if (auto found = answers.account->find("account"); found != answers.account->end()) account = &*found;
    // The plan from the limits reply wins; the account's "planType" fills in when there is none.
    const auto plan_of = [&](const Json* object) -> std::optional<std::string> {
        if (probed.plan) return probed.plan;
        if (object != nullptr) return identity::text(*object, "planType");
        return std::nullopt;
    };
    // The empty iterator is a mere placeholder. The condition for typed tests for an object first,
    // so the placeholder is not compared or dereferenced.
    const auto type = account != nullptr && account->is_object() ? account->find("type") : Json::const_iterator{};
    const bool typed = account != nullptr && account->is_object() && type != account->end() && type->is_string();
    if (typed && *type == "chatgpt") {
        probed.sign_in = SignInFacts{.method = "chatgpt", .state = engines::SignedIn::State::yes};
        // Starts from the facts of the limits reply, so an account id found there survives while
        // e-mail and plan come in from the account reply.
        auto facts = probed.account.value_or(engines::Account{});
        facts.observed_at = now;
        facts.method = "chatgpt";
        facts.email = identity::text(*account, "email");
        facts.plan = plan_of(account);
        probed.account = std::move(facts);
    } else if (typed && *type == "apiKey") {
        probed.sign_in = SignInFacts{.method = "api_key", .state = engines::SignedIn::State::yes};
        // An API key has no such account, so facts taken from the limits reply are dropped.
        probed.account.reset();
    } else if (account != nullptr) {
        // The member is there but is null or of another type. This contradicts the account found
        // with the limits, which is dropped, and no sign-in is reported.
        probed.account.reset();
    } else {
        // True when the account question got no reply or one without a result. The account from
        // the limits reply is then the best knowledge and is kept. A reply that came but lacks
        // "account" discards it.
        const bool kept = !answers.account || answers.account->is_null();
        if (kept && probed.account) {
            probed.account->observed_at = now;
            probed.account->method = "chatgpt";
            probed.account->plan = plan_of(nullptr);
        } else {
            probed.account.reset();
        }
        // Neither an account nor limits were reported, so the whole read fails. After a failed
        // write the code ends here, since both answers are unset.
        if (probed.failure) co_return std::unexpected(std::string{codex_unavailable});
    }
    co_return probed;
}

}  // namespace corvane::agents::usage
