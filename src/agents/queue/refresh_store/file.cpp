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

using json::field;
using json::Presence;
using json::value_field;
using json::word_field;

// Converts the queue between its records in memory and one JSON file, and gives inputs their
// identity and content digest. The field tables serve both directions: decode() reads the whole
// file through them, while writing dumps each record by its table and Encoded sets the fixed frame
// around the dumps. read_file() and atomic_write() handle only whole files, through
// durable::FileOps. A read ends in data, a missing mark or a freeze cause; a write fills a
// temporary file and renames it over the old one. Failures come back as values, not as exceptions.
constexpr json::Fields rebind_fields{
    field<&Rebind::source_sid>("source_sid"),
    field<&Rebind::target_sid>("target_sid"),
    field<&Rebind::turn>("turn"),
};

constexpr json::Fields cancellation_fields{
    field<&Cancellation::sid>("sid"),
    field<&Cancellation::turn>("turn"),
};

// A named function because value_field takes its reader and writer as template arguments; the text
// names the expected type in errors.
std::expected<Rebind, Error> read_rebind(const Json& value) {
    return rebind_fields.read<Rebind>(value, "struct Rebind");
}
Json rebind_json(const Rebind& rebind) { return rebind_fields.write(rebind); }

std::expected<Cancellation, Error> read_cancellation(const Json& value) {
    return cancellation_fields.read<Cancellation>(value, "struct Cancellation");
}
Json cancellation_json(const Cancellation& cancellation) { return cancellation_fields.write(cancellation); }

// Blocks stay raw JSON and are not looked into: any array will do, an empty one included.
std::expected<std::vector<Json>, Error> read_blocks(const Json& value) {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    return std::vector<Json>(value.begin(), value.end());
}

// Starting from an array makes an empty list come out as [] and not as null.
Json blocks_json(const std::vector<Json>& blocks) {
    Json out = Json::array();
    for (const auto& block : blocks) out.push_back(block);
    return out;
}

template <typename T>
Json session_json(const T& record) {
    return session::to_json(record);
}

// The queue's counters and flags may be left out of a record, never null.
constexpr json::Fields input_fields{
    field<&Input::cancel_pending>("cancel_pending", Presence::defaulted),
    value_field<&Input::cancellation, read_cancellation, cancellation_json>("cancellation", Presence::optional),
    field<&Input::cancel_retry_at>("cancel_retry_at", Presence::defaulted),
    field<&Input::interrupted>("interrupted", Presence::defaulted),
    field<&Input::acknowledged_turn>("acknowledged_turn", Presence::optional),
    value_field<&Input::rebind, read_rebind, rebind_json>("rebind", Presence::optional),
    field<&Input::id>("id"),
    field<&Input::sid>("sid"),
    field<&Input::custody_sid>("custody_sid", Presence::optional),
    value_field<&Input::source, session::read_provenance, session_json<AgentProvenance>>("source"),
    value_field<&Input::blocks, read_blocks, blocks_json>("blocks"),
    value_field<&Input::origin, session::read_origin, session_json<TurnOrigin>>("origin"),
    word_field<&Input::state, input_state_words>("state"),
    field<&Input::digest>("digest", Presence::defaulted),
    value_field<&Input::reply, session::read_reply, session_json<ReplyFact>>("reply", Presence::omit_when_empty),
    field<&Input::reconcile_attempts>("reconcile_attempts", Presence::defaulted),
    field<&Input::refusal>("refusal", Presence::omit_when_empty),
    field<&Input::unsent_refusals>("unsent_refusals", Presence::defaulted),
    field<&Input::held_live>("held_live", Presence::defaulted),
    field<&Input::notice_owed>("notice_owed", Presence::omit_when_empty),
    field<&Input::retry_at>("retry_at", Presence::omit_when_empty),
    field<&Input::unoffered_since>("unoffered_since", Presence::omit_when_empty),
};

constexpr json::Fields operation_fields{
    field<&Operation::recovery>("recovery", Presence::defaulted),
    field<&Operation::operation>("operation"),
    field<&Operation::source_sid>("source_sid"),
    field<&Operation::target_sid>("target_sid"),
    field<&Operation::group>("group"),
    field<&Operation::agent>("agent"),
    value_field<&Operation::source, session::read_provenance, session_json<AgentProvenance>>("source"),
    field<&Operation::binding>("binding"),
    word_field<&Operation::phase, phase_words>("phase"),
    field<&Operation::expires>("expires"),
    field<&Operation::retry_at>("retry_at"),
    field<&Operation::checkpoint>("checkpoint", Presence::optional),
    field<&Operation::final_seq>("final_seq", Presence::optional),
    field<&Operation::detail>("detail", Presence::optional),
};

Json to_json(const Input& input) { return input_fields.write(input); }

Json to_json(const Operation& operation) { return operation_fields.write(operation); }

std::expected<Input, Error> read_input(const Json& value) { return input_fields.read<Input>(value, "struct Input"); }

std::expected<Operation, Error> read_operation(const Json& value) {
    return operation_fields.read<Operation>(value, "struct Operation");
}

