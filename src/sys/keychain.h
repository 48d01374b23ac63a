#pragma once

// Password items in the person's keychain through the freedesktop Secret
// Service, found by a service name and a user name. Every call is a
// blocking D-Bus conversation on the calling thread (bounded by the D-Bus
// call time-out): run them on the blocking pool, never on the GUI thread.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::sys::keychain {

struct Entry {
    std::string_view service;
    std::string_view user;
};

// What the Secret Service client reported: no service on the bus, a locked
// or refused collection, a broken reply.
struct Error {
    std::string text;

    friend bool operator==(const Error&, const Error&) = default;
};

[[nodiscard]] inline const std::string& to_message(const Error& error) { return error.text; }

// A store can wait without a time limit: a locked collection shows the
// person an unlock prompt first. `notice` runs once (on the storing thread)
// when the store has waited `after`.
struct StoreWait {
    std::chrono::milliseconds after{5'000};
    std::function<void()> notice{};
};

// Creates the item in the default collection or replaces its secret.
[[nodiscard]] std::expected<void, Error> store(const Entry& entry, std::string_view secret,
                                               const StoreWait& wait = {});

// The item's secret, or none when there is no such item.
[[nodiscard]] std::expected<std::optional<std::string>, Error> load(const Entry& entry);

// store() and load() for a secret of raw bytes: the text calls end a secret
// at its first zero byte.
[[nodiscard]] std::expected<void, Error> store_bytes(const Entry& entry, std::string_view bytes,
                                                     const StoreWait& wait = {});
[[nodiscard]] std::expected<std::optional<std::string>, Error> load_bytes(const Entry& entry);

// Deletes the item; no item counts as deleted, an item in a locked
// collection does not.
[[nodiscard]] std::expected<void, Error> remove(const Entry& entry);

}  // namespace corvane::sys::keychain
