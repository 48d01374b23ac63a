/*
 * Plays systemd's manager on the session bus, from a thread with a GLib main context of its own.
 * The constructor starts that thread and waits until serve has registered the objects and owns the
 * bus name, or has failed. A method call is logged by Impl::method, may be silenced or delayed by
 * the script, and is then answered by Impl::answer or a handler it picks; property reads are
 * logged and answered from the same state. Script, log and transient units are shared with the
 * test's thread under one mutex. Given a tree, scopes and slices also get cgroup folders there.
 */
#include "support/fake_systemd.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::support {

namespace {

// Also what Impl::property compares against to tell the manager from the units.
constexpr const char* manager_path = "/org/freedesktop/systemd1";

// GDBus checks incoming calls against this text and refuses an unknown method or wrong argument
// types itself. The fixed format strings in describe and the handlers rely on that, so a signature
// changed here must change there too.
constexpr const char* manager_xml = R"xml(<node>
  <interface name="org.freedesktop.systemd1.Manager">
    <property name="Version" type="s" access="read"/>
    <property name="Environment" type="as" access="read"/>
    <method name="LoadUnit"><arg name="name" type="s" direction="in"/><arg name="unit" type="o" direction="out"/></method>
    <method name="GetUnit"><arg name="name" type="s" direction="in"/><arg name="unit" type="o" direction="out"/></method>
    <method name="GetUnitFileState"><arg name="file" type="s" direction="in"/><arg name="state" type="s" direction="out"/></method>
    <method name="Reload"/>
    <method name="EnableUnitFiles">
      <arg name="files" type="as" direction="in"/><arg name="runtime" type="b" direction="in"/>
      <arg name="force" type="b" direction="in"/><arg name="carries_install_info" type="b" direction="out"/>
      <arg name="changes" type="a(sss)" direction="out"/>
    </method>
    <method name="DisableUnitFiles">
      <arg name="files" type="as" direction="in"/><arg name="runtime" type="b" direction="in"/>
      <arg name="changes" type="a(sss)" direction="out"/>
    </method>
    <method name="ResetFailedUnit"><arg name="name" type="s" direction="in"/></method>
    <method name="StartUnit">
      <arg name="name" type="s" direction="in"/><arg name="mode" type="s" direction="in"/>
      <arg name="job" type="o" direction="out"/>
    </method>
    <method name="StartTransientUnit">
      <arg name="name" type="s" direction="in"/><arg name="mode" type="s" direction="in"/>
      <arg name="properties" type="a(sv)" direction="in"/><arg name="aux" type="a(sa(sv))" direction="in"/>
      <arg name="job" type="o" direction="out"/>
    </method>
    <method name="StopUnit">
      <arg name="name" type="s" direction="in"/><arg name="mode" type="s" direction="in"/>
      <arg name="job" type="o" direction="out"/>
    </method>
    <method name="KillUnit">
      <arg name="name" type="s" direction="in"/><arg name="whom" type="s" direction="in"/>
      <arg name="signal" type="i" direction="in"/>
    </method>
    <method name="SetUnitProperties">
      <arg name="name" type="s" direction="in"/><arg name="runtime" type="b" direction="in"/>
      <arg name="properties" type="a(sv)" direction="in"/>
    </method>
    <method name="ListUnitsByPatterns">
      <arg name="states" type="as" direction="in"/><arg name="patterns" type="as" direction="in"/>
      <arg name="units" type="a(ssssssouso)" direction="out"/>
    </method>
  </interface>
</node>)xml";

// Registered for both the watched unit and the graphical target. Impl::property looks only at the
// property's name, so names must stay distinct across the two interfaces.
constexpr const char* unit_xml = R"xml(<node>
  <interface name="org.freedesktop.systemd1.Unit">
    <property name="LoadState" type="s" access="read"/>
    <property name="ActiveState" type="s" access="read"/>
    <property name="StateChangeTimestamp" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.systemd1.Service">
    <property name="Result" type="s" access="read"/>
    <property name="NRestarts" type="u" access="read"/>
  </interface>
</node>)xml";

// systemd's object path escaping of a unit name.
std::string unit_path(std::string_view name) {
    std::string path = "/org/freedesktop/systemd1/unit/";
    constexpr const char* hex = "0123456789abcdef";
    for (const char c : name) {
        // Made unsigned because a byte above 0x7F may be a negative char, and shifting that would
        // index outside the hex digits.
        const auto byte = static_cast<unsigned char>(c);
        if (g_ascii_isalnum(c)) {
            path += c;
        } else {
            // For example '-' is 0x2D and '.' is 0x2E, so "app-1.scope" ends the path as
            // "app_2d1_2escope".
            path += '_';
            path += hex[byte >> 4];
            path += hex[byte & 0xF];
        }
    }
    return path;
}

// The caller owns the result and releases it with g_dbus_node_info_unref.
GDBusNodeInfo* parse_xml(const char* xml) {
    GError* error = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, &error);
    if (info == nullptr) {
        // Copied because the error, and its text with it, is freed before the throw.
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("fake systemd: bad introspection: " + message);
    }
    return info;
}

// on_introspect hands out exactly the interfaces at index 0 and 1, so both must stay here, and
// neither has methods because transient_vtable has no method handler.
constexpr const char* transient_xml = R"xml(<node>
  <interface name="org.freedesktop.systemd1.Unit">
    <property name="LoadState" type="s" access="read"/>
    <property name="ActiveState" type="s" access="read"/>
  </interface>
  <interface name="org.freedesktop.systemd1.Scope">
    <property name="OOMPolicy" type="s" access="read"/>
  </interface>
</node>)xml";

// How long stop_unit leaves a scope's processes between SIGTERM and SIGKILL.
constexpr auto stop_timeout = std::chrono::seconds(10);

std::string printed(GVariant* value) {
    // FALSE leaves out type prefixes: a 64-bit 5 prints as 5, not as "uint64 5". Strings keep
    // their quotes.
    gchar* text = g_variant_print(value, FALSE);
    std::string out = text;
    g_free(text);
    return out;
}