// The first bad record fails the whole list, so a queue is never loaded with records silently
// dropped.
template <typename T, auto ReadOne>
std::expected<std::vector<T>, Error> read_list(const Json& value) {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        auto one = ReadOne(item);
        if (!one) return std::unexpected(one.error());
        out.push_back(std::move(*one));
    }
    return out;
}

template <typename T>
Json list_json(const std::vector<T>& records) {
    Json out = Json::array();
    for (const auto& record : records) out.push_back(to_json(record));
    return out;
}

// The file is written as the frame below around its records' own dumps,
// which gives the bytes this table's writer would.
constexpr json::Fields data_fields{
    field<&Data::version>("version"),
    value_field<&Data::operations, read_list<Operation, read_operation>, list_json<Operation>>("operations"),
    value_field<&Data::inputs, read_list<Input, read_input>, list_json<Input>>("inputs"),
};

// atomic_write() pairs these with its steps: a temporary file that cannot be opened is "not
// written", a failed write or fsync "not flushed", a failed rename "not saved".
constexpr std::string_view sentence_invalid_path = "The refresh queue path is invalid.";
constexpr std::string_view sentence_no_folder = "The refresh queue directory could not be created.";
constexpr std::string_view sentence_not_written = "The durable input queue could not be written.";
constexpr std::string_view sentence_not_flushed = "The durable input queue could not be flushed.";
constexpr std::string_view sentence_not_saved = "The durable input queue could not be saved.";
constexpr std::string_view sentence_folder_not_flushed = "The durable input queue directory could not be flushed.";

// Closes the temporary file on every path.
class Descriptor {
public:
    // Takes over the descriptor, a negative one included, and keeps a reference to ops, which must
    // outlive this object.
    Descriptor(durable::FileOps& ops, int fd) : ops_{ops}, fd_{fd} {}
    // Two copies would close the same descriptor twice.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        // A failed open leaves nothing to close.
        if (fd_ >= 0) static_cast<void>(ops_.close(fd_));
    }
    [[nodiscard]] int get() const { return fd_; }

private:
    durable::FileOps& ops_;
    int fd_;
};

