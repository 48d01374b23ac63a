/*
 * Tests a typed API key against the provider and, if a model answers, makes an account whose
 * private settings file carries that key. The command checks the request and the room in the
 * registry first, then sends the test, so nothing is created for a key that fails. The account and
 * its file are then made in one registry commit on the blocking pool, with the folder removed
 * again if a step fails. Last, an engine refresh supplies the row for the reply. Failures come
 * back as sentences meant for a person.
 */
#include "agents/accounts/provider_setup/provider_setup.h"

#include <fcntl.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "agents/engines/readiness.h"
#include "agents/engines/gate/gate.h"
#include "agents/runtime/readiness/refresh.h"
#include <boost/asio/awaitable.hpp>
#include "agents/accounts/profiles/state.h"
#include "agents/accounts/profiles/support.h"
#include "framework/app.h"
#include "json/reader.h"
#include "net/http_client.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "text/trim.h"
#include "ua/ua.h"

namespace corvane::agents::provider_setup {

namespace {

using Json = nlohmann::ordered_json;

std::string_view claude() { return engines::wire_name(engines::EngineId::claude); }
constexpr std::string_view key_sentence = "Enter your Z.AI API key from the Z.AI API Keys page.";
constexpr std::string_view create_sentence = "Could not create this account's private settings. Try again.";
constexpr std::string_view save_sentence = "Could not save this account's private settings. Try again.";

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string{text}); }

// Claude Code applies the `env` object of its settings file as environment variables, which is why
// even the numbers are strings. The time limit of 3000000 ms is 50 minutes.
std::string settings_text(const Endpoint& endpoint, std::string_view key) {
    Json env = Json::object();
    env["ANTHROPIC_BASE_URL"] = endpoint.base_url;
    env["ANTHROPIC_AUTH_TOKEN"] = std::string{key};
    env["ANTHROPIC_DEFAULT_OPUS_MODEL"] = "glm-5.3";
    env["ANTHROPIC_DEFAULT_SONNET_MODEL"] = "glm-5.3";
    env["ANTHROPIC_DEFAULT_HAIKU_MODEL"] = "glm-5.3-flash";
    env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    env["API_TIMEOUT_MS"] = "3000000";
    Json out = Json::object();
    out["env"] = std::move(env);
    return out.dump(2);
}

std::string test_body() {
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = "Reply with OK.";
    Json body = Json::object();
    // The same model name that settings_text gives for Opus and Sonnet. Change them together, or
    // the test no longer proves the model the account will use.
    body["model"] = "glm-5.3";
    body["max_tokens"] = 1024;
    body["messages"] = Json::array({std::move(message)});
    return body.dump();
}

// A 2xx status alone does not prove that a model ran, so the body must be a message with some
// visible text. Parts of other types are passed over: a "thinking" part followed by a "text" part
// holding "OK" passes, while a lone text part of spaces does not.
bool has_text_answer(const json::Value& reply) {
    if (!reply.is_object()) return false;
    const auto type = reply.find("type");
    if (type == reply.end() || !type->is_string() || type->get<std::string>() != "message") return false;
    const auto content = reply.find("content");
    if (content == reply.end() || !content->is_array() || content->empty()) return false;
    for (const auto& part : *content) {
        if (!part.is_object()) continue;
        const auto part_type = part.find("type");
        const auto text = part.find("text");
        // The end checks must stay in front of the dereferences; a part may lack either field.
        if (part_type != part.end() && part_type->is_string() && part_type->get<std::string>() == "text" &&
            text != part.end() && text->is_string() &&
            !text::trim(text->get<std::string>(), text::unicode_space).empty())
            return true;
    }
    return false;
}

// Called for statuses outside 200 to 299. A redirect such as 302 is not followed by the test, so
// it lands on the last sentence.
std::string status_sentence(int status) {
    if (status == 401 || status == 403) return "Z.AI did not accept this key. Check your key and Coding Plan access.";
    if (status == 429) return "Z.AI reports a usage limit. Check your plan and try again later.";
    return "Z.AI could not complete the test. Check your plan's model access and try again.";
}

}  // namespace

std::expected<std::string, std::string> key_value(std::string_view typed) {
    const auto key = text::trim(typed, text::unicode_space);
    // The limits count bytes after trimming, so 8 and 4096 are both accepted. White space or a
    // control character inside the key is refused, since a line break would not fit in the
    // Authorization header.
    if (key.size() < 8 || key.size() > 4096 || profiles::has_space_or_control(key)) return refuse(key_sentence);
    return std::string{key};
}

