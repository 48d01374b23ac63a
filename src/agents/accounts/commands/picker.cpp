/*
 * Shows the GTK file chooser and turns the choice into paths, recording the folder when one was
 * asked for. agent_pick_files calls the pick function held by the account neighbours. In
 * pick_native a one-shot channel joins two sides: the coroutine waits on the receiver, while the
 * sender travels in a Pending to the GUI thread and into the dialog's response handler. Browser
 * views are hidden before the dialog is posted and restored once the wait ends.
 */
#include "agents/accounts/commands/picker.h"

#include <memory>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/commands/account_neighbours.h"
#include "agents/runtime/state/state.h"
#include "agents/disk/repos/repos_state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/session/lifecycle/lifecycle.h"
#include "agents/session/object/object.h"
#include "browser_view/registry.h"
#include "framework/app.h"
#include "framework/window.h"
#include "rt/clock.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// Owned by the dialog's response handler; the dialog goes with it.
struct Pending {
    explicit Pending(rt::OneshotSender<Paths> sender) : answer{std::move(sender)} {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    rt::OneshotSender<Paths> answer;
    GtkFileChooserNative* dialog = nullptr;
    // Gives back the reference gtk_file_chooser_native_new returned. The pointer is still null if
    // the Pending is dropped before a dialog was made.
    ~Pending() {
        if (dialog != nullptr) g_object_unref(dialog);
    }
};

// Runs when the signal closure is finalized and takes back the ownership that open_dialog released
// into it.
void drop_pending(gpointer data, GClosure*) { std::unique_ptr<Pending>{static_cast<Pending*>(data)}; }

// Answers for each way the dialog can end. A response other than accept sends an empty list, so
// closing the dialog is a normal result and no error.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    Paths chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = files; item != nullptr; item = item->next) {
            auto* file = G_FILE(item->data);
            // g_file_get_path gives null for a file without a local path; such an item is left out
            // of the answer. A path it does give must be freed here.
            if (char* path = g_file_get_path(file)) {
                chosen.emplace_back(path);
                g_free(path);
            }
        }
        // The caller owns both the list and its files, so the nodes are freed and each file is
        // unreferenced.
        g_slist_free_full(files, g_object_unref);
    }
    static_cast<void>(pending->answer.send(std::move(chosen)));
    // Ends the handler's closure, which drops `pending` and the dialog.
    g_signal_handlers_disconnect_by_data(dialog, data);
}

void open_dialog(framework::App& app, const std::string& window, PickKind kind,
                 std::unique_ptr<Pending> pending) {
    framework::expect_gui_thread();
    GtkWindow* parent = nullptr;
    // With no such window, no web view or no real toplevel, `parent` stays null and the dialog
    // opens without one.
    if (auto* calling = app.window(window))
        if (auto* view = calling->native_web_view())
            if (GtkWidget* top = gtk_widget_get_toplevel(reinterpret_cast<GtkWidget*>(view)); GTK_IS_WINDOW(top)) parent = GTK_WINDOW(top);
    const auto action = kind == PickKind::folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    pending->dialog = gtk_file_chooser_native_new(nullptr, parent, action, nullptr, nullptr);
    // Copied out because `pending` is empty after the release below, while the dialog is still
    // needed to be shown.
    auto* dialog = pending->dialog;
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), kind == PickKind::files);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // From here the closure owns the Pending and the Pending owns the dialog. That ring is broken
    // by the disconnect in on_response.
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), pending.release(), drop_pending,
                          GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

std::uint64_t record_now(const rt::Clock& clock) { return session::unix_secs(clock); }

std::uint64_t record_now(const AgentsState& state) { return record_now(state.clock()); }

asio::awaitable<std::expected<Paths, std::string>> pick_native(framework::App& app, std::string window, PickKind kind) {
    auto [sender, receiver] = rt::oneshot<Paths>();
    auto* views = app.try_state<browser_view::BrowserHost>();
    if (views != nullptr) views->hide_all();
    // Pending can only be moved; the shared wrapper keeps the lambda copyable. The lambda moves
    // the Pending out, so it can open one dialog only.
    auto pending = std::make_shared<std::unique_ptr<Pending>>(std::make_unique<Pending>(std::move(sender)));
    framework::run_on_gui([&app, window = std::move(window), kind, pending] {
        open_dialog(app, window, kind, std::move(*pending));
    });
    auto answer = co_await receiver.receive();
    // Restored before the answer is examined, so a failed wait does not leave the views hidden.
    if (views != nullptr) views->restore();
    if (!answer) co_return std::unexpected(std::string{"picker closed"});
    co_return std::move(*answer);
}

// Works with the path validate_cwd returns, not the one passed in: that path is stamped with the
// current second, committed to agents/repos.json and returned. A failed check or commit returns
// its error and no path.
std::expected<fs::path, std::string> record_folder(framework::App& app, const fs::path& folder) {
    auto& state = app.state<AgentsState>();
    auto checked = session::validate_cwd(folder.string(), state.home().string());
    if (!checked) return std::unexpected(std::move(checked.error()));
    const auto now = record_now(state);
    auto recorded = app.state<repos::ReposState>().repos.with([&](repos::Repos& record) {
        return record.commit(state.data_dir() / "agents" / "repos.json",
                             [&](repos::Repos& copy) -> std::expected<repos::RepoEntry, std::string> {
                                 return copy.touch_at(*checked, now);
                             });
    });
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return std::move(*checked);
}

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_pick_files(framework::App& app,
                                                                                     std::string window,
                                                                                     std::string kind) {
    // Tested before the dialog opens, so a wrong word never bothers the person.
    if (kind != "files" && kind != "folder") co_return std::unexpected("unknown picker kind " + kind);
    const auto as = kind == "folder" ? PickKind::folder : PickKind::files;
    auto chosen = co_await account_neighbours(app).pick(app, std::move(window), as);
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    auto out = nlohmann::ordered_json::array();
    for (const auto& path : *chosen) {
        if (as == PickKind::files) {
            out.push_back(path.string());
            continue;
        }
        // Recording does file work, so it leaves the coroutine's thread. `path` points into
        // `chosen`, which outlives the await. An error ends the command, and no list is returned.
        auto recorded = co_await rt::blocking(app.state<rt::Runtime>(), [&app, &path] { return record_folder(app, path); });
        if (!recorded) co_return std::unexpected(std::move(recorded.error()));
        out.push_back(recorded->string());
    }
    co_return out;
}

}  // namespace corvane::agents::commands
