// A page-to-native command round trip in a real web view under Xvfb, beside
// the least WebKitGTK can do for the same trip: a bare script-message
// handler that answers by evaluating a script with the message's own text.
// Both pages run the same loop, one call after another, each waiting for its
// answer. The page's clock is too coarse (WebKit rounds it to a millisecond),
// so a round trip is timed on the native side, from one call's arrival to
// the next one's: answer, page, next call. Every iteration runs a batch of
// each side in the same process, and the end prints both sides' mean,
// median and 99th percentile per call and the ratio of the means, then where
// the time of a trip goes, step by step.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "framework/app.h"
#include "framework/invocation.h"
#include "framework/message.h"
#include "support/display.h"

namespace {

namespace framework = corvane::framework;

// Short batches, so the two sides take turns often and meet the same load
// from the other programs on the machine.
constexpr int batch = 50;
constexpr std::int64_t sizes[] = {16, 1024, 16 * 1024};

using Clock = std::chrono::steady_clock;
// Times of single round trips in milliseconds.
using Samples = std::vector<double>;

// Arrival times of one batch's calls, turned into round trips.
class Arrivals {
public:
    void mark() { times_.push_back(Clock::now()); }
    void drain_into(Samples& samples) {
        for (std::size_t i = 1; i < times_.size(); ++i)
            samples.push_back(std::chrono::duration<double, std::milli>(times_[i] - times_[i - 1]).count());
        times_.clear();
    }

private:
    std::vector<Clock::time_point> times_;
};

// The time from a call's arrival at its handler until its answer is with
// WebKit, summed over the calls of a batch (microseconds).
struct Handing {
    double micros = 0;
    std::size_t calls = 0;
    void add(Clock::time_point since) {
        micros += std::chrono::duration<double, std::micro>(Clock::now() - since).count();
        ++calls;
    }
    void take(Handing& from) {
        micros += from.micros;
        calls += from.calls;
        from = {};
    }
    [[nodiscard]] double mean() const { return calls > 0 ? micros / static_cast<double>(calls) : 0.0; }
};

// The loop both pages run: `send(args)` makes one call and answers a
// promise; `finish()` ends the batch.
constexpr std::string_view loop_script = R"JS(
window.benchLoop = function (count, size, send, finish) {
  var args = { payload: 'x'.repeat(size) };
  var left = count;
  function next() {
    if (left-- === 0) { finish(); return; }
    send(args).then(next);
  }
  next();
};
)JS";

// The bare side: one message handler, answered by evaluating
// `benchBare(<the message text>)`.
struct Bare {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    int batches_done = 0;
    bool ready = false;
    Arrivals arrivals;
    Samples samples;
    Handing handing;
    std::string page;
};

void on_bare_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto& bare = *static_cast<Bare*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    const std::string_view message{text};
    if (message == "done") {
        bare.arrivals.drain_into(bare.samples);
        ++bare.batches_done;
    } else if (message == "ready") {
        bare.ready = true;
    } else {
        bare.arrivals.mark();
        const auto arrived = Clock::now();
        const std::string script = fmt::format("benchBare({});", message);
        webkit_web_view_evaluate_javascript(bare.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        bare.handing.add(arrived);
    }
    g_free(text);
}

void on_bare_page(WebKitURISchemeRequest* request, gpointer data) {
    const auto& bare = *static_cast<Bare*>(data);
    GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(bare.page.c_str()),
                                                               static_cast<gssize>(bare.page.size()), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bare.page.size()), "text/html");
    g_object_unref(stream);
}

