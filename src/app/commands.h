#pragma once

// What a command handler sees, and the handlers the router binds to the
// table's names. A handler reads its arguments in the table's order through
// CommandCall, returning the first read failure as it is; the router turns
// the answer into the page's reply.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/router.h"
#include "framework/app.h"
#include "json/reader.h"

namespace corvane::app::commands {

// The text the call is rejected with, unchanged: a handler's own message or
// the framework's argument text.
struct Failure {
    std::string message;
};

using Answer = std::expected<json::Value, Failure>;  // success: null when the handler returns nothing

// One call with its arguments still unread. Owns its data, so a task can
// hold it after the router has returned.
class CommandCall {
public:
    CommandCall(std::string command, std::string window_label, json::Value arguments)
        : command_{std::move(command)}, window_label_{std::move(window_label)}, arguments_(std::move(arguments)) {}  // braces would wrap the JSON in an array

    [[nodiscard]] const std::string& command() const { return command_; }
    // The window the call came from.
    [[nodiscard]] const std::string& window_label() const { return window_label_; }

    template <typename T>
    [[nodiscard]] std::expected<T, Failure> required(std::string_view key) const {
        auto object = reader(key);
        if (!object) return std::unexpected(object.error());
        auto value = object->template required<T>(key);
        if (!value) return std::unexpected(failure(key, value.error()));
        return std::move(*value);
    }

    template <typename T>
    [[nodiscard]] std::expected<std::optional<T>, Failure> optional(std::string_view key) const {
        auto object = reader(key);
        if (!object) return std::unexpected(object.error());
        auto value = object->template optional<T>(key);
        if (!value) return std::unexpected(failure(key, value.error()));
        return std::move(*value);
    }

    // A path is a string naming a file-system path.
    [[nodiscard]] std::expected<std::filesystem::path, Failure> required_path(std::string_view key) const;
    [[nodiscard]] std::expected<std::optional<std::filesystem::path>, Failure> optional_path(std::string_view key) const;

    // Reads one argument as the table describes it, keeping the JSON value
    // (null for an optional one that is absent). Objects are checked to be
    // JSON objects only; their owning types' readers are not consulted.
    [[nodiscard]] std::expected<json::Value, Failure> read(const router::Argument& argument) const;

    [[nodiscard]] Failure failure(std::string_view key, const json::Error& error) const;

private:
    [[nodiscard]] std::expected<json::ObjectReader, Failure> reader(std::string_view key) const;

    std::string command_;
    std::string window_label_;
    json::Value arguments_;
};

// Synchronous handlers run on the GUI thread inside the router call; task
// handlers run on the runtime, any number at once.
using SyncHandler = Answer (*)(framework::App&, const CommandCall&);
using TaskHandler = boost::asio::awaitable<Answer> (*)(framework::App&, CommandCall);

// A built command fills the pointer of its table mode; a command with none
// for its mode is answered by the not-built handler.
struct Handler {
    SyncHandler sync = nullptr;
    TaskHandler task = nullptr;
};

[[nodiscard]] Handler built_handler(std::string_view command);

// Reads every argument of `command` as the table gives it, then rejects
// with the not-built sentence (or with the first argument's failure).
[[nodiscard]] Answer not_built(const router::Command& command, const CommandCall& call);

}  // namespace corvane::app::commands
