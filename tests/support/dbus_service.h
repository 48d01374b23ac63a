#pragma once

// A scripted D-Bus service on the session bus: owns a well-known name,
// answers method calls on one object and interface from a script of replies,
// records every call and emits signals on request. Replies are written as
// GVariant text ("(uint32 7,)", "(true,)"), so a script can answer with any
// type, the wrong one included, as a real service might.
//
// It answers on the D-Bus client's own worker thread: no main loop needed.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::support {

struct DbusCall {
    std::string member;
    std::string arguments;  // GVariant text of the body, "()" for none
};

struct DbusReply {
    std::string body = "()";  // GVariant text
    std::string error_name{};  // an error reply when set
    std::string error_message{};

    [[nodiscard]] static DbusReply value(std::string body) { return DbusReply{.body = std::move(body)}; }
    [[nodiscard]] static DbusReply error(std::string name, std::string message) {
        return DbusReply{.body = "()", .error_name = std::move(name), .error_message = std::move(message)};
    }
};

using DbusScript = std::function<DbusReply(const DbusCall&)>;

class ScriptedService {
public:
    // Connects to the bus DBUS_SESSION_BUS_ADDRESS names and takes `name`;
    // throws std::runtime_error when either fails.
    ScriptedService(std::string name, std::string path, std::string interface);
    ~ScriptedService();
    ScriptedService(const ScriptedService&) = delete;
    ScriptedService& operator=(const ScriptedService&) = delete;

    // A member without a script is answered with UnknownMethod.
    void reply(const std::string& member, DbusReply reply);
    void script(const std::string& member, DbusScript script);
    [[nodiscard]] std::vector<DbusCall> calls() const;
    [[nodiscard]] std::vector<DbusCall> calls(const std::string& member) const;
    // Broadcasts a signal from the object; throws when the body text does not parse.
    void emit(const std::string& member, const std::string& body);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::support
