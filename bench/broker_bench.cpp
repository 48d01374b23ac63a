// What the broker adds to an engine's relayed MCP request: 1,000 "ping"
// lines written one after another to the built program's broker client,
// through the broker's socket and its relay to a local HTTP peer (the fake
// platform on 127.0.0.1), against the same 1,000 posts, with the same
// headers and body, sent straight to that peer with the same HTTP client.
// Every iteration runs one batch of each side, taking turns at going first,
// and the end prints both means per line and their ratio.

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>

#include "agents/broker/registry/registry.h"
#include "agents/broker/relay.h"
#include "agents/broker/socket.h"
#include "agents/init/states.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "machine/state.h"
#include "net/http_client.h"
#include "rt/runtime.h"
#include "support/child.h"
#include "support/core.h"
#include "support/display.h"
#include "support/fake_platform.h"
#include "support/scoped_env.h"
#include "support/tasks.h"

namespace {

namespace broker = corvane::agents::broker;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int batch = 1000;
constexpr std::string_view ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr std::string_view pong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
const std::string mcp_route = "/mcp";

// The program's side: its states as setup registers them for the broker, a
// listening socket and one platform grant.
class Host {
public:
    // GCC 12 at -O2 reports the empty ledger map of the Stores temporary below
    // as maybe uninitialized when it is destroyed; a default map is fully built.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    Host() {
        env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
        platform_.set_default_reply(corvane::support::FakeReply{
            .status = 200, .body = std::string{pong}, .headers = {{"Content-Type", "application/json"}}});
        auto created = corvane::framework::App::create({});
        if (!created) throw std::runtime_error("no application");
        app_ = std::move(*created);
        app_->manage<corvane::rt::Runtime>(
            corvane::rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "bench"});
        auto& runtime = app_->state<corvane::rt::Runtime>();
        auto sign_in = corvane::auth::sign_in_client(runtime);
        auto relay = corvane::net::HttpClient::create(runtime);
        auto direct = corvane::net::HttpClient::create(runtime);
        if (!sign_in || !relay || !direct) throw std::runtime_error("no HTTP client");
        direct_.emplace(std::move(*direct));
        app_->manage<corvane::auth::AuthState>(
            platform_.origin(), corvane::auth::AuthDeps{.runtime = &runtime,
                                                        .client = std::move(*sign_in),
                                                        .store = [] { return corvane::auth::CredsStore::file; }});
        app_->manage<corvane::machine::MachineState>(corvane::machine::MachineDeps{.machine_uid = "m-1"});
        corvane::agents::manage_states(*app_, corvane::agents::Stores{.data_dir = home_ / "data", .home = home_.path()},
                                       corvane::agents::StateDeps{.runtime = &runtime});
        app_->manage<broker::BrokerState>(home_ / "data", std::move(*relay));
        corvane::auth::set_session(app_->state<corvane::auth::AuthState>(),
                                   corvane::auth::Session{.token = "tok", .user = {{"id", 7}}});
        generation_ = broker::ensure_listening(*app_, "m-1");
        if (!generation_) throw std::runtime_error("the broker socket did not bind");
        grant_ = broker::Grant{.auth = app_->state<corvane::auth::AuthState>().context().value(),
                               .sid = "s1",
                               .handle = broker::mint_handle(),
                               .token = "grant-token",
                               .server_url = platform_.url(mcp_route),
                               .group = "Ops",
                               .server_name = "corvane",
                               .engine = "codex"};
        if (!app_->state<broker::BrokerState>().insert_if_live(generation_, grant_))
            throw std::runtime_error("the grant was not registered");
    }
