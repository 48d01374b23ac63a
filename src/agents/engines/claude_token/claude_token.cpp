#include "agents/engines/claude_token/claude_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "agents/engines/accounts.h"
#include "agents/engines/descriptors/vendor/vendor.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/connection/process/process.h"
#include "durable/durable.h"
#include "flags/flags.h"
#include "json/reader.h"
#include "log/log.h"
#include "sys/keychain.h"
#include "text/case.h"
#include "text/trim.h"
#include "web/text.h"

namespace corvane::agents::claude_token {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view log_target = "corvane::agents::claude_token";
constexpr std::string_view prefix = engines::vendor::claude_token_prefix;
constexpr std::size_t shortest = 33;
constexpr std::size_t longest = 512;
constexpr std::uint64_t token_warning = 2'592'000;    // 30 days
constexpr std::uint64_t browser_warning = 432'000;   // 5 days
constexpr std::uint64_t milliseconds_from = 100'000'000'001;

bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string os_text(int error_number) { return std::error_code{error_number, std::generic_category()}.message(); }

std::string user_of(std::string_view id) { return "claude-token:" + std::string{id}; }

// The run's memory of tokens and refusals; each behind its own lock, held
// for one lookup or update and never around the store.
struct Cache {
    std::mutex mutex;
    std::map<std::string, Token, std::less<>> tokens;  // guarded by mutex
};
struct Refused {
    std::mutex mutex;
    std::set<std::string, std::less<>> ids;  // guarded by mutex
};
struct FileExpiry {
    struct Seen {
        std::uint64_t size = 0;
        std::optional<std::int64_t> modified;
        std::optional<std::uint64_t> expiry;
    };
    std::mutex mutex;
    std::map<std::filesystem::path, Seen> files;  // guarded by mutex
};

Cache& cache() {
    static Cache values;
    return values;
}
Refused& refused() {
    static Refused ids;
    return ids;
}
FileExpiry& file_expiry() {
    static FileExpiry seen;
    return seen;
}

std::optional<std::int64_t> modified_of(const struct stat& info) {
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// The whole file, or the errno of the failure.
std::expected<std::string, int> read_all(const std::filesystem::path& path) {
    process::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) return std::unexpected(errno);
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const auto got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            wipe(bytes);
            ::explicit_bzero(buffer, sizeof buffer);
            return std::unexpected(error);
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::explicit_bzero(buffer, sizeof buffer);
    return bytes;
}

Json term(std::string_view kind, std::uint64_t expires_at, bool warn) {
    return Json{{"kind", kind}, {"expires_at", expires_at}, {"estimated", false}, {"warn", warn}};
}

std::optional<std::uint64_t> browser_expiry(const std::filesystem::path& file) {
    struct stat info{};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const auto modified = modified_of(info);
    auto& seen = file_expiry();
    {
        std::lock_guard lock{seen.mutex};
        if (const auto found = seen.files.find(file);
            found != seen.files.end() && found->second.size == size && found->second.modified == modified)
            return found->second.expiry;
    }
    auto bytes = read_all(file);
    if (!bytes) return std::nullopt;
    const auto expiry = parse_refresh_expiry(*bytes);
    wipe(*bytes);
    std::lock_guard lock{seen.mutex};
    seen.files[file] = FileExpiry::Seen{.size = size, .modified = modified, .expiry = expiry};
    return expiry;
}

}  // namespace

bool valid_token(std::string_view text) {
    return text.size() >= shortest && text.size() <= longest && text.starts_with(prefix) &&
           std::ranges::all_of(text.substr(prefix.size()), token_char);
}

bool valid_account_id(std::string_view id) {
    if (id.empty() || id.size() > 64 || id.front() == '.' || id == "default") return false;
    return std::ranges::all_of(id, [](char c) { return token_char(c); });
}

bool is_token_account(const profiles::Profile* account) {
    return account != nullptr && account->sign_in && account->sign_in->kind == profiles::SignInKind::token;
}

// ---- the keychain store

std::expected<void, std::string> KeyringStore::put(std::string_view id, std::string_view token) {
    if (!valid_account_id(id)) return std::unexpected(std::string{not_an_account_id});
    const auto user = user_of(id);
    if (auto stored = sys::keychain::store({keychain_service, user}, token); !stored)
        return std::unexpected(stored.error().text);
    return {};
}

std::expected<std::optional<Token>, std::string> KeyringStore::get(std::string_view id) {
    if (!valid_account_id(id)) return std::unexpected(std::string{not_an_account_id});
    const auto user = user_of(id);
    auto loaded = sys::keychain::load({keychain_service, user});
    if (!loaded) return std::unexpected(loaded.error().text);
    if (!*loaded) return std::optional<Token>{};
    return std::optional<Token>{Token{std::move(**loaded)}};
}

