// The allowed-sites table of the state, its file, and the site decisions
// that need a session's record.
#include <cerrno>

#include <fmt/format.h>

#include "agents/browser_tools/state.h"
#include "durable/durable.h"
#include "durable/file_ops.h"
#include "rt/spawn.h"
#include "web/uri.h"

namespace corvane::agents::browser_tools {

namespace {

constexpr std::string_view keep_failed = "could not keep the allowed sites: {}";

// Runs under persist_mutex from the sequence check to the update, so writes happen one at a time.
// If change 5 is written before change 4 gets here, change 4 finds 4 <= 5 and reports success
// without putting its older table over the newer one.
std::expected<void, std::string> write_sites(Inner& inner, const std::string& bytes, std::uint64_t seq) {
    std::lock_guard lock{inner.persist_mutex};
    // A later change already reached the file, and its table holds this one.
    if (seq <= inner.persisted_seq) return {};
    // Requires a path; `persist` returns early when there is none.
    const auto& path = *inner.sites_path;
    if (path.has_parent_path() && inner.ops.create_directories(path.parent_path()) != 0)
        return std::unexpected(fmt::format(keep_failed, durable::IoError::from_errno(errno).text));
    if (auto written = durable::write_atomic(path, bytes, durable::Private::yes, inner.ops); !written)
        return std::unexpected(fmt::format(keep_failed, written.error().text));
    // Advanced only after a successful write, so after a failure the same or a later number can
    // still reach the file.
    inner.persisted_seq = seq;
    return {};
}

}  // namespace

// Returns a copy, so the caller can use the list after sites_mutex is released.
std::vector<std::string> BrowserToolsState::always(std::uint64_t gid) {
    const auto key = sites_key(inner_->env->origin(), gid);
    std::lock_guard lock{inner_->sites_mutex};
    auto found = inner_->sites.sites.find(key);
    return found == inner_->sites.sites.end() ? std::vector<std::string>{} : found->second;
}

boost::asio::awaitable<std::expected<void, std::string>> BrowserToolsState::persist(std::string bytes,
                                                                                     std::uint64_t seq) {
    // Without a file the table lives in memory only, and that counts as success.
    if (!inner_->sites_path) co_return std::expected<void, std::string>{};
    // The lambda holds its own share of Inner, so the write on the blocking pool stays valid even
    // if this handle goes away first.
    auto inner = inner_;
    if (inner->runtime == nullptr) co_return write_sites(*inner, bytes, seq);
    auto write = [inner, bytes = std::move(bytes), seq] { return write_sites(*inner, bytes, seq); };
    co_return co_await rt::blocking(*inner->runtime, std::move(write));
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> BrowserToolsState::sites(
    std::uint64_t gid, std::string op, std::optional<std::string> place) {
    using Answer = std::expected<std::vector<std::string>, std::string>;
    std::string bytes;
    std::vector<std::string> after;
    std::uint64_t seq = 0;
    {
        // The change, its serialised bytes and its number are made under one lock, so a higher
        // number means a newer table. The block ends before the wait below, because the mutex must
        // not be held across a suspension.
        std::lock_guard lock{inner_->sites_mutex};
        const auto key = sites_key(inner_->env->origin(), gid);
        auto& table = inner_->sites.sites;
        auto found = table.find(key);
        // Listing returns here, before a number is taken or a write is started.
        if (op == "list") co_return found == table.end() ? std::vector<std::string>{} : found->second;
        if (op == "remove") {
            if (!place) co_return Answer{std::unexpect, std::string{which_site}};
            // Removing a place that is not listed changes nothing but still goes on to number and
            // write the table.
            if (found != table.end()) std::erase(found->second, *place);
        } else if (op == "clear") {
            if (found != table.end()) table.erase(found);
            // The erase invalidated the iterator; the checks below rely on `end` meaning that
            // there is no row.
            found = table.end();
        } else {
            co_return Answer{std::unexpect, std::string{unknown_sites_op}};
        }
        // A workspace whose last place was removed loses its row, so the file does not collect
        // empty lists.
        if (found != table.end() && found->second.empty()) {
            table.erase(found);
            found = table.end();
        }
        if (found != table.end()) after = found->second;
        bytes = inner_->sites.bytes();
        seq = ++inner_->sites_seq;
    }
    // The table in memory has already changed by now; an error here says that the file was not
    // updated, and the change is not rolled back.
    if (auto kept = co_await persist(std::move(bytes), seq); !kept) co_return Answer{std::unexpect, kept.error()};
    co_return after;
}

// Takes the locks one after another, since sessions_mutex and sites_mutex must not be held
// together: first the gid, then a copy of the workspace's list, then the record again for the
// decision. If the record goes in between, the second look-up refuses.
std::expected<Allow, Reply> BrowserToolsState::allow(std::string_view sid, boost::urls::url_view url) {
    auto gid = with(sid, [](Driving& record) { return record.gid; });
    if (!gid) return std::unexpected(std::move(gid.error()));
    const auto listed = always(*gid);
    return with(sid, [&](Driving& record) {
        return allows(record.mockups, record.allowed_once, listed, record.denied, url);
    });
}

std::optional<std::pair<boost::urls::url, std::optional<std::string>>> BrowserToolsState::allowed_place(
    std::string_view sid, const std::optional<browser_view::Status>& status) {
    if (!status || !status->url) return std::nullopt;
    auto parsed = web::parse_uri(*status->url);
    if (!parsed) return std::nullopt;
    auto decided = allow(sid, *parsed);
    // A place that would need a question gives nothing, just like a denied one or a missing
    // session, so the address and title come back only for a plain yes.
    if (!decided || !std::holds_alternative<Allow::Yes>(decided->outcome)) return std::nullopt;
    return std::pair{boost::urls::url{*parsed}, status->title};
}

std::optional<std::uint64_t> BrowserToolsState::workspace_of(std::string_view sid) {
    auto gid = with(sid, [](Driving& record) { return record.gid; });
    if (!gid) return std::nullopt;
    return *gid;
}

browser_view::Gate BrowserToolsState::gate_for(std::string sid) const {
    // Held weakly so that a gate kept by a view does not keep the state alive; once the state is
    // gone, the gate stops every navigation.
    std::weak_ptr<Inner> weak = inner_;
    return [weak, sid = std::move(sid)](const boost::urls::url& url, bool typed) -> browser_view::GateDecision {
        static_cast<void>(typed);
        auto inner = weak.lock();
        if (!inner) return {.stop = std::string{ended}};
        // A temporary handle on the same Inner; this constructor does not read the sites file
        // again.
        BrowserToolsState state{inner};
        struct Seen {
            std::string agent;
            std::uint64_t gid;
            bool paused;
            bool driving;
        };
        // Copies what the decision needs, because `allow` locks sessions_mutex itself and would
        // deadlock if called from inside `with`.
        auto seen = state.with(sid, [](Driving& record) {
            return Seen{record.agent, record.gid, record.paused,
                        record.view_label.has_value() && record.consent.state == Consent::State::granted};
        });
        if (!seen) return {.stop = std::string{ended}};
        // Tested before `driving`: during a take-over the navigation is the person's, and the
        // agent's site list does not apply.
        if (seen->paused) return {};
        if (!seen->driving) return {.stop = std::string{ended}};
        if (!url.has_authority() || url.encoded_host().empty()) return {};
        auto decided = state.allow(sid, url);
        if (!decided) return {.stop = std::string{ended}};
        if (std::holds_alternative<Allow::Yes>(decided->outcome)) return {};
        // Reached for places still to be asked about as well as denied ones. The gate has to
        // answer at once and cannot wait for the person, so the question is left to the navigate
        // tool.
        return {.stop = fmt::format("{} isn't allowed for {}; it can ask you through navigate", host_words(url),
                                    seen->agent)};
    };
}

}  // namespace corvane::agents::browser_tools