void open_bare(Bare& bare) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "bare");
    g_signal_connect(content, "script-message-received::bare", G_CALLBACK(on_bare_message), &bare);
    // A context of its own and a page from a scheme of its own, as the
    // framework's windows have, so the two differ only in our layers. The
    // context lives as long as the bench. The window has the same size too.
    WebKitWebContext* context = webkit_web_context_new();
    bare.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    bare.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(bare.window), 800, 600);
    gtk_container_add(GTK_CONTAINER(bare.window), GTK_WIDGET(bare.view));
    gtk_widget_show_all(bare.window);
    const std::string page = fmt::format(R"(<!doctype html><html><head><meta charset="utf-8"><script>{}
(function () {{
  var channel = window.webkit.messageHandlers.bare;
  var nextId = 1;
  var pending = new Map();
  window.benchBare = function (message) {{
    var resolve = pending.get(message.id);
    pending.delete(message.id);
    resolve(message.args);
  }};
  function send(args) {{
    return new Promise(function (resolve) {{
      var id = nextId++;
      pending.set(id, resolve);
      channel.postMessage(JSON.stringify({{ id: id, cmd: 'echo', args: args }}));
    }});
  }}
  window.benchRun = function (count, size) {{
    benchLoop(count, size, send, function () {{ channel.postMessage('done'); }});
  }};
  channel.postMessage('ready');
}})();
</script></head><body></body></html>)",
                                        loop_script);
    bare.page = page;
    webkit_web_context_register_uri_scheme(context, "bench-bare", on_bare_page, &bare, nullptr);
    webkit_web_view_load_uri(bare.view, "bench-bare://localhost/bare.html");
}

struct Ours {
    std::unique_ptr<framework::App> app;
    framework::Window* window = nullptr;
    int batches_done = 0;
    Arrivals arrivals;
    Samples samples;
    Handing handing;
};

std::unique_ptr<Ours> open_ours() {
    framework::AccessList access;
    for (const char* key : {"echo", "bench_done"})
        access.allow(key, framework::Grant{.windows = {"bench"}, .webviews = {}, .context = framework::LocalContext{}});
    auto created = framework::App::create(framework::AppConfig{
        .access = std::move(access),
        .content_security_policy = "default-src 'self'",
        .asset_root = "/corvane/bench",
        .version = CORVANE_VERSION,
    });
    if (!created) throw std::runtime_error(std::string{framework::to_message(created.error())});
    auto ours = std::make_unique<Ours>();
    ours->app = std::move(*created);
    Ours* raw = ours.get();
    ours->app->set_command_handler([raw](framework::Invocation& call) {
        if (call.command == "echo") {
            raw->arrivals.mark();
            const auto arrived = Clock::now();
            // The reply's way to the GUI thread, the answer's script and
            // its hand-over to WebKit.
            call.reply.resolve(std::move(call.arguments));
            raw->handing.add(arrived);
            return framework::Handled::yes;
        }
        if (call.command == "bench_done") {
            raw->arrivals.drain_into(raw->samples);
            ++raw->batches_done;
            call.reply.resolve(nullptr);
            return framework::Handled::yes;
        }
        return framework::Handled::no;
    });
    auto window = ours->app->create_window(framework::WindowBuilder{
        .label = "bench",
        .document = framework::Document::asset("bridge.html"),
        .initialization_script = std::string{loop_script},
    });
    if (!window) throw std::runtime_error(std::string{framework::to_message(window.error())});
    ours->window = *window;
    return ours;
}

bool run_batch(framework::Window& window, int& done, std::int64_t size) {
    const int before = done;
    window.evaluate_script(fmt::format("benchRun({}, {})", batch, size));
    return corvane::support::pump_until([&] { return done > before; }, std::chrono::seconds(60));
}

bool run_bare_batch(Bare& bare, std::int64_t size) {
    const int before = bare.batches_done;
    const std::string script = fmt::format("benchRun({}, {})", batch, size);
    webkit_web_view_evaluate_javascript(bare.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return corvane::support::pump_until([&] { return bare.batches_done > before; }, std::chrono::seconds(60));
}

struct Summary {
    double mean = 0, p50 = 0, p99 = 0;
};

Summary summarise(Samples samples) {
    Summary out;
    if (samples.empty()) return out;
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples) sum += s;
    out.mean = sum / static_cast<double>(samples.size());
    out.p50 = samples[samples.size() / 2];
    out.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    return out;
}