#pragma GCC diagnostic pop
    ~Host() { app_->state<corvane::rt::Runtime>().shutdown(); }

    // The built program's broker client, past its hello.
    [[nodiscard]] std::unique_ptr<corvane::support::Child> client() const {
        auto environment = corvane::support::ChildEnvironment::inherited();
        environment.set("MY_CORVANE_MCP_HANDLE", grant_.handle);
        return std::make_unique<corvane::support::Child>(corvane::support::ChildOptions{
            .argv = {(corvane::support::binary_dir() / "my-corvane").string(), "--mcp-broker",
                     generation_->path().string()},
            .environment = std::move(environment),
            .stdin_mode = corvane::support::ChildStream::pipe});
    }

    // The relay's request for one line, sent straight to the peer.
    [[nodiscard]] corvane::net::HttpRequest direct_request() const {
        return corvane::net::HttpRequest{
            .method = corvane::net::Method::post,
            .url = grant_.server_url,
            .headers = {{.name = "authorization", .value = "Bearer " + grant_.token},
                        {.name = "content-type", .value = "application/json"},
                        {.name = "accept", .value = "application/json, text/event-stream"}},
            .body = std::string{ping},
            .timeout = broker::relay_timeout};
    }
    [[nodiscard]] const corvane::net::HttpClient& direct() const { return *direct_; }
    [[nodiscard]] corvane::rt::Runtime& runtime() const { return app_->state<corvane::rt::Runtime>(); }

private:
    corvane::support::TempDir home_{"corvane-broker-bench"};
    corvane::support::ScopedEnv env_;
    corvane::support::FakePlatform platform_;
    std::unique_ptr<corvane::framework::App> app_;
    std::optional<corvane::net::HttpClient> direct_;
    std::shared_ptr<broker::ListenerGeneration> generation_;
    broker::Grant grant_;
};

// Milliseconds for one batch through the broker client; negative when a
// line went unanswered.
double brokered_batch(corvane::support::Child& client) {
    const std::string line = std::string{ping} + "\n";
    const auto started = Clock::now();
    for (int i = 0; i < batch; ++i) {
        if (!client.write(line)) return -1;
        const auto answer = client.read_line(30s);
        if (!answer || *answer != pong) return -1;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

boost::asio::awaitable<bool> post_all(const corvane::net::HttpClient& client, corvane::net::HttpRequest request) {
    for (int i = 0; i < batch; ++i) {
        auto response = co_await client.send(request);
        if (!response || response->status != 200 || response->body != pong) co_return false;
    }
    co_return true;
}

double direct_batch(const Host& host) {
    const auto started = Clock::now();
    if (!corvane::support::run_task(host.runtime(), post_all(host.direct(), host.direct_request()), 120s)) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The application handle wants a display, as the program's does.
    corvane::support::Display display;
    Host host;
    auto client = host.client();
    // Warm both sides: connections, the client's start and its hello.
    if (brokered_batch(*client) < 0 || direct_batch(host) < 0) throw std::runtime_error("a warm-up line went unanswered");

    std::vector<double> brokered;
    std::vector<double> direct;
    benchmark::RegisterBenchmark("BrokeredVsDirectPings/1000", [&](benchmark::State& state) {
        bool brokered_first = true;
        for (auto _ : state) {
            double through = 0;
            double straight = 0;
            if (brokered_first) {
                through = brokered_batch(*client);
                straight = direct_batch(host);
            } else {
                straight = direct_batch(host);
                through = brokered_batch(*client);
            }
            brokered_first = !brokered_first;
            if (through < 0 || straight < 0) {
                state.SkipWithError("a line went unanswered");
                return;
            }
            brokered.push_back(through);
            direct.push_back(straight);
        }
    })->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const auto mean = [](const std::vector<double>& batches) {
        double total = 0;
        for (double ms : batches) total += ms;
        return batches.empty() ? 0.0 : total / static_cast<double>(batches.size()) / batch;
    };
    const double through = mean(brokered);
    const double straight = mean(direct);
    std::printf("\nper ping line, %zu batches of %d (ms): through client, broker and relay %.3f | direct post %.3f | "
                "ratio %.2fx\n",
                brokered.size(), batch, through, straight, straight > 0 ? through / straight : 0.0);
    return 0;
}
