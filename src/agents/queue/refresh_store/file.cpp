// The queue file's records, identity, digest and whole-file I/O.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "agents/queue/refresh_store/refresh_store.h"
#include "durable/durable.h"
#include "durable/write_warn.h"
#include "json/fields.h"
#include "text/digest.h"

namespace corvane::agents::refresh_store {

namespace {

using json::Error;

Json nullable(const auto& value) {
    if (!value) return nullptr;
    return Json(*value);
}

constexpr json::Fields rebind_fields{
    json::field<&Rebind::source_sid>("source_sid"),
    json::field<&Rebind::target_sid>("target_sid"),
    json::field<&Rebind::turn>("turn"),
};

constexpr json::Fields cancellation_fields{
    json::field<&Cancellation::sid>("sid"),
    json::field<&Cancellation::turn>("turn"),
};

Json blocks_json(const std::vector<Json>& blocks) {
    Json out = Json::array();
    for (const auto& block : blocks) out.push_back(block);
    return out;
}

Json to_json(const Input& input) {
    Json out = Json::object();
    out["cancel_pending"] = input.cancel_pending;
    out["cancellation"] = input.cancellation ? cancellation_fields.write(*input.cancellation) : Json(nullptr);
    out["cancel_retry_at"] = input.cancel_retry_at;
    out["interrupted"] = input.interrupted;
    out["acknowledged_turn"] = nullable(input.acknowledged_turn);
    out["rebind"] = input.rebind ? rebind_fields.write(*input.rebind) : Json(nullptr);
    out["id"] = input.id;
    out["sid"] = input.sid;
    out["custody_sid"] = nullable(input.custody_sid);
    out["source"] = session::to_json(input.source);
    out["blocks"] = blocks_json(input.blocks);
    out["origin"] = session::to_json(input.origin);
    out["state"] = input.state.word(input_state_words);
    out["digest"] = input.digest;
    if (input.reply) out["reply"] = session::to_json(*input.reply);
    out["reconcile_attempts"] = input.reconcile_attempts;
    if (input.refusal) out["refusal"] = *input.refusal;
    out["unsent_refusals"] = input.unsent_refusals;
    out["held_live"] = input.held_live;
    return out;
}

Json to_json(const Operation& operation) {
    Json out = Json::object();
    out["recovery"] = operation.recovery;
    out["operation"] = operation.operation;
    out["source_sid"] = operation.source_sid;
    out["target_sid"] = operation.target_sid;
    out["group"] = operation.group;
    out["agent"] = operation.agent;
    out["source"] = session::to_json(operation.source);
    out["binding"] = operation.binding;
    out["phase"] = operation.phase.word(phase_words);
    out["expires"] = operation.expires;
    out["retry_at"] = operation.retry_at;
    out["checkpoint"] = nullable(operation.checkpoint);
    out["final_seq"] = nullable(operation.final_seq);
    out["detail"] = nullable(operation.detail);
    return out;
}

// Reads the members of one object under the file's rules, keeping the first
// error: a null only where the record allows one, defaults for the optional
// keys, unknown keys skipped.
class Reading {
public:
    Reading(const Json& value, std::string_view what) : object_{value} {
        if (!value.is_object()) error = json::invalid_type(value, what);
    }

    template <typename T>
    T required(std::string_view key) {
        return required_with(key, [](const Json& v) { return json::read<T>(v); });
    }

    template <typename Reader>
    auto required_with(std::string_view key, Reader reader) -> std::decay_t<decltype(*reader(std::declval<const Json&>()))> {
        using T = std::decay_t<decltype(*reader(std::declval<const Json&>()))>;
        const Json* member = find(key);
        if (member == nullptr) {
            fail(json::missing_field(key));
            return T{};
        }
        return value_of<T>(reader(*member));
    }

    template <typename T>
    T or_default(std::string_view key, T fallback) {
        const Json* member = find(key);
        if (member == nullptr) return fallback;
        return value_of<T>(json::read<T>(*member));
    }

