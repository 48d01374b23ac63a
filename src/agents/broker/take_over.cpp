#include "agents/broker/take_over.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "framework/launch.h"

namespace corvane::agents::broker {

namespace {

// TODO(agent side): the broker client proper (connect within 10 s, the hello with
// the handle, relaying standard input and output line by line). Until then
// the role ends at once and says so.
[[noreturn]] void run_client(const std::string& socket_path, const std::string& handle) {
    static_cast<void>(socket_path);
    static_cast<void>(handle);
    std::fputs("[my-corvane] mcp broker: the broker client is not built yet\n", stderr);
    std::exit(1);
}

}  // namespace

BrokerLaunch read_broker_launch(std::span<const std::string> args) {
    const auto flag = std::ranges::find(args, broker_flag);
    if (flag == args.end()) return {};
    const auto path = std::next(flag);
    if (path == args.end() || path->empty() || (path->size() > 1 && path->starts_with("--")))
        return {.kind = BrokerLaunch::Kind::bad_socket_path};
    return {.kind = BrokerLaunch::Kind::broker, .socket_path = *path};
}

void take_over_if_broker() {
    const framework::Launch launch = framework::this_launch();
    const std::span<const std::string> args =
        launch.arguments.empty() ? std::span<const std::string>{} : std::span{launch.arguments}.subspan(1);
    const BrokerLaunch broker = read_broker_launch(args);
    switch (broker.kind) {
        case BrokerLaunch::Kind::not_broker: return;
        case BrokerLaunch::Kind::bad_socket_path: std::exit(bad_socket_path_status);
        case BrokerLaunch::Kind::broker: {
            const char* handle = std::getenv(handle_variable.data());
            run_client(broker.socket_path, handle != nullptr ? handle : "");
        }
    }
}

}  // namespace corvane::agents::broker