// "Name=value" for each entry of an a(sv) list.
std::string describe_properties(GVariant* list) {
    // Each entry brings its own leading space, so the result can be appended straight to a call's
    // text, and an empty list adds nothing. MemoryMax of 100 gives " MemoryMax=100".
    std::string out;
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    // The name is borrowed from the list, but the value comes with a reference of its own, which
    // the loop must drop.
    while (g_variant_iter_next(&iter, "(&sv)", &name, &value)) {
        out += ' ';
        out += name;
        out += '=';
        out += printed(value);
        g_variant_unref(value);
    }
    return out;
}

// Accepts only the unsigned 64-bit type; a number of another width counts as no number, and
// control_of then ignores the property.
std::optional<std::uint64_t> number_of(GVariant* value) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64)) return g_variant_get_uint64(value);
    return std::nullopt;
}

// systemd writes "no limit" as the largest 64-bit number, where the kernel's file shows the word
// max.
std::string limit_text(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? std::string{"max"} : std::to_string(value);
}

// The control file a unit property sets, and what the kernel shows in it.
std::optional<std::pair<std::string, std::string>> control_of(std::string_view name, GVariant* value) {
    // A CPUQuotaPerSecUSec of 500000, half a CPU, becomes "50000 100000" in cpu.max. A property
    // that is not a 64-bit number, or not named below, has no file and gives nothing.
    const auto number = number_of(value);
    if (!number) return std::nullopt;
    if (name == "MemoryMax") return std::pair{std::string{"memory.max"}, limit_text(*number)};
    if (name == "MemoryHigh") return std::pair{std::string{"memory.high"}, limit_text(*number)};
    if (name == "MemorySwapMax") return std::pair{std::string{"memory.swap.max"}, limit_text(*number)};
    if (name == "TasksMax") return std::pair{std::string{"pids.max"}, limit_text(*number)};
    if (name == "CPUWeight") return std::pair{std::string{"cpu.weight"}, std::to_string(*number)};
    // systemd's period is 100 ms: a quota per second of q µs is q / 10 µs per period.
    if (name == "CPUQuotaPerSecUSec") return std::pair{std::string{"cpu.max"}, std::to_string(*number / 10) + " 100000"};
    if (name == "IOWeight") return std::pair{std::string{"io.weight"}, "default " + std::to_string(*number)};
    return std::nullopt;
}

// A folder of the kernel's cgroup2 file system, not a plain one standing in.
bool is_cgroupfs(const std::filesystem::path& folder) {
    constexpr long cgroup2_magic = 0x63677270;
    struct statfs info{};
    // A folder that does not exist makes statfs fail and so counts as a plain one.
    return ::statfs(folder.c_str(), &info) == 0 && static_cast<long>(info.f_type) == cgroup2_magic;
}

// A missing file gives an empty list, the same as a group without processes.
std::vector<pid_t> procs_in(const std::filesystem::path& folder) {
    std::vector<pid_t> out;
    std::ifstream file{folder / "cgroup.procs"};
    for (long pid = 0; file >> pid;) out.push_back(static_cast<pid_t>(pid));
    return out;
}

// A real group takes each pid in a write of its own; a plain folder gets the list.
void put_procs(const std::filesystem::path& folder, const std::vector<std::uint32_t>& pids) {
    const auto file = folder / "cgroup.procs";
    if (is_cgroupfs(folder)) {
        for (const auto pid : pids) {
            // Opened afresh for each pid, and the outcome of the write is ignored: a process that
            // has already exited is refused by the kernel without keeping the others out.
            const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) continue;
            const auto text = std::to_string(pid);
            [[maybe_unused]] const auto written = ::write(fd, text.data(), text.size());
            ::close(fd);
        }
        return;
    }
    // Appends, so pids listed earlier stay, as they would in a real group.
    std::ofstream out{file, std::ios::app};
    for (const auto pid : pids) out << pid << '\n';
}