// Where a round trip's time goes on the native side, step by step, for
// both sides, in microseconds: the steps before the handler each timed
// alone on the message text a page writes (the median of many runs), the
// answer's way from the handler to WebKit timed in the trips themselves
// (their mean; the answer script within it is also timed alone). What is
// left of the mean round trip is WebKit's: the answer run in the page, the
// page's next call and its message to the native side.
struct Steps {
    double text = 0;     // the message's JavaScript string as UTF-8 bytes
    double read = 0;     // token, call id, strict parse (ours only)
    double access = 0;   // the access list's check (ours only)
    double answer = 0;   // the answer script, alone
    double handed = 0;   // from the handler until the answer is with WebKit
    [[nodiscard]] double native() const { return text + read + access + handed; }
};

template <typename Step>
double step_micros(Step&& step) {
    constexpr int runs = 301;
    std::vector<double> times;
    times.reserve(runs);
    for (int i = 0; i < runs; ++i) {
        const auto started = Clock::now();
        step();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
    std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
    return times[runs / 2];
}

std::pair<Steps, Steps> time_steps(std::int64_t size) {
    const std::string token = "00112233445566778899aabbccddeeff";
    const std::vector<framework::DocumentToken> valid{{.token = token, .document = 1}};
    const std::string payload(static_cast<std::size_t>(size), 'x');
    const std::string ours_text =
        R"({"token":")" + token + R"(","id":12,"cmd":"echo","args":{"payload":")" + payload + R"("}})";
    const std::string bare_text = R"({"id":12,"cmd":"echo","args":{"payload":")" + payload + R"("}})";
    JSCContext* context = jsc_context_new();
    JSCValue* ours_value = jsc_value_new_string(context, ours_text.c_str());
    JSCValue* bare_value = jsc_value_new_string(context, bare_text.c_str());
    framework::AccessList access;
    access.allow("echo", framework::Grant{.windows = {"bench"}, .webviews = {}, .context = framework::LocalContext{}});
    const framework::Caller caller{
        .window = "bench", .webview = "bench", .kind = framework::PageKind::local, .url = "corvane-asset://localhost/bridge.html"};

    Steps ours, bare;
    ours.text = step_micros([&] {
        GBytes* bytes = jsc_value_to_string_as_bytes(ours_value);
        benchmark::DoNotOptimize(bytes);
        g_bytes_unref(bytes);
    });
    bare.text = step_micros([&] {
        char* text = jsc_value_to_string(bare_value);
        benchmark::DoNotOptimize(text);
        g_free(text);
    });
    ours.read = step_micros([&] {
        nlohmann::ordered_json arguments;
        auto read = framework::read_message(ours_text, valid, arguments);
        benchmark::DoNotOptimize(read);
    });
    ours.access = step_micros([&] { benchmark::DoNotOptimize(access.allows("echo", caller)); });
    nlohmann::ordered_json arguments;
    [[maybe_unused]] auto read = framework::read_message(ours_text, valid, arguments);
    ours.answer = step_micros([&] {
        // As a reply builds it, the arguments given back as the value.
        nlohmann::ordered_json message;
        message["id"] = 12;
        message["ok"] = true;
        message["value"] = arguments;
        benchmark::DoNotOptimize(framework::answer_script(1, message));
    });
    bare.answer = step_micros([&] { benchmark::DoNotOptimize(fmt::format("benchBare({});", bare_text)); });
    g_object_unref(ours_value);
    g_object_unref(bare_value);
    g_object_unref(context);
    return {ours, bare};
}

}  // namespace

