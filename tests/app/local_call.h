#pragma once

// A command call as the framework hands it to the router from a local page
// of `window`, its answer going to `sink`.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/invocation.h"

namespace corvane::test {

inline framework::Invocation local_call(std::string command, nlohmann::ordered_json arguments, std::string window,
                                        framework::Reply::Sink sink) {
    return framework::Invocation{
        .command = command,
        .arguments = std::move(arguments),
        .window_label = window,
        .webview_label = window,
        .page_kind = framework::PageKind::local,
        .origin = {},
        .reply = framework::Reply{std::move(sink), command},
    };
}

}  // namespace corvane::test
