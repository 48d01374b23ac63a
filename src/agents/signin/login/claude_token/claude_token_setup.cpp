/*
 * Runs the two directions of a Claude account's token sign-in: gaining a long-lived token from a
 * setup run, and giving it up for a browser sign-in. Terminal output goes chunk by chunk through
 * Capture, which waits for a marker sentence, then cleans the kept bytes and has find_token
 * rebuild the token from its wrapped lines. keep_new then writes it to the token store and records
 * it in the profiles registry, undoing the store when the record fails; to_browser does the
 * reverse. Both hold the profiles lock across store and registry, so the two change together. A
 * refused token is marked per account, and that mark lasts until a new sign-in clears it.
 */
#include "agents/signin/login/claude_token/claude_token_setup.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/engines/descriptors/vendor/vendor.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/runtime/state/inbox/siblings.h"
#include "agents/runtime/state/task_group.h"
#include "agents/signin/login/logins.h"
#include "agents/signin/login/login_remote/readers/readers.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/clock.h"
#include "rt/random_id.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "text/case.h"
#include "text/utf8.h"

namespace corvane::agents::claude_token {

namespace {

namespace asio = boost::asio;

constexpr std::string_view log_target = "corvane::agents::claude_token";
constexpr std::string_view prefix = engines::vendor::claude_token_prefix;
constexpr std::string_view created_marker = "Long-lived authentication token created";
constexpr std::string_view oauth_marker = "Your OAuth token";
// Counted in raw bytes, escape sequences included, so the room for a marker sentence is smaller
// than the number suggests when the terminal colours or positions its words.
constexpr std::size_t before_limit = 512;
constexpr std::size_t after_limit = 4096;
constexpr std::size_t longest_token = 512;
std::string_view claude_wire() { return engines::wire_name(engines::EngineId::claude); }

// Spelled out as ASCII ranges because std::isalnum depends on the locale and is undefined for
// negative char values, which bytes above 0x7F can be.
bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool blank(char c) { return c == ' ' || c == '\t'; }
bool line_break(char c) { return c == '\r' || c == '\n'; }

bool has_marker(std::string_view cleaned) {
    return cleaned.find(created_marker) != std::string_view::npos ||
           cleaned.find(oauth_marker) != std::string_view::npos;
}

// Decoding comes first because a chunk can end inside a multi-byte character. The intermediate
// copy is wiped since it may already hold the token; callers wipe the returned one for the same
// reason.
std::string cleaned(std::string_view raw) {
    std::string text = text::lossy_utf8(raw);
    std::string out = screen_text(text);
    wipe(text);
    return out;
}

// Takes the caller's string by reference so that a rejected candidate is wiped in place instead of
// leaving a second copy behind; an accepted one is moved out.
std::optional<Token> valid_or_none(std::string& token) {
    if (!valid_token(token)) {
        wipe(token);
        return std::nullopt;
    }
    return Token{std::move(token)};
}

// A clock set before 1970 gives 0 here; cast straight to unsigned, -1 would become a huge time and
// push the expiry computed from it out of range.
std::uint64_t now_secs(const rt::Clock& clock) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The id is an owned string because the coroutine runs in the background, after the caller's view
// may have ended.
asio::awaitable<void> refresh_refused(framework::App& app, engines::EngineId engine, std::string id) {
    static_cast<void>(co_await refresh_engines(app, gate::Pass::account(engine, std::move(id), true)));
}

}  // namespace

// ---- the setup folder, command and environment

std::expected<SetupDir, std::string> SetupDir::create(const std::filesystem::path& data_dir) {
    std::filesystem::path built;
    const auto folder = data_dir / "agents" / "token-setup" / rt::random_uuid();
    // Creates the path one component at a time, as mkdir makes no parents. EEXIST is expected for
    // the leading parts, such as "/" or a data folder already in use, and those keep the mode they
    // have.
    for (const auto& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::error_code{errno, std::generic_category()}.message());
    }
    // The mode given to mkdir is narrowed by the umask, so the last folder is set to exactly 0700
    // afterwards. The error text is taken before remove_all, which may change errno.
    if (::chmod(folder.c_str(), 0700) != 0) {
        const auto text = std::error_code{errno, std::generic_category()}.message();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return std::unexpected(text);
    }
    return SetupDir{folder};
}

