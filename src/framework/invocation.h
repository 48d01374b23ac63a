#pragma once

// One command call from a page, as the command handler receives it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/access.h"
#include "web/origin.h"

namespace corvane::framework {

struct AppCore;

// Answers one page call exactly once, from any thread: the answer is posted
// to the GUI thread and goes to the document that made the call (a call
// whose document has gone is dropped). Destroying an unanswered handle
// rejects the call, so a forgotten path never leaves a page waiting.
class Reply {
public:
    Reply(std::weak_ptr<AppCore> core, std::string label, std::uint64_t document, std::uint64_t call,
          std::string command);
    // Test seam: the answer goes to `sink` on the answering thread instead
    // of a page, so command handlers can be tested without a window.
    using Sink = std::function<void(bool ok, nlohmann::ordered_json value)>;
    Reply(Sink sink, std::string command);
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void resolve(nlohmann::ordered_json value);
    void reject(std::string message);
    // False once answered (or moved from).
    [[nodiscard]] bool is_pending() const { return pending_; }

private:
    void send(bool ok, nlohmann::ordered_json value);
    std::weak_ptr<AppCore> core_;
    std::string label_;
    std::uint64_t document_ = 0;
    std::uint64_t call_ = 0;
    std::string command_;
    Sink sink_;
    bool pending_ = false;
};

struct Invocation {
    std::string command;
    nlohmann::ordered_json arguments;  // always an object, read by the strict reader
    std::string window_label;
    std::string webview_label;
    PageKind page_kind = PageKind::remote;
    // The page's origin; for a local page the asset scheme's own origin.
    web::Origin origin;
    Reply reply;
};

enum class Handled { yes, no };

// Framework error texts the page sees.
[[nodiscard]] std::string not_found_message(std::string_view command);
[[nodiscard]] std::string unanswered_message(std::string_view command);

}  // namespace corvane::framework