std::expected<void, std::string> KeyringStore::remove(std::string_view id) {
    if (!valid_account_id(id)) return std::unexpected(std::string{not_an_account_id});
    const auto user = user_of(id);
    if (auto removed = sys::keychain::remove({keychain_service, user}); !removed)
        return std::unexpected(removed.error().text);
    return {};
}

std::expected<void, std::string> KeyringStore::usable() {
    auto probed = sys::keychain::load({keychain_service, user_of("probe")});
    if (!probed) return std::unexpected(probed.error().text);
    if (*probed) wipe(**probed);
    return {};
}

// ---- the file store

std::expected<std::filesystem::path, std::string> FileStore::path(std::string_view id) const {
    if (!valid_account_id(id)) return std::unexpected(std::string{not_an_account_id});
    return folder_ / std::string{id};
}

std::expected<void, std::string> FileStore::put(std::string_view id, std::string_view token) {
    auto file = path(id);
    if (!file) return std::unexpected(file.error());
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    if (error) return std::unexpected(error.message());
    if (::chmod(folder_.c_str(), 0700) != 0) return std::unexpected(os_text(errno));
    static_cast<void>(::unlink((folder_ / (std::string{id} + ".tmp")).c_str()));
    if (auto written = durable::write_atomic(*file, token, durable::Private::yes); !written)
        return std::unexpected(written.error().text);
    return {};
}

std::expected<std::optional<Token>, std::string> FileStore::get(std::string_view id) {
    auto file = path(id);
    if (!file) return std::unexpected(file.error());
    auto bytes = read_all(*file);
    if (!bytes) {
        if (bytes.error() == ENOENT) return std::optional<Token>{};
        return std::unexpected(os_text(bytes.error()));
    }
    Token held{std::move(*bytes)};
    if (!g_utf8_validate(held.view().data(), static_cast<gssize>(held.size()), nullptr))
        return std::unexpected(std::string{"not a token"});
    const auto text = text::trim(held.view(), text::separator_space);
    if (!valid_token(text)) return std::optional<Token>{};
    return std::optional<Token>{Token{text}};
}

std::expected<void, std::string> FileStore::remove(std::string_view id) {
    auto file = path(id);
    if (!file) return std::unexpected(file.error());
    if (::unlink(file->c_str()) != 0 && errno != ENOENT) return std::unexpected(os_text(errno));
    return {};
}

std::optional<std::filesystem::path> headless_dir(std::optional<std::string_view> config_home,
                                                  std::optional<std::string_view> home) {
    std::filesystem::path base;
    if (config_home && config_home->starts_with('/')) {
        base = std::filesystem::path{std::string{*config_home}};
    } else if (home && home->starts_with('/')) {
        base = std::filesystem::path{std::string{*home}} / ".config";
    } else {
        return std::nullopt;
    }
    return base / "my-corvane" / "claude-tokens";
}

Store& platform_store(bool headless) {
    static KeyringStore keyring;
    if (!headless) return keyring;
    static std::optional<FileStore> files = [] {
        const auto config_home = web::env_text("XDG_CONFIG_HOME");
        const auto home = web::env_text("HOME");
        auto folder = headless_dir(config_home ? std::optional<std::string_view>{*config_home} : std::nullopt,
                                   home ? std::optional<std::string_view>{*home} : std::nullopt);
        return folder ? std::optional<FileStore>{FileStore{std::move(*folder)}} : std::nullopt;
    }();
    if (files) return *files;
    return keyring;
}

Store& platform_store() { return platform_store(headless::flags().headless); }

// ---- the run's memory

void remember(std::string_view id, const Token& token) {
    // Hidden before anything else can hold it.
    local_secrets::hide(token.view());
    auto& store = cache();
    std::lock_guard lock{store.mutex};
    store.tokens.insert_or_assign(std::string{id}, token.copy());
}

void forget_cached(std::string_view id) {
    auto& store = cache();
    std::lock_guard lock{store.mutex};
    if (const auto found = store.tokens.find(id); found != store.tokens.end()) store.tokens.erase(found);
}

void clear_refused(std::string_view id) {
    auto& marks = refused();
    std::lock_guard lock{marks.mutex};
    if (const auto found = marks.ids.find(id); found != marks.ids.end()) marks.ids.erase(found);
}

bool is_refused(std::string_view id) {
    auto& marks = refused();
    std::lock_guard lock{marks.mutex};
    return marks.ids.contains(id);
}

bool mark_refused(std::string_view id) {
    auto& marks = refused();
    std::lock_guard lock{marks.mutex};
    return marks.ids.emplace(id).second;
}