SetupDir::~SetupDir() {
    // The move constructor leaves the source's path empty, so only the final owner deletes the
    // folder.
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

engines::Command setup_argv(engines::Command command) {
    command.args.emplace_back("setup-token");
    return command;
}

EnvList setup_env(const engines::EngineSpec& engine, const shellenv::ShellEnv& env, const std::filesystem::path& folder,
                  const EnvList& extra) {
    EnvList overrides;
    if (engine.config_dir_env) overrides.emplace_back(*engine.config_dir_env, engines::path_text(folder));
    overrides.emplace_back("TERM", "xterm-256color");
    overrides.insert(overrides.end(), extra.begin(), extra.end());
    auto out = env.child_env(overrides);
    // Filtering comes after the merge, so a token variable is dropped whether it came from the
    // login shell or from `extra`.
    std::erase_if(out, [](const auto& pair) { return is_token_variable(pair.first); });
    return out;
}

// ---- reading the token off the screen

std::string screen_text(std::string_view text) {
    // Programs that draw on the terminal often jump over word gaps instead of printing spaces.
    // Replacing such a jump with one space, whatever its distance, turns "Your ESC[1C OAuth" into
    // separate words that a marker can match; merely stripping it would glue them together.
    std::string spaced;
    spaced.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == '\x1b' && at + 1 < text.size() && text[at + 1] == '[') {
            // A control sequence ends at its first byte from 0x40 to 0x7E. If the text stops
            // before one, the remainder is handed on unchanged and `at` ends one past the size,
            // which also ends the loop.
            std::size_t end = at + 2;
            while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7E)) ++end;
            if (end < text.size() && (text[end] == 'C' || text[end] == 'G')) {
                spaced.push_back(' ');
            } else {
                spaced.append(text.substr(at, end < text.size() ? end + 1 - at : std::string_view::npos));
            }
            at = end + 1;
            continue;
        }
        spaced.push_back(text[at]);
        ++at;
    }
    auto out = login_remote::strip_ansi(spaced);
    wipe(spaced);
    return out;
}

// Each round adds one line's run of token characters, then decides from what follows whether the
// token goes on. For a run AAAA, CR LF, BBBB and a blank line, the first round sees one line feed
// and a next line of token characters only, the second sees two feeds and yields AAAABBBB if that
// validates. None means either no valid token or, when not `final`, that more output is needed.
std::optional<Token> find_token(std::string_view text, bool final) {
    const auto start = text.find(prefix);
    if (start == std::string_view::npos) return std::nullopt;
    std::string token;
    std::size_t at = start;
    for (;;) {
        std::size_t run = at;
        while (run < text.size() && token_char(text[run])) ++run;
        token.append(text.substr(at, run - at));
        // Bounds the joining: a long column of token-like lines is dropped once it passes 512
        // characters, rather than growing with the input.
        if (token.size() > longest_token) {
            wipe(token);
            return std::nullopt;
        }
        std::size_t next = run;
        while (next < text.size() && blank(text[next])) ++next;
        // The text stops right after the run, so the next chunk may continue it. Only a final
        // reading accepts it as complete.
        if (next == text.size()) {
            if (final) return valid_or_none(token);
            wipe(token);
            return std::nullopt;
        }
        // Anything but a line break after the run and its blanks ends the token on this line.
        if (!line_break(text[next])) return valid_or_none(token);
        std::size_t line = next;
        std::size_t feeds = 0;
        // Only line feeds are counted, so CR LF is one line end, and two of them mean a blank
        // line, which closes the token.
        while (line < text.size() && line_break(text[line])) {
            if (text[line] == '\n') ++feeds;
            ++line;
        }
        if (feeds >= 2) return valid_or_none(token);
        std::size_t line_end = line;
        while (line_end < text.size() && !line_break(text[line_end])) ++line_end;
        std::size_t first = line;
        while (first < line_end && blank(text[first])) ++first;
        std::size_t last = line_end;
        while (last > first && blank(text[last - 1])) --last;
        const auto trimmed = text.substr(first, last - first);
        // all_of is true for an empty line too, which is why emptiness is tested separately below.
        const bool only_token = std::ranges::all_of(trimmed, token_char);
        // The following line is still unfinished. "Store" looks like more token until the space of
        // "Store this" arrives, so a reading that is not final waits for the line's end.
        if (line_end == text.size()) {
            if (!final) {
                wipe(token);
                return std::nullopt;
            }
            if (only_token) token.append(trimmed);
            return valid_or_none(token);
        }
        // A complete line with a space or other foreign character is prose, so the token ended on
        // the line before it.
        if (trimmed.empty() || !only_token) return valid_or_none(token);
        // Continues past the indentation, so leading blanks never enter the token.
        at = first;
    }
}

Capture::~Capture() {
    wipe(before_);
    wipe(after_);
}