    template <typename Reader>
    auto maybe_with(std::string_view key, Reader reader) -> std::optional<std::decay_t<decltype(*reader(std::declval<const Json&>()))>> {
        const Json* member = find(key);
        if (member == nullptr || member->is_null()) return std::nullopt;
        auto value = reader(*member);
        if (!value) {
            fail(value.error());
            return std::nullopt;
        }
        return std::move(*value);
    }

    template <typename T>
    std::optional<T> maybe(std::string_view key) {
        return maybe_with(key, [](const Json& v) { return json::read<T>(v); });
    }

    std::optional<Error> error;

private:
    const Json* find(std::string_view key) const {
        if (error) return nullptr;
        auto found = object_.find(key);
        return found == object_.end() ? nullptr : &*found;
    }
    template <typename T>
    T value_of(std::expected<T, Error> read) {
        if (!read) {
            fail(read.error());
            return T{};
        }
        return std::move(*read);
    }
    void fail(Error e) {
        if (!error) error = std::move(e);
    }
    const Json& object_;
};

std::expected<Rebind, Error> read_rebind(const Json& value) {
    return rebind_fields.read<Rebind>(value, "struct Rebind");
}

std::expected<Cancellation, Error> read_cancellation(const Json& value) {
    return cancellation_fields.read<Cancellation>(value, "struct Cancellation");
}

std::expected<std::vector<Json>, Error> read_blocks(const Json& value) {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    return std::vector<Json>(value.begin(), value.end());
}

std::expected<Input, Error> read_input(const Json& value) {
    Reading r{value, "struct Input"};
    Input in;
    in.cancel_pending = r.or_default("cancel_pending", false);
    in.cancellation = r.maybe_with("cancellation", read_cancellation);
    in.cancel_retry_at = r.or_default<std::uint64_t>("cancel_retry_at", 0);
    in.interrupted = r.or_default("interrupted", false);
    in.acknowledged_turn = r.maybe<std::uint64_t>("acknowledged_turn");
    in.rebind = r.maybe_with("rebind", read_rebind);
    in.id = r.required<std::string>("id");
    in.sid = r.required<std::string>("sid");
    in.custody_sid = r.maybe<std::string>("custody_sid");
    in.source = r.required_with("source", session::read_provenance);
    in.blocks = r.required_with("blocks", read_blocks);
    in.origin = r.required_with("origin", session::read_origin);
    in.state = input_state_of(r.required<std::string>("state"));
    in.digest = r.or_default<std::string>("digest", "");
    in.reply = r.maybe_with("reply", session::read_reply);
    in.reconcile_attempts = r.or_default<std::uint32_t>("reconcile_attempts", 0);
    in.refusal = r.maybe<std::string>("refusal");
    in.unsent_refusals = r.or_default<std::uint32_t>("unsent_refusals", 0);
    in.held_live = r.or_default("held_live", false);
    if (r.error) return std::unexpected(*r.error);
    return in;
}

std::expected<Operation, Error> read_operation(const Json& value) {
    Reading r{value, "struct Operation"};
    Operation op;
    op.recovery = r.or_default("recovery", false);
    op.operation = r.required<std::string>("operation");
    op.source_sid = r.required<std::string>("source_sid");
    op.target_sid = r.required<std::string>("target_sid");
    op.group = r.required<std::uint64_t>("group");
    op.agent = r.required<std::uint64_t>("agent");
    op.source = r.required_with("source", session::read_provenance);
    op.binding = r.required<Json>("binding");
    op.phase = phase_of(r.required<std::string>("phase"));
    op.expires = r.required<std::uint64_t>("expires");
    op.retry_at = r.required<std::uint64_t>("retry_at");
    op.checkpoint = r.maybe<std::string>("checkpoint");
    op.final_seq = r.maybe<std::uint64_t>("final_seq");
    op.detail = r.maybe<std::string>("detail");
    if (r.error) return std::unexpected(*r.error);
    return op;
}

template <typename T, typename Reader>
std::expected<std::vector<T>, Error> read_list(const Json& value, Reader reader) {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        auto one = reader(item);
        if (!one) return std::unexpected(one.error());
        out.push_back(std::move(*one));
    }
    return out;
}

constexpr std::string_view sentence_invalid_path = "The refresh queue path is invalid.";
constexpr std::string_view sentence_no_folder = "The refresh queue directory could not be created.";
constexpr std::string_view sentence_not_written = "The durable input queue could not be written.";
constexpr std::string_view sentence_not_flushed = "The durable input queue could not be flushed.";
constexpr std::string_view sentence_not_saved = "The durable input queue could not be saved.";
constexpr std::string_view sentence_folder_not_flushed = "The durable input queue directory could not be flushed.";

// Closes the temporary file on every path.
class Descriptor {
public:
    Descriptor(durable::FileOps& ops, int fd) : ops_{ops}, fd_{fd} {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) static_cast<void>(ops_.close(fd_));
    }
    [[nodiscard]] int get() const { return fd_; }

private:
    durable::FileOps& ops_;
    int fd_;
};