// Replaces the former text in a plain folder, creating the file when needed. Failure is silent, so
// a caller learns nothing of a refused value.
void write_control(const std::filesystem::path& folder, const std::string& file, const std::string& text) {
    // In a real group a file of an absent controller cannot be made; that is the kernel's answer.
    const int fd = ::open((folder / file).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string line = text + "\n";
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

void remove_folder(const std::filesystem::path& folder) {
    std::error_code error;
    // The kernel's control files cannot be unlinked; rmdir removes a group with them, provided no
    // process or child group is left. A plain folder holds ordinary files that must be deleted
    // first.
    if (is_cgroupfs(folder))
        ::rmdir(folder.c_str());
    else
        std::filesystem::remove_all(folder, error);
}

// Two names come out as "a.service,b.service", and an empty array as an empty string.
std::string join_strv(GVariant* strv) {
    std::string out;
    gsize count = 0;
    // Only the array is allocated; its strings still belong to the variant. Hence a single g_free,
    // and no use of the items once the variant is gone.
    const gchar** items = g_variant_get_strv(strv, &count);
    for (gsize i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        out += items[i];
    }
    g_free(items);
    return out;
}

}  // namespace

// All the state of the fake, at a fixed heap address because the thread and the GDBus callbacks
// hold a raw pointer to it. Handlers run on the fake's own thread and the public methods on the
// caller's, so whatever both touch is guarded by mutex. The mutex is not recursive, which is why
// some helpers lock for themselves and others say that the caller holds it.
struct FakeSystemd::Impl {
    // Name and object path of the watched unit, set before the thread starts and not changed
    // afterwards.
    std::string unit;
    std::string unit_object;
    std::string target_object = unit_path("graphical-session.target");

    mutable std::mutex mutex;
    std::condition_variable ready_changed;
    FakeManagerScript script;         // guarded by mutex
    std::vector<std::string> calls;   // guarded by mutex
    // Set on failure as well as on success, and it only ends the constructor's wait; setup_failure
    // tells which it was and stays empty on success.
    bool ready = false;               // guarded by mutex
    std::string setup_failure;        // guarded by mutex

    GDBusNodeInfo* transient_info = nullptr;  // set before the loop runs
    // A context of its own keeps the fake's callbacks off the default one, which the code under
    // test may be running.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;

    // Takes the mutex itself, so it must not be called with it held.
    void record(std::string call) {
        std::lock_guard lock{mutex};
        calls.push_back(std::move(call));
    }

    // A scripted failure for `member`, if any.
    bool fails(const std::string& member, GDBusMethodInvocation* invocation) {
        std::string message;
        {
            std::lock_guard lock{mutex};
            auto found = script.failures.find(member);
            if (found == script.failures.end()) return false;
            // Copied out so that the reply is sent without the lock.
            message = found->second;
        }
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.systemd1.Failed", message.c_str());
        return true;
    }

    // A unit made by StartTransientUnit or listed in the script's units.
    struct Transient {
        std::string state = "active";
        std::optional<std::filesystem::path> folder{};  // a scope's, or a slice's once realised
        // One entry per file, holding the text that was asked for. Kept even without a folder, so
        // that realise can write it later.
        std::vector<std::pair<std::string, std::string>> controls{};  // file, text
        std::string oom_policy = "stop";
    };
    // A map keeps its entries in place as others are added, so a reference to one stays valid
    // until that entry is erased.
    std::map<std::string, Transient> transients;         // guarded by mutex
    // The destructor releases these once the thread has ended.
    std::vector<GDBusMethodInvocation*> silenced;          // guarded by mutex; never answered

    // Answers and gives up the invocation; callers release the mutex first.
    void no_such_unit(GDBusMethodInvocation* invocation, const std::string& name) {
        const std::string text = "Unit " + name + " not loaded.";
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.systemd1.NoSuchUnit", text.c_str());
    }

    // The folder of a slice under the manager's app.slice; the caller holds mutex.
    std::optional<std::filesystem::path> slice_folder(const std::string& slice) const {
        if (!script.tree) return std::nullopt;
        // Joined as text because path's own / would let a manager_cgroup with a leading slash
        // replace the tree. Tree "/t", group "/m" and "a.slice" give "/t/m/app.slice/a.slice".
        return std::filesystem::path{script.tree->string() + script.manager_cgroup + "/app.slice/" + slice};
    }

    // The caller holds mutex.
    void set_control(Transient& unit, const std::string& file, const std::string& text) {
        // A second value for the same file replaces the first, so setting MemoryMax twice leaves
        // one entry with the later text.
        auto same = std::find_if(unit.controls.begin(), unit.controls.end(), [&](const auto& c) { return c.first == file; });
        if (same != unit.controls.end())
            same->second = text;
        else
            unit.controls.emplace_back(file, text);
        if (unit.folder) show(*unit.folder, file, text);
    }

    // What the kernel shows; the caller holds mutex.
    void show(const std::filesystem::path& folder, const std::string& file, const std::string& text) const {
        // The script can keep a file from appearing or put another text in it, as a kernel without
        // the controller or with a different limit would. The unit's controls still hold what was
        // asked for.
        if (script.hidden.contains(file)) return;
        const auto instead = script.shown.find(file);
        write_control(folder, file, instead != script.shown.end() ? instead->second : text);
    }

    // Takes the unit's properties; the caller holds mutex.
    void take_properties(Transient& unit, GVariant* list) {
        // Numeric limits become control files and OOMPolicy is remembered. Other properties are
        // passed over; start_transient reads PIDs and Slice itself.
        GVariantIter iter;
        g_variant_iter_init(&iter, list);
        const gchar* name = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(&iter, "(&sv)", &name, &value)) {
            if (auto control = control_of(name, value)) set_control(unit, control->first, control->second);
            if (std::string_view{name} == "OOMPolicy" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                unit.oom_policy = g_variant_get_string(value, nullptr);
            g_variant_unref(value);
        }
    }

    // systemd makes a slice's folder when the first unit lands in it.
    void realise(const std::string& slice) {
        // The caller holds mutex. Without a tree there are no folders and nothing happens.
        auto folder = slice_folder(slice);
        if (!folder) return;
        std::error_code error;
        // Made even for a slice that is no transient unit, since a scope may name one that was
        // never started here.
        std::filesystem::create_directories(*folder, error);
        auto found = transients.find(slice);
        // A slice that already has its folder had its files written as they were set, so only the
        // first unit to land writes the stored ones.
        if (found == transients.end() || found->second.folder) return;
        found->second.folder = *folder;
        // Limits given to the slice before it had a folder reach the disk here, in the order they
        // were first set.
        for (const auto& [file, text] : found->second.controls) show(*folder, file, text);
    }

    // Turns a call into the one line that take_calls returns. Tests compare these texts, so a
    // changed word or order here shows up there. A member without a branch, such as Reload, is
    // logged as its bare name.
    std::string describe(const std::string& member, GVariant* parameters) const {
        if (member == "LoadUnit" || member == "GetUnit" || member == "GetUnitFileState" || member == "ResetFailedUnit") {
            // Formats with & borrow the string from the parameters, so there is nothing to free;
            // those with @ below return a reference that must be dropped.
            const gchar* name = nullptr;
            g_variant_get(parameters, "(&s)", &name);
            return member + " " + name;
        }
        if (member == "EnableUnitFiles") {
            GVariant* files = nullptr;
            gboolean runtime = FALSE;
            gboolean force = FALSE;
            g_variant_get(parameters, "(@asbb)", &files, &runtime, &force);
            // For one file, not runtime but forced, this gives "EnableUnitFiles a.service
            // persistent force".
            auto text = "EnableUnitFiles " + join_strv(files) + (runtime ? " runtime" : " persistent") +
                        (force ? " force" : " noforce");
            g_variant_unref(files);
            return text;
        }
        if (member == "DisableUnitFiles") {
            GVariant* files = nullptr;
            gboolean runtime = FALSE;
            g_variant_get(parameters, "(@asb)", &files, &runtime);
            auto text = "DisableUnitFiles " + join_strv(files) + (runtime ? " runtime" : " persistent");
            g_variant_unref(files);
            return text;
        }
        if (member == "StartUnit" || member == "StopUnit") {
            const gchar* name = nullptr;
            const gchar* mode = nullptr;
            g_variant_get(parameters, "(&s&s)", &name, &mode);
            return member + " " + name + " " + mode;
        }
        if (member == "StartTransientUnit") {
            const gchar* name = nullptr;
            const gchar* mode = nullptr;
            GVariant* list = nullptr;
            // The null skips the auxiliary units, which therefore do not show in the log.
            g_variant_get(parameters, "(&s&s@a(sv)@a(sa(sv)))", &name, &mode, &list, nullptr);
            auto text = member + " " + name + " " + mode + describe_properties(list);
            g_variant_unref(list);
            return text;
        }
        if (member == "SetUnitProperties") {
            const gchar* name = nullptr;
            gboolean runtime = FALSE;
            GVariant* list = nullptr;
            g_variant_get(parameters, "(&sb@a(sv))", &name, &runtime, &list);
            auto text = member + " " + name + (runtime ? " runtime" : " persistent") + describe_properties(list);
            g_variant_unref(list);
            return text;
        }
        if (member == "KillUnit") {
            const gchar* name = nullptr;
            const gchar* whom = nullptr;
            gint32 signal = 0;
            g_variant_get(parameters, "(&s&si)", &name, &whom, &signal);
            // Signal 9 to all of a scope reads "KillUnit a.scope all 9".
            return member + " " + name + " " + whom + " " + std::to_string(signal);
        }
        if (member == "ListUnitsByPatterns") {
            GVariant* states = nullptr;
            GVariant* patterns = nullptr;
            g_variant_get(parameters, "(@as@as)", &states, &patterns);
            // The brackets keep an empty state list visible: "ListUnitsByPatterns [] app-*".
            auto text = member + " [" + join_strv(states) + "] " + join_strv(patterns);
            g_variant_unref(states);
            g_variant_unref(patterns);
            return text;
        }
        return member;
    }

    void method(const gchar* member_name, GVariant* parameters, GDBusMethodInvocation* invocation) {
        const std::string member{member_name};
        // Logged before anything else, so calls that are silenced, delayed or made to fail are in
        // the log too, at the time they arrived.
        record(describe(member, parameters));
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock{mutex};
            if (script.silent.contains(member)) {
                // The handler owns the invocation until it is answered. Storing it keeps the call
                // open, and the client waits until its own timeout.
                silenced.push_back(invocation);
                return;
            }
            if (auto found = script.delays.find(member); found != script.delays.end()) delay = found->second;
        }
        if (delay.count() <= 0) {
            answer(member, parameters, invocation);
            return;
        }
        // What a delayed answer needs. The destroy callback frees it whether or not the timer ever
        // fired.
        struct Later {
            Impl* impl;
            std::string member;
            GVariant* parameters;
            GDBusMethodInvocation* invocation;
        };
        // GDBus lends the parameters only for the length of the callback, so they need a reference
        // to last until the timer fires.
        auto* later = new Later{this, member, g_variant_ref(parameters), invocation};
        GSource* timer = g_timeout_source_new(static_cast<guint>(delay.count()));
        g_source_set_callback(
            timer,
            [](gpointer data) -> gboolean {
                auto* held = static_cast<Later*>(data);
                // Answering uses up the invocation. Emptying the pointer first tells the destroy
                // callback below not to release it a second time.
                held->impl->answer(held->member, held->parameters, std::exchange(held->invocation, nullptr));
                return G_SOURCE_REMOVE;
            },
            later,
            [](gpointer data) {
                auto* held = static_cast<Later*>(data);
                g_variant_unref(held->parameters);
                // Still set only when the timer was destroyed before firing; the call then goes
                // unanswered.
                if (held->invocation != nullptr) g_object_unref(held->invocation);
                delete held;
            });
        attach_timer(timer);
    }

    // Timers still pending when the loop ends are destroyed on this thread,
    // with what they hold, before the context's last reference can drop on
    // another one (a bus worker's, or the test's).
    std::vector<GSource*> timers;  // the fake's own thread only

    void attach_timer(GSource* timer) {
        // Attaching gives the context its own reference. The one from creation stays in the list,
        // so a timer that has fired can still be examined in drop_timers.
        g_source_attach(timer, context);
        timers.push_back(timer);
    }

    void drop_timers() {
        for (GSource* timer : timers) {
            // Fired timers are already destroyed. Destroying a pending one runs its destroy
            // callback, which frees what it holds without doing its work.
            if (!g_source_is_destroyed(timer)) g_source_destroy(timer);
            g_source_unref(timer);
        }
        timers.clear();
    }

    // Runs `work` on the fake's own thread `after` from now.
    template <typename F>
    void later(std::chrono::milliseconds after, F work) {
        // Moved to the heap because it outlives this call, and deleted by the destroy callback
        // whether it ran or not. Must be called on the fake's own thread, since the timer list has
        // no lock.
        auto* held = new F{std::move(work)};
        GSource* timer = g_timeout_source_new(static_cast<guint>(after.count()));
        g_source_set_callback(
            timer,
            [](gpointer data) -> gboolean {
                (*static_cast<F*>(data))();
                return G_SOURCE_REMOVE;
            },
            held, [](gpointer data) { delete static_cast<F*>(data); });
        attach_timer(timer);
    }

    // The listed files take `state`; the watched unit's whenever a file
    // outside the per-unit table is listed.
    void set_file_states(GVariant* parameters, const std::string& state) {
        // The file list is the first argument of both EnableUnitFiles and DisableUnitFiles, so one
        // reader serves both.
        GVariant* files = g_variant_get_child_value(parameters, 0);
        gsize count = 0;
        const gchar** names = g_variant_get_strv(files, &count);
        std::lock_guard lock{mutex};
        // An empty list counts as the watched unit.
        bool watched = count == 0;
        for (gsize i = 0; i < count; ++i) {
            const std::string name{names[i]};
            // The watched unit is never looked up in the table, just as GetUnitFileState does not
            // look there for it. A file in the table changes only its own entry, while one that
            // nobody knows changes the watched unit's state.
            if (name != unit && script.unit_file_states.contains(name))
                script.unit_file_states[name] = state;
            else
                watched = true;
        }
        if (watched) script.unit_file_state = state;
        g_free(names);
        g_variant_unref(files);
    }

    // Runs on the fake's thread, either directly from method or from a delay timer, and each path
    // answers the invocation exactly once.
    void answer(const std::string& member, GVariant* parameters, GDBusMethodInvocation* invocation) {
        // Checked before anything is done, so a call that is scripted to fail leaves the units as
        // they were.
        if (fails(member, invocation)) return;
        if (member == "StartTransientUnit") return start_transient(parameters, invocation);
        if (member == "StopUnit") return stop_unit(parameters, invocation);
        if (member == "KillUnit") return kill_unit(parameters, invocation);
        if (member == "SetUnitProperties") return set_properties(parameters, invocation);
        if (member == "ListUnitsByPatterns") return list_units(parameters, invocation);
        if (member == "LoadUnit" || member == "GetUnit" || member == "GetUnitFileState" ||
            member == "ResetFailedUnit") {
            const gchar* name = nullptr;
            g_variant_get(parameters, "(&s)", &name);
            const std::string asked{name};
            // Each branch unlocks before it replies, having copied what the reply needs.
            std::unique_lock lock{mutex};
            if (member == "LoadUnit") {
                // Any name gets a path, known or not; only GetUnit reports a unit that is not
                // loaded.
                const std::string path = asked == unit ? unit_object : unit_path(asked);
                lock.unlock();
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
                return;
            }
            if (member == "GetUnit") {
                // Transient units come first, so one with the watched unit's name would be
                // answered from here.
                if (transients.contains(asked)) {
                    const auto path = unit_path(asked);
                    lock.unlock();
                    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
                    return;
                }
                // The watched unit counts as loaded only while the script holds a state for it,
                // whereas the graphical target always does.
                const bool loaded = (asked == unit && script.unit) || asked == "graphical-session.target";
                const std::string path = asked == unit ? unit_object : target_object;
                lock.unlock();
                if (!loaded) {
                    no_such_unit(invocation, asked);
                    return;
                }
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
                return;
            }
            if (member == "GetUnitFileState") {
                // The watched unit has a field of its own and other names are looked up in the
                // table. A missing state is answered as a file that was not found.
                std::optional<std::string> state = script.unit_file_state;
                if (asked != unit) {
                    const auto found = script.unit_file_states.find(asked);
                    state = found != script.unit_file_states.end() ? std::optional{found->second} : std::nullopt;
                }
                lock.unlock();
                if (!state) {
                    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.FileNotFound",
                                                               "No such file or directory");
                    return;
                }
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", state->c_str()));
                return;
            }
            if (auto found = transients.find(asked); found != transients.end()) {
                // A failed transient unit disappears altogether, which frees its name for
                // StartTransientUnit. One in another state is left alone, and the reply is a
                // success either way.
                if (found->second.state == "failed") transients.erase(found);
            } else if (asked == unit && script.unit && script.unit->active_state == "failed") {
                // The watched unit is not dropped; it falls back to inactive with a clean result.
                script.unit->active_state = "inactive";
                script.unit->result = "success";
            }
            lock.unlock();
            // A null value sends the empty reply of a method without output arguments.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (member == "Reload") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (member == "EnableUnitFiles") {
            set_file_states(parameters, "enabled");
            // The null stands for an empty array, so the client is told that no links changed.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ba(sss))", TRUE, nullptr));
            return;
        }
        if (member == "DisableUnitFiles") {
            set_file_states(parameters, "disabled");
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(sss))", nullptr));
            return;
        }
        if (member == "StartUnit") {
            const gchar* name = nullptr;
            const gchar* mode = nullptr;
            g_variant_get(parameters, "(&s&s)", &name, &mode);
            {
                std::lock_guard lock{mutex};
                // Other names get the same job reply but change nothing.
                if (name == unit) {
                    // Starting a watched unit that was not loaded creates its state, so GetUnit
                    // finds it from now on.
                    if (!script.unit) script.unit.emplace();
                    script.unit->active_state = "active";
                }
            }
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(o)", "/org/freedesktop/systemd1/job/1"));
            return;
        }
        // Reached only by a method that manager_xml declares but no branch above handles.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   member.c_str());
    }

    // Makes the unit, then its folder, then its limits, and moves the processes in last.
    void start_transient(GVariant* parameters, GDBusMethodInvocation* invocation) {
        const gchar* name_text = nullptr;
        const gchar* mode = nullptr;
        GVariant* list = nullptr;
        g_variant_get(parameters, "(&s&s@a(sv)@a(sa(sv)))", &name_text, &mode, &list, nullptr);
        const std::string name{name_text};
        std::vector<std::uint32_t> pids;
        // Used when the properties name no slice.
        std::string slice = "app.slice";
        GVariantIter iter;
        g_variant_iter_init(&iter, list);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(&iter, "(&sv)", &key, &value)) {
            if (std::string_view{key} == "PIDs" && g_variant_is_of_type(value, G_VARIANT_TYPE("au"))) {
                gsize count = 0;
                const auto* numbers = static_cast<const guint32*>(g_variant_get_fixed_array(value, &count, sizeof(guint32)));
                // The numbers lie inside the value, so they are copied before it is released.
                pids.assign(numbers, numbers + count);
            }
            if (std::string_view{key} == "Slice" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                slice = g_variant_get_string(value, nullptr);
            g_variant_unref(value);
        }
        std::unique_lock lock{mutex};
        // A failed unit still holds its name, so it has to be reset before it can be started
        // again.
        if (transients.contains(name)) {
            lock.unlock();
            g_variant_unref(list);
            const std::string text = "Unit " + name + " already exists.";
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.systemd1.UnitExists", text.c_str());
            return;
        }
        Transient& made = transients[name];
        // Only a scope gets its folder at once. A slice just stores its limits until a scope lands
        // in it.
        if (name.ends_with(".scope")) {
            // Has to come first: create_directory makes a single level and would fail without the
            // slice's folder.
            realise(slice);
            if (auto parent = slice_folder(slice)) {
                made.folder = *parent / name;
                std::error_code error;
                std::filesystem::create_directory(*made.folder, error);
            }
        }
        // After the folder is known, so that set_control writes a scope's limits immediately and
        // they are in place before any process enters.
        take_properties(made, list);
        g_variant_unref(list);
        // Copied because the files of the processes are written after the lock is released.
        const auto folder = made.folder;
        const auto delay = script.procs_delay;
        lock.unlock();
        if (folder && !pids.empty()) {
            // With a delay the client has its reply while the scope is still empty, as when
            // processes are moved late.
            if (delay.count() > 0)
                later(delay, [folder = *folder, pids] { put_procs(folder, pids); });
            else
                put_procs(*folder, pids);
        }
        // The job path is a fixed text with no object behind it.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/org/freedesktop/systemd1/job/2"));
    }

    void stop_unit(GVariant* parameters, GDBusMethodInvocation* invocation) {
        const gchar* name_text = nullptr;
        g_variant_get(parameters, "(&s&s)", &name_text, nullptr);
        const std::string name{name_text};
        // The lookup and the removal happen under one lock, so the unit cannot change between
        // them.
        std::unique_lock lock{mutex};
        auto found = transients.find(name);
        if (found == transients.end()) {
            lock.unlock();
            no_such_unit(invocation, name);
            return;
        }
        // Copied before the erase below destroys the entry that holds it.
        const auto folder = found->second.folder;
        // A failed unit stays listed after a stop until ResetFailedUnit removes it; others are
        // gone from the list before their processes have ended.
        if (found->second.state != "failed") transients.erase(found);
        lock.unlock();
        // Stopping a slice only forgets it: its folder stays and nothing in it is signalled.
        if (folder && name.ends_with(".scope")) {
            // Read now, because the delayed step needs the members as they were at the stop.
            const auto pids = procs_in(*folder);
            for (const auto pid : pids) ::kill(pid, SIGTERM);
            later(std::chrono::duration_cast<std::chrono::milliseconds>(stop_timeout), [folder = *folder, pids] {
                for (const auto pid : pids) ::kill(pid, SIGKILL);
                // Reaches processes that joined the group after the first signal.
                for (const auto pid : procs_in(folder)) ::kill(pid, SIGKILL);
                // Comes after the kills, since a real group can be removed only once it is empty.
                remove_folder(folder);
            });
        }
        // The reply does not wait for the processes: the kill and the removal follow ten seconds
        // later.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/org/freedesktop/systemd1/job/3"));
    }

    // Signals the processes and leaves the unit's record unchanged, so it stays active in later
    // answers.
    void kill_unit(GVariant* parameters, GDBusMethodInvocation* invocation) {
        const gchar* name_text = nullptr;
        gint32 signal = 0;
        // The null skips whom, which appears only in the log; the signal goes to the whole group.
        g_variant_get(parameters, "(&s&si)", &name_text, nullptr, &signal);
        const std::string name{name_text};
        std::unique_lock lock{mutex};
        auto found = transients.find(name);
        if (found == transients.end()) {
            lock.unlock();
            no_such_unit(invocation, name);
            return;
        }
        const auto folder = found->second.folder;
        lock.unlock();
        // Without a folder no processes are known, and the call still succeeds.
        if (folder) {
            // The kernel's cgroup.kill reaches every member, wherever its group or session.
            if (signal == SIGKILL && is_cgroupfs(*folder))
                write_control(*folder, "cgroup.kill", "1");
            else
                for (const auto pid : procs_in(*folder)) ::kill(pid, signal);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void set_properties(GVariant* parameters, GDBusMethodInvocation* invocation) {
        const gchar* name_text = nullptr;
        GVariant* list = nullptr;
        // The runtime flag is skipped here; describe has already logged it.
        g_variant_get(parameters, "(&sb@a(sv))", &name_text, nullptr, &list);
        const std::string name{name_text};
        std::unique_lock lock{mutex};
        auto found = transients.find(name);
        // Only transient units can be changed. The watched unit is refused like an unknown one
        // unless it is also listed among them.
        if (found == transients.end()) {
            lock.unlock();
            g_variant_unref(list);
            no_such_unit(invocation, name);
            return;
        }
        // A scope may have created the slice's folder before the slice itself was started.
        // Adopting the folder here makes the new limits reach its files instead of only being
        // stored.
        if (name.ends_with(".slice") && !found->second.folder)
            if (auto folder = slice_folder(name); folder && std::filesystem::is_directory(*folder)) found->second.folder = *folder;
        take_properties(found->second, list);
        lock.unlock();
        g_variant_unref(list);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void list_units(GVariant* parameters, GDBusMethodInvocation* invocation) {
        GVariant* states = nullptr;
        GVariant* patterns = nullptr;
        g_variant_get(parameters, "(@as@as)", &states, &patterns);
        gsize pattern_count = 0;
        // The array is ours to free but its strings belong to patterns, so both are released only
        // after matching.
        const gchar** wanted = g_variant_get_strv(patterns, &pattern_count);
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ssssssouso)"));
        {
            std::lock_guard lock{mutex};
            for (const auto& [name, held] : transients) {
                // No patterns at all means every transient unit. Otherwise one match is enough and
                // ends the inner loop: "app-*.scope" takes "app-1.scope" but not "app.slice".
                bool matches = pattern_count == 0;
                for (gsize i = 0; i < pattern_count && !matches; ++i) matches = ::fnmatch(wanted[i], name.c_str(), 0) == 0;
                if (!matches) continue;
                const auto path = unit_path(name);
                // The fields follow the signature declared in manager_xml: name, description,
                // load, active and sub state, followed unit, path, then job id, type and path.
                // Zero and "/" mean that no job is pending.
                g_variant_builder_add(&builder, "(ssssssouso)", name.c_str(), "", "loaded", held.state.c_str(),
                                      held.state == "failed" ? "failed" : "running", "", path.c_str(), 0u, "", "/");
            }
        }
        g_free(wanted);
        g_variant_unref(states);
        g_variant_unref(patterns);
        // The @ puts the finished array into the reply tuple as it is, and the reply takes it
        // over.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ssssssouso))", g_variant_builder_end(&builder)));
    }

    // Locks for itself, so callers must not hold the mutex.
    GVariant* transient_property(const std::string& path, const std::string& property, GError** error) {
        std::lock_guard lock{mutex};
        for (const auto& [name, held] : transients) {
            // Only the path arrives with a read, so each name is escaped and compared until one
            // fits.
            if (unit_path(name) != path) continue;
            if (property == "LoadState") return g_variant_new_string("loaded");
            if (property == "ActiveState") return g_variant_new_string(held.state.c_str());
            // A policy set in the script overrides what the unit was given, so a test can show the
            // client another value than it asked for.
            if (property == "OOMPolicy") return g_variant_new_string(script.oom_policy.value_or(held.oom_policy).c_str());
        }
        // GDBus needs the error set whenever a getter returns null. An unknown path and an unknown
        // property both end here.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "no %s on %s", property.c_str(), path.c_str());
        return nullptr;
    }

    GVariant* property(const gchar* object_path, const gchar* interface, const gchar* name, GError** error) {
        // Must come before the lock below, because record takes the same mutex.
        record(std::string{"Get "} + interface + " " + name);
        std::lock_guard lock{mutex};
        const std::string path{object_path};
        const std::string property{name};
        if (path == manager_path) {
            // Only reads of the manager's properties are refused; method calls do not look at this
            // flag.
            if (!script.reachable) {
                g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "not reachable");
                return nullptr;
            }
            if (property == "Version") return g_variant_new_string(script.version.c_str());
            // What remains is Environment, the only other property that manager_xml declares.
            std::vector<const gchar*> entries;
            for (const auto& entry : script.environment) entries.push_back(entry.c_str());
            // The length of -1 below makes GLib count up to this null.
            entries.push_back(nullptr);
            return g_variant_new_strv(entries.data(), -1);
        }
        // The target is always loaded as far as GetUnit goes; its LoadState comes from the script
        // and the rest is fixed.
        if (path == target_object) {
            if (property == "LoadState") return g_variant_new_string(script.graphical_load_state.c_str());
            if (property == "ActiveState") return g_variant_new_string("active");
            if (property == "StateChangeTimestamp") return g_variant_new_uint64(0);
        }
        // Without a scripted state, reads on the watched unit fall through to the error, in line
        // with GetUnit.
        if (path == unit_object && script.unit) {
            const FakeUnitState& state = *script.unit;
            if (property == "LoadState") return g_variant_new_string("loaded");
            if (property == "ActiveState") return g_variant_new_string(state.active_state.c_str());
            if (property == "StateChangeTimestamp") return g_variant_new_uint64(state.state_change);
            if (property == "Result") return g_variant_new_string(state.result.c_str());
            if (property == "NRestarts") return g_variant_new_uint32(state.restarts);
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "no %s on %s", name, object_path);
        return nullptr;
    }

    void serve(const std::string& address);
};