// Reached after success as well as on overflow: `done_` makes later feeds return at once, so one
// Capture yields a token at most once.
void Capture::give_up() {
    done_ = true;
    wipe(before_);
    wipe(after_);
}

// Works in two phases: until a marker shows, a sliding tail gathers in before_; from then on
// everything goes to after_ and is scanned again with each chunk. Raw bytes are kept, not cleaned
// text, because an escape sequence or character can be split between chunks.
std::optional<Token> Capture::feed(std::string_view chunk) {
    if (done_) return std::nullopt;
    if (armed_) {
        after_.append(chunk);
    } else {
        before_.append(chunk);
        auto text = cleaned(before_);
        const bool found = has_marker(text);
        wipe(text);
        if (!found) {
            // Keeps the newest 512 bytes so a marker cut by a chunk border can still complete;
            // with 600 bytes held, the first 88 go.
            if (before_.size() > before_limit) {
                const std::size_t dropped = before_.size() - before_limit;
                ::explicit_bzero(before_.data(), dropped);
                before_.erase(0, dropped);
            }
            return std::nullopt;
        }
        armed_ = true;
        // npos is the largest size value, so min picks the earlier marker and gives npos only when
        // neither is present as plain bytes.
        std::size_t from = std::min(before_.find(created_marker), before_.find(oauth_marker));
        if (from == std::string::npos) {
            // Escape sequences inside the marker: the shortest tail whose
            // screen text shows it.
            from = 0;
            for (std::size_t length = 1; length <= before_.size(); ++length) {
                auto tail = cleaned(std::string_view{before_}.substr(before_.size() - length));
                const bool shows = has_marker(tail);
                wipe(tail);
                if (shows) {
                    from = before_.size() - length;
                    break;
                }
            }
        }
        // The kept tail starts at the marker itself, not after it, because scan() looks the marker
        // up again.
        after_.assign(before_, from);
        wipe(before_);
    }
    // The marker's own chunk may already hold the whole token, so it is scanned at once. The size
    // limit is checked afterwards, so a token inside an oversized chunk is still found.
    if (auto token = scan(false)) return token;
    if (after_.size() > after_limit) give_up();
    return std::nullopt;
}

// The search starts after whichever marker ends first, so token-like text printed before the
// message is ignored. Pass `final` once the output has ended, to accept a token with nothing after
// it.
std::optional<Token> Capture::scan(bool final) {
    auto text = cleaned(after_);
    std::size_t from = std::string::npos;
    const auto created = text.find(created_marker);
    const auto oauth = text.find(oauth_marker);
    if (created != std::string::npos) {
        from = created + created_marker.size();
        if (oauth != std::string::npos && oauth + oauth_marker.size() < from) from = oauth + oauth_marker.size();
    } else if (oauth != std::string::npos) {
        from = oauth + oauth_marker.size();
    }
    std::optional<Token> token;
    if (from != std::string::npos) token = find_token(std::string_view{text}.substr(from), final);
    wipe(text);
    if (token) give_up();
    return token;
}

std::optional<std::string> terminal_refusal(engines::EngineId engine, bool terminal_mode,
                                            const profiles::Profile* account) {
    if (!engines::spec(engine).token_sign_in || !terminal_mode || !is_token_account(account)) return std::nullopt;
    return std::string{
        "This account runs on a long-lived token. Sign in from the app to switch it back to a browser sign-in, or "
        "renew its token."};
}

// ---- keeping a new token

std::expected<void, std::string> keep_new_in(Store& store, profiles::Profiles& registry,
                                             const std::filesystem::path& registry_file, std::string_view id,
                                             Token token, std::uint64_t now) {
    // Reading the old token first makes the later undo possible; if that read fails, nothing has
    // been changed yet.
    auto previous = store.get(id);
    if (!previous) {
        log::warn(log_target, "agents: claude-agent long-lived token not saved: {}", previous.error());
        return std::unexpected(std::string{not_saved});
    }
    std::optional<Token> kept = std::move(*previous);
    // An old entry that no longer validates counts as none, so a failed recording removes the new
    // token instead of putting the bad one back.
    if (kept && !valid_token(kept->view())) kept.reset();
    // The store is written before the registry, so an account is not recorded as using a token
    // that could not be stored.
    if (auto put = store.put(id, token.view()); !put) {
        log::warn(log_target, "agents: claude-agent long-lived token not saved: {}", put.error());
        return std::unexpected(std::string{not_saved});
    }
    remember(id, token);
    const profiles::SignIn record{.kind = profiles::SignInKind::token, .created = now, .expires_at = now + token_term, .witnessed_at = {}};
    auto recorded = registry.commit(registry_file, [&](profiles::Profiles& copy) {
        return copy.set_sign_in(claude_wire(), id, record);
    });
    if (recorded) {
        // Drops the mark left by the old token's refusal; otherwise a refusal of the new one would
        // go unreported in on_auth_required.
        clear_refused(id);
        return {};
    }
    // A failed commit leaves the registry as it was, so an account missing
    // from it now was removed before the record could be written.
    if (!registry.known(claude_wire(), id)) {
        // With the account gone there is nothing to restore, so the entry is removed even if an
        // older token was there.
        static_cast<void>(store.remove(id));
        forget_cached(id);
        return std::unexpected(std::string{forgotten_meanwhile});
    }
    log::warn(log_target, "agents: claude-agent long-lived token record not saved: {}", recorded.error());
    if (!kept) {
        static_cast<void>(store.remove(id));
        forget_cached(id);
    } else {
        if (auto restored = store.put(id, kept->view()); !restored)
            log::warn(log_target, "agents: claude-agent previous long-lived token not restored: {}", restored.error());
        remember(id, *kept);
    }
    return std::unexpected(std::string{not_saved});
}

