#pragma once

// The broker registry: which grant stands behind each broker handle, and
// the listener generation every record is bound to. It does no I/O; every
// operation takes its locks briefly (the listener slot always before the
// grant table) and wakes signals only after releasing them.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/state.h"
#include "net/http_client.h"
#include "rt/watch.h"

namespace corvane::agents::broker {

// A wake-all signal: a waiter subscribes, checks what it waits for, then
// awaits `changed()`, so a wake between the check and the wait is not lost.
class Signal {
public:
    Signal() : counter_{0} {}
    void wake() { counter_.send(counter_.current() + 1); }
    [[nodiscard]] rt::WatchReceiver<std::uint64_t> subscribe() const { return counter_.subscribe(); }

private:
    rt::Watch<std::uint64_t> counter_;
};

// One bound life of the broker socket; the same generation is the same
// shared object.
class ListenerGeneration {
public:
    explicit ListenerGeneration(std::filesystem::path path);
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Never reused within the run; names the generation across interfaces.
    [[nodiscard]] std::uint64_t id() const { return id_; }
    [[nodiscard]] bool is_closed() const { return closed_.current(); }
    [[nodiscard]] rt::WatchReceiver<bool> watch_closed() const { return closed_.subscribe(); }
    void close() { closed_.send(true); }

private:
    std::filesystem::path path_;
    std::uint64_t id_;
    rt::Watch<bool> closed_;
};

// One mint attempt: raised once the platform listed this grant's tools.
struct Proof {
    Signal notify;
    std::atomic<bool> proven{false};
    void raise() {
        proven.store(true, std::memory_order_release);
        notify.wake();
    }
};

enum class LocalServer : std::uint8_t { browser, secrets, steps };
[[nodiscard]] std::string_view server_name_of(LocalServer kind);

struct Grant {
    std::optional<auth::AuthContext> auth{};  // a platform grant's sign-in
    std::string sid{};                        // "step:" and the key for an engine step
    std::string handle{};
    std::string token{};  // the platform grant's bearer credential
    std::string server_url{};
    std::string group{};
    std::vector<std::string> actions{};
    std::string server_name{};
    std::string engine{};
    std::shared_ptr<Proof> proof = std::make_shared<Proof>();
    std::shared_ptr<Signal> stop = std::make_shared<Signal>();  // woken when the record leaves the table
    std::shared_ptr<ListenerGeneration> generation{};
    std::optional<LocalServer> local{};  // none: the session's platform grant
};

// 32 lower-case hex digits of a random version-4 UUID.
[[nodiscard]] std::string mint_handle();

struct Registered {
    std::string handle;
    std::filesystem::path socket;
};

// The step server behind a step's handle (the engine steps' tools, which
// sit above the broker): its answer to one line of a connection, zero or
// one reply lines, for the step the key names.
using StepLines = std::function<boost::asio::awaitable<std::vector<std::string>>(std::string line, std::string key)>;

class BrokerState {
public:
    // `client` is the relay's (the program's user agent, 120 s per request);
    // none leaves the relay unable to reach the platform.
    explicit BrokerState(std::filesystem::path dir, std::optional<net::HttpClient> client = std::nullopt);

    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
    [[nodiscard]] const net::HttpClient* client() const { return client_ ? &*client_ : nullptr; }

    // Start-up sets the step server where it registers the steps' tools;
    // until then no step handle is served.
    void set_step_lines(StepLines lines);
    [[nodiscard]] StepLines step_lines() const;

    // The listener slot. `with_listener` runs `work` holding the slot's lock,
    // for the bind that fills it; nothing inside may take the table first.
    template <typename Work>
    auto with_listener(Work&& work) {
        std::lock_guard lock{listener_mutex_};
        return work(listener_);
    }
    [[nodiscard]] std::shared_ptr<ListenerGeneration> listener() const;

    [[nodiscard]] std::optional<Grant> lookup(std::string_view handle) const;
    // Same handle, session, token and attempt.
    [[nodiscard]] bool is_current(const Grant& grant) const;
    // Same handle, session and attempt; the token may have been renewed.
    [[nodiscard]] bool is_current_attempt(const Grant& grant) const;
    [[nodiscard]] std::optional<Grant> remote_grant(std::string_view sid) const;
    [[nodiscard]] std::optional<std::string> workspace_of(std::string_view sid) const;

    // Errors: "the local broker listener is not up", "this session has no
    // Corvane grant, so it gets no local server".
    [[nodiscard]] std::expected<Registered, std::string> register_local(std::string_view sid, LocalServer kind);
    [[nodiscard]] std::expected<Registered, std::string> register_step(std::string_view key);
    // Refused with "the local broker listener stopped while minting" once
    // `generation` is no longer the slot's; the record is dropped then.
    [[nodiscard]] std::expected<void, std::string> insert_if_live(const std::shared_ptr<ListenerGeneration>& generation,
                                                                  Grant grant);
    // Renews a platform grant in place: the fresh record keeps the handle,
    // attempt, stop signal, name and engine. None when `old` is no longer
    // current.
    [[nodiscard]] std::optional<Grant> replace_remint(const Grant& old, Grant fresh);

    // Moves the session's platform grant of the current generation to a
    // fresh handle with a fresh attempt and stop signal; the old handle's
    // connections end. The grant now in the table, or none.
    [[nodiscard]] std::optional<Grant> rotate(std::string_view sid);

    std::vector<Grant> fail_generation(const std::shared_ptr<ListenerGeneration>& generation);
    std::size_t drop_sid(std::string_view sid);
    void drop_step(std::string_view key);
    std::vector<Grant> drain();

private:
    enum class WakeProof : std::uint8_t { no, yes };
    template <typename Match>
    std::vector<Grant> remove_where(Match&& match, WakeProof proof);
    [[nodiscard]] std::expected<Registered, std::string> register_under(std::string sid, LocalServer kind,
                                                                        bool needs_grant);

    std::filesystem::path dir_;
    std::optional<net::HttpClient> client_;
    mutable std::mutex step_lines_mutex_;  // taken alone
    StepLines step_lines_;                 // guarded by step_lines_mutex_
    mutable std::mutex listener_mutex_;
    std::shared_ptr<ListenerGeneration> listener_;  // guarded by listener_mutex_
    mutable std::mutex grants_mutex_;
    std::unordered_map<std::string, Grant> grants_;  // guarded by grants_mutex_
};

}  // namespace corvane::agents::broker