namespace {

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<FakeSystemd::Impl*>(data)->method(member, parameters, invocation);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* name,
                 GError** error, gpointer data) {
    return static_cast<FakeSystemd::Impl*>(data)->property(path, interface, name, error);
}

// No setter, since the properties are declared read-only.
const GDBusInterfaceVTable vtable{on_method, on_get, nullptr, {}};

GVariant* on_transient_get(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* name,
                           GError** error, gpointer data) {
    auto* impl = static_cast<FakeSystemd::Impl*>(data);
    // record releases the mutex before transient_property takes it again.
    impl->record(std::string{"Get "} + interface + " " + name);
    return impl->transient_property(path, name, error);
}

const GDBusInterfaceVTable transient_vtable{nullptr, on_transient_get, nullptr, {}};

// Lists no children, so walking the tree does not reveal transient units; they are reached by
// their path alone.
gchar** on_enumerate(GDBusConnection*, const gchar*, const gchar*, gpointer) { return g_new0(gchar*, 1); }

GDBusInterfaceInfo** on_introspect(GDBusConnection*, const gchar*, const gchar*, const gchar* node, gpointer data) {
    // A null node is the root of the subtree itself, which has no interfaces.
    if (node == nullptr) return nullptr;
    auto* info = static_cast<FakeSystemd::Impl*>(data)->transient_info;
    // Two interfaces and the closing null. GDBus releases the references along with the array,
    // hence one taken for each. Every node name gets them; whether the unit exists is decided when
    // a property is read.
    auto** out = g_new0(GDBusInterfaceInfo*, 3);
    out[0] = g_dbus_interface_info_ref(info->interfaces[0]);
    out[1] = g_dbus_interface_info_ref(info->interfaces[1]);
    return out;
}