std::optional<std::string> dump(const Json& value) {
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

bool Input::is_settled() const {
    return state == InputState::parked || state == InputState::returned || state == InputState::completed ||
           state == InputState::cancelled;
}

bool Operation::is_closed() const {
    return phase == Phase::complete || phase == Phase::cancelled || phase == Phase::unsupported;
}

Json Operation::wire(std::string_view machine_uid, std::string_view action) const {
    Json out = Json::object();
    out["machine_uid"] = machine_uid;
    out["action"] = action;
    out["operation"] = operation;
    out["source_sid"] = source_sid;
    out["target_sid"] = target_sid;
    out["group"] = group;
    out["agent"] = agent;
    out["ownership_epoch"] = source.ownership_epoch;
    return out;
}

Sids Data::sids() const {
    Sids out;
    for (const auto& op : operations) {
        out.insert(op.source_sid);
        out.insert(op.target_sid);
    }
    for (const auto& in : inputs) {
        out.insert(in.sid);
        out.insert(in.holder());
        if (in.rebind) {
            out.insert(in.rebind->source_sid);
            out.insert(in.rebind->target_sid);
        }
        if (in.cancellation) out.insert(in.cancellation->sid);
    }
    return out;
}

std::optional<std::string> encode(const Operation& operation) { return dump(to_json(operation)); }

std::optional<std::string> encode(const Input& input) { return dump(to_json(input)); }

// The compact dump of the top object is its fixed frame around the records'
// own dumps joined by commas; building it from them gives the same bytes.
namespace {

std::string frame_head(std::uint64_t version) { return fmt::format(R"({{"version":{},"operations":[)", version); }
constexpr std::string_view frame_middle = R"(],"inputs":[)";
constexpr std::string_view frame_tail = "]}";

std::uint64_t joined_size(const std::vector<std::string>& records) {
    std::uint64_t size = records.empty() ? 0 : records.size() - 1;
    for (const auto& record : records) size += record.size();
    return size;
}

void append_joined(std::string& out, const std::vector<std::string>& records) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) out += ',';
        out += records[i];
    }
}

}  // namespace

std::uint64_t Encoded::file_size(std::uint64_t version) const {
    return frame_head(version).size() + frame_middle.size() + frame_tail.size() + joined_size(operations) +
           joined_size(inputs);
}

std::string Encoded::file(std::uint64_t version) const {
    std::string out = frame_head(version);
    out.reserve(file_size(version));
    append_joined(out, operations);
    out += frame_middle;
    append_joined(out, inputs);
    out += frame_tail;
    return out;
}

std::optional<Encoded> Encoded::of(const Data& data) {
    Encoded out;
    out.operations.reserve(data.operations.size());
    for (const auto& op : data.operations) {
        auto bytes = encode(op);
        if (!bytes) return std::nullopt;
        out.operations.push_back(std::move(*bytes));
    }
    out.inputs.reserve(data.inputs.size());
    for (const auto& in : data.inputs) {
        auto bytes = encode(in);
        if (!bytes) return std::nullopt;
        out.inputs.push_back(std::move(*bytes));
    }
    return out;
}

std::optional<std::string> encode(const Data& data) {
    auto records = Encoded::of(data);
    if (!records) return std::nullopt;
    return records->file(data.version);
}

