#pragma once

// The windows notifications look at and act on, and the pages they talk to.
// One production implementation over the framework (app_windows); tests use
// a recording fake.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::framework {
class App;
}

namespace corvane::notify {

enum class WindowEventKind { resized, moved, focused, unfocused, close_requested, destroyed, other };

// One window holding a web view; an empty answer is a query that failed.
struct ViewFacts {
    std::string label;
    std::optional<bool> visible{};
    std::optional<bool> minimized{};
    std::optional<bool> focused{};
};

struct AssistantPresence {
    bool shown = false;
    bool focused = false;
};

class AppWindows {
public:
    virtual ~AppWindows() = default;
    // Any thread; the answer is read on the GUI thread.
    [[nodiscard]] virtual std::vector<ViewFacts> views() = 0;
    // GUI thread.
    [[nodiscard]] virtual bool has_window(std::string_view label) = 0;
    // Unminimise, show, focus, in that order; a failed request is skipped.
    virtual void bring_forward(std::string_view label) = 0;
    // Any thread.
    [[nodiscard]] virtual std::expected<void, std::string> emit(std::string_view event,
                                                                nlohmann::ordered_json payload) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                                   nlohmann::ordered_json payload) = 0;
    // The taskbar badge of `label`'s launcher entry; no count removes it.
    [[nodiscard]] virtual std::expected<void, std::string> set_badge(std::string_view label,
                                                                     std::optional<std::uint32_t> count,
                                                                     std::string_view desktop_entry) = 0;
    // Every window event, GUI thread; lets an implementation keep facts the
    // toolkit does not answer directly.
    virtual void note_event(std::string_view label, WindowEventKind kind) = 0;
};

// The framework's windows. The badge is the launcher-entry signal on the
// session bus, so it shows wherever a dock listens for it.
[[nodiscard]] std::shared_ptr<AppWindows> app_windows(framework::App& app);

}  // namespace corvane::notify