const GDBusInterfaceVTable* on_dispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                        gpointer* out_data, gpointer data) {
    *out_data = data;
    return &transient_vtable;
}

// Serves all transient units through one registration, so none has to be registered or removed as
// units come and go.
const GDBusSubtreeVTable subtree_vtable{on_enumerate, on_introspect, on_dispatch, {}};

}  // namespace

void FakeSystemd::Impl::serve(const std::string& address) {
    // GDBus delivers callbacks to the context that is the thread's default at registration, so
    // this precedes all of them, and both ways out must pop it again.
    g_main_context_push_thread_default(context);
    // Sets ready as well, so that the constructor stops waiting at once and reads the reason.
    auto fail = [this](std::string why) {
        std::lock_guard lock{mutex};
        setup_failure = std::move(why);
        ready = true;
        ready_changed.notify_all();
    };
    GError* error = nullptr;
    // A private connection rather than the process's shared one, so closing it at the end does not
    // affect other users of the bus.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        fail(std::string{"fake systemd: no bus: "} + error->message);
        g_error_free(error);
        g_main_context_pop_thread_default(context);
        return;
    }
    GDBusNodeInfo* manager = parse_xml(manager_xml);
    GDBusNodeInfo* units = parse_xml(unit_xml);
    // Set before the subtree is registered, because on_introspect reads it without a lock.
    transient_info = parse_xml(transient_xml);
    std::vector<guint> registrations;
    registrations.push_back(
        g_dbus_connection_register_object(bus, manager_path, manager->interfaces[0], &vtable, this, nullptr, nullptr));
    // Both units get both interfaces from unit_xml, and property tells them apart by path.
    for (const std::string* path : {&unit_object, &target_object})
        for (int i = 0; units->interfaces[i] != nullptr; ++i)
            registrations.push_back(g_dbus_connection_register_object(bus, path->c_str(), units->interfaces[i], &vtable,
                                                                      this, nullptr, nullptr));
    // The flag is needed because on_enumerate names no nodes. Objects registered by exact path,
    // like the two above, are tried before the subtree.
    const guint subtree = g_dbus_connection_register_subtree(bus, "/org/freedesktop/systemd1/unit", &subtree_vtable,
                                                             G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, this,
                                                             nullptr, nullptr);
    // Requested after the objects are in place, so a client that sees the name can already call
    // them.
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.systemd1", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    // Stays 0 when the request itself failed, which leads to the same failure as a name owned by
    // someone else.
    guint answer = 0;
    if (owned != nullptr) {
        g_variant_get(owned, "(u)", &answer);
        g_variant_unref(owned);
    } else {
        g_error_free(error);
    }
    if (answer != 1 /* PRIMARY_OWNER */) {
        fail("fake systemd: the manager's name is taken");
    } else {
        std::lock_guard lock{mutex};
        ready = true;
        ready_changed.notify_all();
        // The loop starts below; calls queue up on the context meanwhile.
    }
    // Blocks until the destructor's idle source quits it. On failure the loop never runs and the
    // teardown below follows at once.
    if (answer == 1) g_main_loop_run(loop);
    for (const guint id : registrations) g_dbus_connection_unregister_object(bus, id);
    if (subtree != 0) g_dbus_connection_unregister_subtree(bus, subtree);
    g_dbus_node_info_unref(manager);
    g_dbus_node_info_unref(units);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    // Runs what is already due without waiting for more, so callbacks queued before the close are
    // finished on this thread.
    while (g_main_context_iteration(context, FALSE)) {
    }
    // After the drain, because a delayed StopUnit answered there may attach another timer.
    drop_timers();
    g_main_context_pop_thread_default(context);
}

