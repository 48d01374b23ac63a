/*
 * Builds an engine's version report from its readiness row and the registry's answers. check
 * copies the row, makes an HTTP client and hands parts a fetch function bound to that client and
 * the registry origin. parts decides for the CLI and the Connector whether a fetch is needed at
 * all, and latest carries out each one. A failed fetch does not end the report: its sentence
 * travels inside Fetched into the part's error field.
 */
#include "agents/provisioning/versions/versions.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/engines/adapters/adapters.h"
#include "agents/engines/state.h"
#include "framework/app.h"
#include "net/http_client.h"
#include "rt/runtime.h"
#include "ua/ua.h"

namespace corvane::agents::versions {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using engines::EngineId;

constexpr std::string_view gemini_sentence =
    "Google publishes no version list My Corvane can read. Update runs the Antigravity CLI's own updater.";

}  // namespace

asio::awaitable<std::expected<EngineVersions, std::string>> check(framework::App& app, EngineId engine) {
    // Returns a copy of the row, so nothing points into the shared rows while the coroutine is
    // suspended on the network.
    auto row = app.state<engines::EnginesState>().engines.with([&](const std::vector<engines::EngineReadiness>& rows) {
        const auto found = std::ranges::find(rows, engine, &engines::EngineReadiness::id);
        return found == rows.end() ? std::nullopt : std::optional{*found};
    });
    if (!row) co_return std::unexpected(std::string{"Engine information is not ready. Refresh accounts first."});
    auto client = net::HttpClient::create(app.state<rt::Runtime>(),
                                          net::HttpClientOptions{.user_agent = std::string{ua::ua()}, .max_body = max_body});
    if (!client) co_return std::unexpected(std::string{"Could not create the version check."});
    // The Registry state is optional; without it the default origin is used.
    const auto* registry = app.try_state<Registry>();
    std::string origin = registry != nullptr ? registry->origin : std::string{default_registry};
    // The client is captured by reference, which holds because it lives in this coroutine's frame
    // until the awaited parts call has finished. The fetch function must not outlive check.
    Fetch fetch = [&client, origin](std::string package) { return latest(*client, origin, std::move(package)); };
    auto found = co_await parts(std::move(*row), std::move(fetch));
    co_return EngineVersions{.engine = engine, .versions = std::move(found)};
}

asio::awaitable<Fetched> latest(const net::HttpClient& client, std::string origin, std::string package) {
    std::string encoded;
    // A scoped name has to stay one path segment: "@scope/tool" becomes "@scope%2Ftool". No other
    // character is encoded.
    for (const char c : package) encoded += c == '/' ? std::string{"%2F"} : std::string(1, c);
    net::HttpRequest request{.method = net::Method::get,
                             .url = fmt::format("{}/{}/latest", origin, encoded),
                             .timeout = std::chrono::seconds{15},
                             .redirects = net::Redirects::none};
    auto answer = co_await client.send(std::move(request));
    if (!answer) {
        switch (answer.error().kind) {
            case net::HttpErrorKind::too_large: co_return std::unexpected(std::string{"The version response was too large."});
            case net::HttpErrorKind::other:
                co_return std::unexpected(std::string{"The version response was interrupted."});
            // These kinds leave the switch and share the sentence after it. With no default case,
            // a compiler can warn when a new kind is not handled.
            case net::HttpErrorKind::invalid_request:
            case net::HttpErrorKind::timeout:
            case net::HttpErrorKind::connect:
            case net::HttpErrorKind::tls: break;
        }
        co_return std::unexpected(std::string{"Could not reach the release registry. Try again."});
    }
    // Lower statuses go on to version_of, which gives its own sentence when the body holds no
    // usable version.
    if (answer->status >= 400)
        co_return std::unexpected(std::string{"The release registry could not provide this version."});
    co_return version_of(answer->body);
}

// The row is taken by value because the coroutine still reads it after its awaits.
asio::awaitable<std::vector<VersionPart>> parts(engines::EngineReadiness row, Fetch fetch) {
    const auto& spec = engines::spec(row.id);
    std::vector<VersionPart> out;
    if (spec.runs_bundled_claude) {
        // The bundled CLI is reported without asking the registry; with no bundled CLI in the row,
        // both versions stay empty.
        out.push_back(built_in("CLI", row.bundled_cli ? std::optional{row.bundled_cli->version} : std::nullopt));
    } else {
        const auto installed = row.cli ? std::optional{row.cli->version} : std::nullopt;
        // Starts out as the error for an engine without a cli_package; a fetch replaces it. Left
        // in place, it reaches the CLI part through compare as its error, with no update offered.
        Fetched fetched = std::unexpected(std::string{gemini_sentence});
        if (const auto package = spec.cli_package) {
            std::string name{*package};
            fetched = co_await fetch(std::move(name));
        }
        out.push_back(compare("CLI", installed, fetched));
    }
    if (const auto* adapter = spec.adapter()) {
        const auto installed = row.adapter.version_on_disk();
        // A fixed install version takes the place of the registry's answer, so no fetch is made.
        if (spec.install_version) {
            out.push_back(pinned("Connector", installed, std::string{*spec.install_version}));
        } else {
            std::string name{adapter->package};
            auto fetched = co_await fetch(std::move(name));
            // The Connector is compared with what update_target returns for the fetched version
            // and the adapter's own version, not with the raw answer. A failed fetch skips this
            // and keeps its sentence for compare.
            if (fetched) fetched = engines::update_target(*fetched, adapter->version);
            out.push_back(compare("Connector", installed, fetched));
        }
    }
    co_return out;
}

}  // namespace corvane::agents::versions