int main(int argc, char** argv) {
    // Only here, never in the program: GTK's accessibility bus, and WebKit's
    // sandbox, which refuses to start as root.
    ::setenv("NO_AT_BRIDGE", "1", 0);
    if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
    benchmark::Initialize(&argc, argv);

    corvane::support::Display display;
    auto ours = open_ours();
    Bare bare;
    open_bare(bare);
    if (!corvane::support::pump_until([&] { return ours->batches_done > 0 && bare.ready; }, std::chrono::seconds(60)))
        throw std::runtime_error("the bench pages did not load");

    // Warm both pages' script engines before anything is measured.
    for (int i = 0; i < 5; ++i) {
        run_batch(*ours->window, ours->batches_done, 16);
        run_bare_batch(bare, 16);
    }
    ours->samples.clear();
    bare.samples.clear();
    ours->handing = {};
    bare.handing = {};

    // Each iteration is one batch of each side, so both see the same load;
    // which side goes first alternates, so neither always follows the other.
    std::map<std::int64_t, std::pair<Samples, Samples>> by_size;
    std::map<std::int64_t, std::pair<Handing, Handing>> handing_by_size;
    for (std::int64_t size : sizes) {
        benchmark::RegisterBenchmark(fmt::format("BridgeVsBareEcho/{}", size).c_str(),
                                     [&, size](benchmark::State& state) {
                                         auto& [mine, plain] = by_size[size];
                                         bool ours_first = true;
                                         for (auto _ : state) {
                                             auto run_ours = [&] {
                                                 return run_batch(*ours->window, ours->batches_done, size);
                                             };
                                             auto run_bare = [&] { return run_bare_batch(bare, size); };
                                             const bool answered = ours_first ? run_ours() && run_bare()
                                                                              : run_bare() && run_ours();
                                             ours_first = !ours_first;
                                             if (!answered) {
                                                 state.SkipWithError("a page stopped answering");
                                                 return;
                                             }
                                             mine.insert(mine.end(), ours->samples.begin(), ours->samples.end());
                                             plain.insert(plain.end(), bare.samples.begin(), bare.samples.end());
                                             ours->samples.clear();
                                             bare.samples.clear();
                                             auto& [our_handing, bare_handing] = handing_by_size[size];
                                             our_handing.take(ours->handing);
                                             bare_handing.take(bare.handing);
                                         }
                                         const Summary a = summarise(mine);
                                         const Summary b = summarise(plain);
                                         state.counters["ours_ms"] = a.mean;
                                         state.counters["bare_ms"] = b.mean;
                                         state.counters["ratio"] = b.mean > 0 ? a.mean / b.mean : 0.0;
                                         state.counters["ours_p99_ms"] = a.p99;
                                     })
            ->Unit(benchmark::kMillisecond)
            // Enough round trips that a burst of load elsewhere moves the means little.
            ->MinTime(3.0)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nround trip per call, timed on the native side (ms):\n");
    for (std::int64_t size : sizes) {
        const Summary mine = summarise(by_size[size].first);
        const Summary plain = summarise(by_size[size].second);
        std::printf("  payload %6lld B  ours mean %.3f p50 %.3f p99 %.3f | bare mean %.3f p50 %.3f p99 %.3f | "
                    "ratio %.2fx (p99 %.2fx) | %zu and %zu trips\n",
                    static_cast<long long>(size), mine.mean, mine.p50, mine.p99, plain.mean, plain.p50, plain.p99,
                    plain.mean > 0 ? mine.mean / plain.mean : 0.0, plain.p99 > 0 ? mine.p99 / plain.p99 : 0.0,
                    by_size[size].first.size(), by_size[size].second.size());
    }
    std::printf("\nwhere a round trip goes, ours | bare (us; the first four steps alone, median; the answer's way "
                "to WebKit in the trips, mean; WebKit the rest of the mean trip):\n");
    std::printf("  %-8s %-19s %-19s %-19s %-19s %-19s %-19s\n", "payload", "text of the message", "read the call",
                "access check", "(answer script)", "answer to WebKit", "WebKit");
    for (std::int64_t size : sizes) {
        if (by_size[size].first.empty()) continue;
        auto [mine, plain] = time_steps(size);
        mine.handed = handing_by_size[size].first.mean();
        plain.handed = handing_by_size[size].second.mean();
        const double mine_trip = summarise(by_size[size].first).mean * 1000;
        const double plain_trip = summarise(by_size[size].second).mean * 1000;
        std::printf("  %6lld B %8.1f | %-8.1f %8.1f | %-8.1f %8.1f | %-8.1f %8.1f | %-8.1f %8.1f | %-8.1f "
                    "%8.1f | %-8.1f\n",
                    static_cast<long long>(size), mine.text, plain.text, mine.read, plain.read, mine.access,
                    plain.access, mine.answer, plain.answer, mine.handed, plain.handed, mine_trip - mine.native(),
                    plain_trip - plain.native());
    }
    return 0;
}