// Fills the state before the thread exists, so no lock is needed yet.
FakeSystemd::FakeSystemd(FakeManagerScript script, std::string unit) : impl_{std::make_unique<Impl>()} {
    impl_->unit = std::move(unit);
    impl_->unit_object = unit_path(impl_->unit);
    impl_->script = std::move(script);
    // Scripted units become transient units with the given state but no folder.
    for (const auto& held : impl_->script.units) impl_->transients[held.name].state = held.active_state;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) throw std::runtime_error("fake systemd: no session bus address");
    impl_->thread = std::thread{[impl = impl_.get(), bus = std::string{address}] { impl->serve(bus); }};
    std::unique_lock lock{impl_->mutex};
    // The predicate covers a thread that became ready before this wait began, whose notification
    // would otherwise be missed.
    const bool came = impl_->ready_changed.wait_for(lock, std::chrono::seconds(10), [&] { return impl_->ready; });
    std::string failure = came ? impl_->setup_failure : "fake systemd: the bus did not answer";
    // Released before the join, since the thread may still need the mutex to finish.
    lock.unlock();
    if (!failure.empty()) {
        // Destroying a std::thread that was not joined ends the program, so this has to precede
        // the throw.
        impl_->thread.join();
        throw std::runtime_error(failure);
    }
}

