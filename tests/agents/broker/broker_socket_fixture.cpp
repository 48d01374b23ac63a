/*
 * Starts a whole application around the broker and talks to it over its real Unix socket. `SetUp`
 * builds the states in dependency order, signs in, then starts the listener, whose generation
 * later grants and peers use. `grant()` writes straight into the registry, so no mint request is
 * made, and `greeted()` turns such a grant into a connection past its hello. `Peer` blocks with a
 * time limit on each wait, so a silent broker fails a test rather than hanging it.
 */
#include "broker_socket_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "agents/broker/socket.h"
#include "agents/runtime/state/sessions.h"
#include "agents/init/states.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "machine/state.h"
#include "net/http_client.h"
#include "rt/runtime.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"

namespace corvane::agents::broker::testing {

Peer::Peer(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the array is copied, so the last byte stays zero and ends the string even
    // if the path is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

Peer::~Peer() { ::close(fd_); }

void Peer::send(std::string_view bytes) const {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed expectation; a SIGPIPE would
    // end the whole test program.
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::optional<std::string> Peer::line(std::chrono::milliseconds limit) {
    // The deadline is fixed once, so a broker that sends a line in small pieces cannot stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Buffered bytes are searched before the socket is read, as one read may bring several
        // lines: with "a\nb\n" buffered, this call returns "a\n" and the next one "b\n" without
        // polling.
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            auto out = buffer_.substr(0, end + 1);
            buffer_.erase(0, end + 1);
            return out;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char chunk[4096];
        const auto got = ::read(fd_, chunk, sizeof chunk);
        if (got <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

bool Peer::closed(std::chrono::milliseconds limit) {
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte = 0;
    // The end of the stream makes the socket readable with a read of 0. An unread byte gives 1 and
    // a reset gives -1, both false, and lines that `line()` read ahead count as unread too. The
    // read consumes a byte, so call this last.
    return ::read(fd_, &byte, 1) == 0 && buffer_.empty();
}

BrokerSocket::BrokerSocket() : logs_{support::LogCapture::install()} {}
BrokerSocket::~BrokerSocket() = default;

void BrokerSocket::SetUp() {
    // Set before the application is created, so that configuration looked up through this variable
    // lands in the temporary folder.
    env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
    auto created = framework::App::create({});
    ASSERT_TRUE(created);
    app_ = std::move(*created);
    // Managed first, because the clients and states below are given this runtime.
    app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
    auto& runtime = app_->state<rt::Runtime>();
    auto client = auth::sign_in_client(runtime);
    ASSERT_TRUE(client);
    app_->manage<auth::AuthState>(platform_.origin(), auth::AuthDeps{.runtime = &runtime,
                                                                     .client = std::move(*client),
                                                                     .store = [] { return auth::CredsStore::file; }});
    auto shared = machine::shared_client(runtime);
    ASSERT_TRUE(shared);
    app_->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1", .client = std::move(*shared)});
    manage_states(*app_, Stores{.data_dir = home_ / "data", .home = home_.path()},
                  StateDeps{.runtime = &runtime});
    auto relay_client = net::HttpClient::create(runtime);
    ASSERT_TRUE(relay_client);
    app_->manage<BrokerState>(home_ / "data", std::move(*relay_client));
    // `grant()` takes the value of the sign-in context, which throws if there is none. This "tok"
    // is the person's token, distinct from the "grant-token" of a grant.
    auth::set_session(app_->state<auth::AuthState>(), auth::Session{.token = "tok", .user = {{"id", 7}}});
    generation_ = ensure_listening(*app_, "m-1");
    ASSERT_TRUE(generation_);
    // Drops what startup logged, so tests can compare the full list of messages.
    logs_.clear();
}

void BrokerSocket::TearDown() {
    // `app_` is null if creation failed, as TearDown still runs after a fatal failure in SetUp.
    if (app_) app_->state<rt::Runtime>().shutdown();
}

BrokerState& BrokerSocket::state() { return app_->state<BrokerState>(); }

void BrokerSocket::add_live_session() {
    session::SessionSummary summary;
    summary.sid = "s1";
    summary.engine = "claude-agent";
    summary.anchor = session::SessionAnchor{session::SessionAnchor::Item{1, 2}};
    summary.state = session::State::running;
    // The key and the summary's sid are both "s1", the sid `grant()` uses, so registry and session
    // state refer to one session.
    app_->state<SessionsState>().sessions.with([&](auto& live) { live["s1"] = support::live_session(summary); });
}

Grant BrokerSocket::grant(std::string engine) {
    Grant made{.auth = app_->state<auth::AuthState>().context().value(),
               .sid = "s1",
               .handle = mint_handle(),
               .token = "grant-token",
               .server_url = platform_.url(mcp_route),
               .group = "Ops",
               .server_name = "corvane",
               .engine = std::move(engine)};
    EXPECT_TRUE(state().insert_if_live(generation_, made));
    return made;
}

std::unique_ptr<Peer> BrokerSocket::greeted(const Grant& made) {
    auto peer = std::make_unique<Peer>(generation_->path());
    EXPECT_TRUE(peer->connected());
    // The handle can be pasted into the JSON unescaped because it is made of hex digits.
    peer->send(R"({"v":1,"handle":")" + made.handle + "\"}\n");
    EXPECT_EQ(peer->line(), std::string{hello_accepted});
    return peer;
}

std::vector<support::RecordedRequest> BrokerSocket::mcp_requests() const {
    std::vector<support::RecordedRequest> out;
    // Leaves out the other routes, such as grant renewals, so a test can count relayed lines
    // alone.
    for (auto& request : platform_.requests())
        if (request.path() == mcp_route) out.push_back(std::move(request));
    return out;
}

}  // namespace corvane::agents::broker::testing