std::expected<std::optional<Token>, std::string> token_of(const profiles::Profile* account, Store& store) {
    if (!is_token_account(account)) return std::optional<Token>{};
    {
        auto& held = cache();
        std::lock_guard lock{held.mutex};
        if (const auto found = held.tokens.find(account->id); found != held.tokens.end())
            return std::optional<Token>{found->second.copy()};
    }
    auto read = store.get(account->id);
    if (!read) return std::unexpected(std::string{unreadable_token});
    if (!*read) return std::optional<Token>{};
    // The keychain's text is taken as it is: a trailing line feed makes it
    // no token.
    if (!valid_token((*read)->view())) return std::optional<Token>{};
    remember(account->id, **read);
    return std::move(*read);
}

bool is_token_variable(std::string_view name) {
    return std::ranges::any_of(engines::all_specs(), [&](const engines::EngineSpec& engine) {
        return engine.token_sign_in && text::equal_ignoring_case(name, *engine.token_sign_in);
    });
}

std::expected<void, TokenError> ready(const engines::EngineSpec& engine, const profiles::Profile* account) {
    if (!engine.token_sign_in || !is_token_account(account)) return {};
    return ready(engine, account, platform_store());
}

std::expected<void, TokenError> ready(const engines::EngineSpec& engine, const profiles::Profile* account,
                                      Store& store) {
    if (!engine.token_sign_in || !is_token_account(account)) return {};
    auto token = token_of(account, store);
    if (!token) return std::unexpected(TokenError{engines::TokenProblem::unreadable, std::move(token.error())});
    if (!*token) return std::unexpected(TokenError{engines::TokenProblem::missing, std::string{missing_token}});
    return {};
}

std::expected<bool, TokenError> attach_with(EnvList& env, const engines::EngineSpec& engine,
                                            const profiles::Profile* account, Store& store) {
    std::erase_if(env, [](const auto& pair) { return is_token_variable(pair.first); });
    if (!engine.token_sign_in || !is_token_account(account)) return false;
    auto token = token_of(account, store);
    if (!token) return std::unexpected(TokenError{engines::TokenProblem::unreadable, std::move(token.error())});
    if (!*token) return std::unexpected(TokenError{engines::TokenProblem::missing, std::string{missing_token}});
    env.emplace_back(std::string{*engine.token_sign_in}, std::string{(*token)->view()});
    return true;
}

void apply(engines::ProfileReadiness& row, const engines::EngineSpec& engine, const shellenv::ShellEnv& env,
           const profiles::Profile* account, std::int64_t now) {
    row.sign_in_term.reset();
    if (!engine.token_sign_in) return;
    const auto at = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
    if (is_token_account(account)) {
        const auto& record = *account->sign_in;
        std::optional<std::uint64_t> end = record.expires_at;
        if (!end && record.created) end = *record.created + token_term;
        bool ended = false;
        if (end) {
            row.sign_in_term = term("token", *end, at + token_warning >= *end);
            ended = at >= *end;
        }
        const bool refusal = is_refused(account->id);
        if (refusal || ended) {
            row.signed_in = engines::SignedIn{.state = engines::SignedIn::State::no, .method = std::nullopt};
            row.ready = false;
            row.fix = std::string{refusal ? refused_token : ended_token};
            row.token_problem.reset();
        }
        return;
    }
    if (row.signed_in.state != engines::SignedIn::State::yes) return;
    const auto folder = engines::account_config_dir(engine, env, account);
    if (!folder) return;
    if (const auto expiry = browser_expiry(*folder / ".credentials.json"))
        row.sign_in_term = term("browser", *expiry, at + browser_warning >= *expiry);
}

void delete_token(std::string_view id) { delete_token(id, platform_store()); }

void delete_token(std::string_view id, Store& store) {
    forget_cached(id);
    clear_refused(id);
    if (!valid_account_id(id)) return;
    if (auto removed = store.remove(id); !removed)
        log::warn(log_target, "agents: claude-agent long-lived token not removed: {}", removed.error());
}

std::optional<std::uint64_t> parse_refresh_expiry(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto oauth = parsed->find("claudeAiOauth");
    if (oauth == parsed->end() || oauth->is_null()) return std::nullopt;
    if (!oauth->is_object()) return std::nullopt;
    const auto expires = oauth->find("refreshTokenExpiresAt");
    if (expires == oauth->end() || !expires->is_number()) return std::nullopt;
    std::uint64_t value = 0;
    if (expires->is_number_unsigned()) {
        value = expires->get<std::uint64_t>();
    } else if (expires->is_number_integer() && expires->get<std::int64_t>() >= 0) {
        value = static_cast<std::uint64_t>(expires->get<std::int64_t>());
    } else {
        const double number = expires->get<double>();
        if (!(number > 0)) return std::nullopt;
        constexpr double top = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
        value = number >= top ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(number);
    }
    return value >= milliseconds_from ? value / 1000 : value;
}

void sweep_setup_dirs(const std::filesystem::path& data_dir) {
    std::error_code ignored;
    std::filesystem::remove_all(data_dir / "agents" / "token-setup", ignored);
}

}  // namespace corvane::agents::claude_token