std::expected<Data, json::Error> decode(std::string_view bytes) {
    // The JSON library would skip a byte-order mark; the file format has none.
    if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected(Error{"byte-order mark before the queue"});
    auto parsed = json::parse(bytes, max_depth);
    if (!parsed) return std::unexpected(parsed.error());
    Reading r{*parsed, "struct Data"};
    Data data;
    data.version = r.required<std::uint64_t>("version");
    data.operations = r.required_with("operations", [](const Json& v) { return read_list<Operation>(v, read_operation); });
    data.inputs = r.required_with("inputs", [](const Json& v) { return read_list<Input>(v, read_input); });
    if (r.error) return std::unexpected(*r.error);
    return data;
}

std::optional<std::string> input_id(const TurnOrigin& origin) {
    if (const auto* request = origin.request())
        return fmt::format("request:{}:{}:{}:{}", request->request, request->attempt.value_or("legacy"),
                           request->action.value_or(0), request->recovery ? request->recovery->token : "");
    if (const auto* input = origin.owner_input()) return fmt::format("owner:{}", input->input);
    return std::nullopt;
}

std::string fingerprint(const std::vector<Json>& blocks, const TurnOrigin& origin) {
    Json pair = Json::array();
    pair.push_back(blocks_json(blocks));
    pair.push_back(session::to_json(origin));
    return text::sha256_hex(dump(pair).value_or(""));
}

std::string_view fault_sentence(FreezeCause cause) {
    switch (cause) {
    case FreezeCause::unreadable: return "The saved context-refresh queue could not be read. Input was not accepted.";
    case FreezeCause::write_failed:
        return "The saved context-refresh queue could not be written. Input was not accepted.";
    case FreezeCause::disk_full:
        return "This computer's disk is full, so new input could not be saved. Input was not accepted; it waits in "
               "Corvane's queue until there is room.";
    }
    return {};
}

LoadedQueue read_file(const std::filesystem::path& path, durable::FileOps& ops) {
    LoadedQueue loaded;
    const int fd = ops.open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        if (errno == ENOENT) {
            loaded.missing = true;
        } else {
            loaded.freeze = FreezeCause::unreadable;
        }
        return loaded;
    }
    Descriptor file{ops, fd};
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ops.read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            loaded.freeze = FreezeCause::unreadable;
            return loaded;
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    loaded.bytes = bytes.size();
    auto data = decode(bytes);
    if (!data || data->version != 1) {
        loaded.freeze = FreezeCause::unreadable;
        return loaded;
    }
    loaded.data = std::move(*data);
    return loaded;
}

std::expected<void, WriteFailure> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                               durable::FileOps& ops) {
    const auto failed = [&](std::string_view message, durable::ErrorKind kind, int error_number,
                            bool replaced = false) {
        write_warn::failed(path, durable::kind_name(kind));
        const bool full = kind == durable::ErrorKind::storage_full || kind == durable::ErrorKind::quota_exceeded ||
                          error_number == ENOSPC || error_number == EDQUOT;
        return std::unexpected(WriteFailure{std::string{message}, full, replaced});
    };
    const auto failed_errno = [&](std::string_view message) {
        const int error_number = errno;
        return failed(message, durable::IoError::from_errno(error_number).kind, error_number);
    };

    const auto parent = path.parent_path();
    if (parent.empty() || !path.has_filename()) return failed(sentence_invalid_path, durable::ErrorKind::invalid_input, 0);
    if (ops.create_directories(parent) != 0) return failed_errno(sentence_no_folder);

    auto temporary = path;
    temporary.replace_extension("tmp");
    Descriptor file{ops, ops.open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (file.get() < 0) return failed_errno(sentence_not_written);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ops.write(file.get(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            if (wrote == 0) errno = EIO;
            return failed_errno(sentence_not_flushed);
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (ops.fsync(file.get()) != 0) return failed_errno(sentence_not_flushed);
    // The rename is the commit point: before it the target is untouched.
    if (ops.rename(temporary, path) != 0) return failed_errno(sentence_not_saved);
    if (auto flushed = durable::sync_dir(parent, ops); !flushed)
        return failed(sentence_folder_not_flushed, flushed.error().kind, flushed.error().error_number, true);
    write_warn::succeeded(path);
    return {};
}

}  // namespace corvane::agents::refresh_store