std::expected<void, std::string> write_settings(const std::filesystem::path& folder, std::string_view key,
                                                const Endpoint& endpoint, durable::FileOps& ops) {
    // Checks the key again because this function can be called without going through the command;
    // checking a trimmed key twice changes nothing.
    auto checked = key_value(key);
    if (!checked) return std::unexpected(checked.error());
    const auto text = settings_text(endpoint, *checked);
    // O_EXCL makes an existing file an error and O_NOFOLLOW refuses a symbolic link in its place.
    // O_CLOEXEC keeps the descriptor of a file that holds a key out of programs started meanwhile.
    const int fd = ops.open(folder / "settings.json", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return refuse(create_sentence);
    // The umask can only narrow 0600, but a leftover default ACL could widen it.
    if (ops.fchmod(fd, 0600) != 0) {
        static_cast<void>(ops.close(fd));
        return refuse(create_sentence);
    }
    std::size_t written = 0;
    bool ok = true;
    while (ok && written < text.size()) {
        // A write may take only part of the text, so the loop goes on from `written`. An
        // interrupted call is repeated; a result of zero counts as failure, because repeating it
        // might never end.
        const auto n = ops.write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else written += static_cast<std::size_t>(n);
    }
    ok = ok && ops.fsync(fd) == 0;
    // close stands on the left so that it runs even after a failed write. Its own failure counts
    // too, as it can be the first report of a lost write.
    ok = ops.close(fd) == 0 && ok;
    if (!ok) return refuse(save_sentence);
    return {};
}

std::expected<profiles::Profile, std::string> create_account(profiles::Profiles& registry,
                                                             const std::filesystem::path& data_dir,
                                                             std::string_view label, std::string_view key,
                                                             const Endpoint& endpoint, durable::FileOps& ops) {
    auto checked = key_value(key);
    if (!checked) return std::unexpected(checked.error());
    // Remembers the folder outside the commit, because the returned error no longer tells which
    // folder was made.
    std::optional<std::filesystem::path> made;
    auto created = registry.commit(
        data_dir / "agents" / "profiles.json",
        [&](profiles::Profiles& copy) -> std::expected<profiles::Profile, std::string> {
            auto added = copy.add(data_dir, claude(), label);
            if (!added) return added;
            made = added->config_dir;
            // Runs inside the commit, so a registry entry is not saved for an account whose
            // settings could not be written.
            if (auto written = write_settings(added->config_dir, *checked, endpoint, ops); !written)
                return std::unexpected(written.error());
            return added;
        },
        ops);
    // Also covers a commit that fails after the lambda has succeeded. The cleanup's own error is
    // dropped so that the caller sees the one that mattered.
    if (!created && made) {
        std::error_code ignored;
        std::filesystem::remove_all(*made, ignored);
    }
    return created;
}

boost::asio::awaitable<std::expected<std::string, std::string>> agent_provider_setup(framework::App& app,
                                                                                     Request request) {
    // Named first: GCC 12 miscompiles a temporary holding a string inside a
    // co_await expression (it is destroyed twice).
    Endpoint endpoint;
    co_return co_await agent_provider_setup(app, std::move(request), std::move(endpoint), durable::system_ops());
}

boost::asio::awaitable<std::expected<std::string, std::string>> agent_provider_setup(framework::App& app,
                                                                                     Request request,
                                                                                     Endpoint endpoint,
                                                                                     durable::FileOps& ops) {
    if (request.provider != "zai") co_return refuse("This provider does not use API-key setup.");
    auto key = key_value(request.api_key);
    if (!key) co_return std::unexpected(key.error());
    auto label = profiles::trimmed_label(request.label);
    if (!label) co_return refuse("Give this account a name.");
    auto& profiles_state = app.state<profiles::ProfilesState>();
    auto& runtime = app.state<rt::Runtime>();
    // Asked before the test so that a full registry costs no network call. The answer can be out
    // of date by the time the test ends, so the result of the later add still has to be checked.
    auto room =
        profiles_state.profiles.with([](const profiles::Profiles& registry) { return registry.room_for(claude()); });
    if (!room) co_return std::unexpected(room.error());

    auto client = net::HttpClient::create(
        runtime, net::HttpClientOptions{.user_agent = std::string{ua::ua()}, .extra_ca_file = endpoint.extra_ca_file});
    if (!client) co_return refuse("Could not connect to Z.AI");
    // Redirects are off so that the bearer key goes to the configured address and is not carried
    // on to another one. The header is marked sensitive for the same reason: it holds the key
    // itself.
    net::HttpRequest test{
        .method = net::Method::post,
        .url = endpoint.base_url + "/v1/messages",
        .headers = {{"Authorization", "Bearer " + *key, net::Sensitive::yes},
                    {"anthropic-version", "2023-06-01", net::Sensitive::no},
                    {"content-type", "application/json", net::Sensitive::no}},
        .body = test_body(),
        .timeout = endpoint.timeout,
        .redirects = net::Redirects::none,
        .user_agent = {},
    };
    auto response = co_await client->send(std::move(test));
    if (!response) co_return refuse("Could not reach Z.AI. Check your connection and try again.");
    if (response->status < 200 || response->status > 299) co_return std::unexpected(status_sentence(response->status));
    auto reply = json::parse(response->body);
    if (!reply) co_return refuse("Z.AI returned an unreadable test response");
    if (!has_text_answer(*reply)) co_return refuse("Z.AI did not return a model response. Try again.");

    // The registry lock is held across the file writes: off the workers.
    const auto data_dir = profiles_state.data_dir();
    // Capturing locals by reference works because this coroutine stays suspended, with its frame
    // alive, until the blocking call has finished.
    auto created = co_await rt::blocking(runtime, [&profiles_state, &data_dir, &label, &key, &endpoint, &ops] {
        return profiles_state.profiles.with([&](profiles::Profiles& registry) {
            return create_account(registry, data_dir, *label, *key, endpoint, ops);
        });
    });
    if (!created) co_return std::unexpected(created.error());

    // The refresh publishes the rows as usual; the reply carries Claude's.
    auto pass = gate::Pass::account(engines::EngineId::claude, created->id, false);
    const auto rows = co_await refresh_engines(app, std::move(pass));
    Json out = Json::object();
    out["profile"] = created->id;
    // Stays null when the refresh returns no Claude row; the account exists all the same, so the
    // reply is still a success.
    out["row"] = nullptr;
    for (const auto& row : rows)
        if (row.id == engines::EngineId::claude) {
            out["row"] = engines::to_json(row);
            break;
        }
    out["tested"] = true;
    co_return out.dump();
}

}  // namespace corvane::agents::provider_setup