std::expected<void, std::string> keep_new(framework::App& app, std::string_view id, Token token) {
    // Checked before the lock is taken and the store touched; an invalid account id gets the same
    // answer as an invalid token.
    if (!valid_token(token.view()) || !valid_account_id(id)) return std::unexpected(std::string{no_token});
    auto& logins = app.state<login::Logins>();
    const auto file = logins.data_dir() / "agents" / "profiles.json";
    auto& store = platform_store(logins.headless());
    const auto now = now_secs(logins.clock());
    return app.state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
        return keep_new_in(store, registry, file, id, std::move(token), now);
    });
}

// The order is the reverse of keep_new_in: the registry commits first, so a failed commit leaves
// the account with its token intact. Once it is recorded, a failed store removal is only logged
// and the switch still counts. False means there was no token account to switch, as on a second
// call.
std::expected<bool, std::string> to_browser_in(profiles::Profiles& registry, Store& store,
                                               const std::filesystem::path& registry_file, std::string_view id,
                                               std::uint64_t now) {
    const auto account = registry.get(claude_wire(), id);
    if (!account || !is_token_account(&*account)) return false;
    const profiles::SignIn record{.kind = profiles::SignInKind::browser, .created = {}, .expires_at = {}, .witnessed_at = now};
    auto recorded = registry.commit(registry_file, [&](profiles::Profiles& copy) {
        return copy.set_sign_in(claude_wire(), id, record);
    });
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    forget_cached(id);
    clear_refused(id);
    if (auto removed = store.remove(id); !removed)
        log::warn(log_target, "agents: claude-agent long-lived token not removed: {}", removed.error());
    return true;
}

// False covers an engine without token sign-in, an invalid id, an account not on a token and a
// failed record; only the last is logged.
bool to_browser(framework::App& app, engines::EngineId engine, std::string_view id) {
    if (!engines::spec(engine).token_sign_in || !valid_account_id(id)) return false;
    auto& logins = app.state<login::Logins>();
    const auto file = logins.data_dir() / "agents" / "profiles.json";
    auto& store = platform_store(logins.headless());
    const auto now = now_secs(logins.clock());
    auto switched = app.state<profiles::ProfilesState>().profiles.with(
        [&](profiles::Profiles& registry) { return to_browser_in(registry, store, file, id, now); });
    if (!switched) {
        log::warn(log_target, "agents: claude-agent ({}) browser sign-in not recorded: {}", id, switched.error());
        return false;
    }
    if (*switched)
        log::info(log_target, "agents: claude-agent ({}) signed in through the browser — its long-lived token was removed",
                  id);
    return *switched;
}

void on_auth_required(framework::App& app, engines::EngineId engine, std::string_view id) {
    if (!engines::spec(engine).token_sign_in) return;
    // Only the lookup runs under the profiles lock; marking, logging and the refresh follow after
    // it is released.
    const auto account = app.state<profiles::ProfilesState>().profiles.with(
        [&](const profiles::Profiles& registry) { return registry.get(claude_wire(), id); });
    if (!account || !is_token_account(&*account)) return;
    // Several requests can be refused for the same token; the first sets the mark, and the rest
    // stop here without another warning or refresh.
    if (!mark_refused(id)) return;
    log::warn(log_target, "agents: claude-agent ({}) long-lived token refused", id);
    agents::task_group(app.state<rt::Runtime>())
        .spawn("agents: refused token refresh", refresh_refused(app, engine, std::string{id}));
}

}  // namespace corvane::agents::claude_token