// The strict handler throws on text that is not valid UTF-8, which becomes nullopt here, so no
// altered text is ever stored. The indent of -1 gives the compact form that the frame around the
// records relies on.
std::optional<std::string> dump(const Json& value) {
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Queued, dispatched, uncertain and awaiting_reply inputs are still open. handoff_queued() passes
// over settled ones.
bool Input::is_settled() const {
    return state == InputState::parked || state == InputState::returned || state == InputState::completed ||
           state == InputState::cancelled;
}

// Failed and blocked operations are not closed: they carry a time for another try. Promoted is not
// closed either, as completion still follows it.
bool Operation::is_closed() const {
    return phase == Phase::complete || phase == Phase::cancelled || phase == Phase::unsupported;
}

// Carries only what identifies the operation and its sessions; phase, checkpoint and detail stay
// local.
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

// Gathers every session the queue still refers to, closed operations and settled inputs included.
// A session named by several records appears once.
Sids Data::sids() const {
    Sids out;
    for (const auto& op : operations) {
        out.insert(op.source_sid);
        out.insert(op.target_sid);
    }
    for (const auto& in : inputs) {
        // Both are needed, because handoff_queued() moves custody_sid to another session while sid
        // stays.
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

// Taken from the table so that the written frame and the reader agree on the names. The positions
// 0, 1 and 2 below rely on the table's order: version, operations, inputs.
constexpr auto data_names = data_fields.names();

// The doubled brace is fmt's escape for a single one. Version 1 gives {"version":1,"operations":[
// as the head.
std::string frame_head(std::uint64_t version) {
    return fmt::format(R"({{"{}":{},"{}":[)", data_names[0], version, data_names[1]);
}
std::string frame_middle() { return fmt::format(R"(],"{}":[)", data_names[2]); }
constexpr std::string_view frame_tail = "]}";

std::uint64_t joined_size(const std::vector<std::string>& records) {
    // One comma fewer than there are records; the empty case is apart because 0 - 1 would wrap.
    // Records of 10 and 20 bytes give 1 + 30 = 31.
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

// Must match file() byte for byte, so the size is known without building the text. An empty queue
// at version 1 takes 27 + 12 + 2 = 41 bytes.
std::uint64_t Encoded::file_size(std::uint64_t version) const {
    return frame_head(version).size() + frame_middle().size() + frame_tail.size() + joined_size(operations) +
           joined_size(inputs);
}

std::string Encoded::file(std::uint64_t version) const {
    std::string out = frame_head(version);
    out.reserve(file_size(version));
    append_joined(out, operations);
    out += frame_middle();
    append_joined(out, inputs);
    out += frame_tail;
    return out;
}

// Keeps one dump per record, at the same position as the record in Data. One record that cannot be
// dumped gives nullopt for the whole queue.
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

// Checks the form only; the version number is judged by read_file().
std::expected<Data, json::Error> decode(std::string_view bytes) {
    // The JSON library would skip a byte-order mark; the file format has none.
    if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected(Error{"byte-order mark before the queue"});
    // The depth limit bounds how deeply the input may nest.
    auto parsed = json::parse(bytes, max_depth);
    if (!parsed) return std::unexpected(parsed.error());
    return data_fields.read<Data>(*parsed, "struct Data");
}

std::optional<std::string> input_id(const TurnOrigin& origin) {
    if (const auto* request = origin.request())
        return fmt::format("request:{}:{}:{}:{}", request->request, request->attempt.value_or("legacy"),
                           request->action.value_or(0), request->recovery ? request->recovery->token : "");
    if (const auto* input = origin.owner_input()) return fmt::format("owner:{}", input->input);
    return std::nullopt;
}

// Covers content and origin together, so a change in either gives another digest. accept() uses it
// to tell a person's repeated input from an id reused for something else.
std::string fingerprint(const std::vector<Json>& blocks, const TurnOrigin& origin) {
    Json pair = Json::array();
    pair.push_back(blocks_json(blocks));
    pair.push_back(session::to_json(origin));
    return text::sha256_hex(dump(pair).value_or(""));
}

std::string_view fault_sentence(FreezeCause cause) {
    // Without a default case a compiler can warn when a new cause has no sentence; the empty
    // return below serves only values outside the enumeration.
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

// Only a file that does not exist counts as missing. Any other trouble sets a freeze cause, so a
// queue that exists but cannot be read is not mistaken for a new, empty one.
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
        // A signal interrupted the read before any bytes came; trying again loses nothing.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            loaded.freeze = FreezeCause::unreadable;
            return loaded;
        }
        // Zero bytes mean the end of the file.
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    // Set before decoding, so the size is known even for a file that turns out unreadable.
    loaded.bytes = bytes.size();
    auto data = decode(bytes);
    // An unknown version is treated like broken JSON. An existing file of zero bytes lands here
    // too, since empty text is not valid JSON.
    if (!data || data->version != 1) {
        loaded.freeze = FreezeCause::unreadable;
        return loaded;
    }
    loaded.data = std::move(*data);
    return loaded;
}

// On failure the result tells whether space ran out and whether the target was already replaced.
// Only a failed flush of the folder reports it as replaced.
std::expected<void, WriteFailure> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                               durable::FileOps& ops) {
    const auto failed = [&](std::string_view message, durable::ErrorKind kind, int error_number,
                            bool replaced = false) {
        write_warn::failed(path, durable::kind_name(kind));
        // Either the error kind or the raw number is enough to mark the disk as full; a used-up
        // quota counts the same.
        const bool full = kind == durable::ErrorKind::storage_full || kind == durable::ErrorKind::quota_exceeded ||
                          error_number == ENOSPC || error_number == EDQUOT;
        return std::unexpected(WriteFailure{std::string{message}, full, replaced});
    };
    const auto failed_errno = [&](std::string_view message) {
        // Copied first, because calls made while reporting the failure may change errno.
        const int error_number = errno;
        return failed(message, durable::IoError::from_errno(error_number).kind, error_number);
    };

    const auto parent = path.parent_path();
    // A bare file name such as "queue.json" has no parent path and is refused: the folder is
    // needed below, to be created and flushed.
    if (parent.empty() || !path.has_filename()) return failed(sentence_invalid_path, durable::ErrorKind::invalid_input, 0);
    if (ops.create_directories(parent) != 0) return failed_errno(sentence_no_folder);

    auto temporary = path;
    // "queue.json" becomes "queue.tmp" in the same folder, which keeps the rename within one
    // directory.
    temporary.replace_extension("tmp");
    // Truncating clears what an interrupted write may have left behind. Mode 0600 lets only the
    // owner read a newly created file.
    Descriptor file{ops, ops.open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (file.get() < 0) return failed_errno(sentence_not_written);
    std::size_t done = 0;
    // A write may take only part of the bytes: if 60 of 100 go through, the next call starts at
    // offset 60 with 40 left. Empty input skips the loop.
    while (done < bytes.size()) {
        const ssize_t wrote = ops.write(file.get(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // A write of zero bytes sets no errno, so a leftover value would otherwise be reported
            // as the reason.
            if (wrote == 0) errno = EIO;
            return failed_errno(sentence_not_flushed);
        }
        done += static_cast<std::size_t>(wrote);
    }
    // Must come before the rename, or a crash could leave the queue's name on contents that never
    // reached the disk.
    if (ops.fsync(file.get()) != 0) return failed_errno(sentence_not_flushed);
    // The rename is the commit point: before it the target is untouched.
    if (ops.rename(temporary, path) != 0) return failed_errno(sentence_not_saved);
    // The rename itself lasts through a crash only once the folder is flushed. A failure here
    // passes true for replaced, because the path already holds the new bytes.
    if (auto flushed = durable::sync_dir(parent, ops); !flushed)
        return failed(sentence_folder_not_flushed, flushed.error().kind, flushed.error().error_number, true);
    write_warn::succeeded(path);
    return {};
}

}  // namespace corvane::agents::refresh_store