FakeSystemd::~FakeSystemd() {
    // The quit is sent as an event rather than called directly: a quit that arrives before
    // g_main_loop_run would be lost, while the source waits in the context until the loop runs.
    GSource* stop = g_idle_source_new();
    g_source_set_callback(
        stop,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        impl_->loop, nullptr);
    g_source_attach(stop, impl_->context);
    // The context keeps its own reference until the source has run.
    g_source_unref(stop);
    // Everything below is touched without a lock, which holds only once the thread has ended.
    impl_->thread.join();
    for (auto* invocation : impl_->silenced) g_object_unref(invocation);
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
    if (impl_->transient_info != nullptr) g_dbus_node_info_unref(impl_->transient_info);
}

// Replaces the whole script but keeps the log and the existing units. A listed unit is created or
// takes the new state, keeping its folder and limits; one that is no longer listed stays as it is.
void FakeSystemd::set_script(FakeManagerScript script) {
    std::lock_guard lock{impl_->mutex};
    impl_->script = std::move(script);
    for (const auto& held : impl_->script.units) impl_->transients.try_emplace(held.name).first->second.state = held.active_state;
}

// A copy that includes what calls have changed: StartUnit, EnableUnitFiles, DisableUnitFiles and
// ResetFailedUnit write their effects into the script, so a test can check them here.
FakeManagerScript FakeSystemd::script() const {
    std::lock_guard lock{impl_->mutex};
    return impl_->script;
}

// The transient units in name order, without the watched unit unless it was also listed as one.
std::vector<std::string> FakeSystemd::unit_names() const {
    std::lock_guard lock{impl_->mutex};
    std::vector<std::string> names;
    for (const auto& [name, held] : impl_->transients) names.push_back(name);
    return names;
}

// Empties the log in the same locked step, so each call is returned once and none is lost between
// two takes.
std::vector<std::string> FakeSystemd::take_calls() {
    std::lock_guard lock{impl_->mutex};
    return std::exchange(impl_->calls, {});
}

}  // namespace corvane::support
