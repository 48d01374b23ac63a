// A small mutation driver for harnesses written against the libFuzzer entry
// point (LLVMFuzzerTestOneInput). Clang here cannot build the program's
// C++23, so the harnesses are built with GCC and the sanitizers and driven
// by this loop: every seed of the corpus once, then mutated copies of them.
//
//   <harness> <corpus-folder> [--runs N] [--seconds S] [--seed N] [--max-len N] [--dict FILE] [--keep FOLDER]
//   <harness> FILE...          (runs exactly these inputs, to replay a failure)
//
// Without coverage feedback the driver relies on the seeds, the dictionary
// and stacked mutations; the input that made a run fail (a sanitizer
// report, a harness's oracle aborting, a signal or a run over the time
// limit) is written to the working folder as fuzz-failure-<seed>-<run>.
//
// Linked into the afl build, the driver can also keep (--keep) each input
// that reached an edge no earlier input had: afl-showmap over that folder
// then tells how far the blind mutations got, against afl-fuzz's own count.
// What is kept never feeds the mutations, so the run stays blind.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());
// afl's edge map, present only where afl's compiler instrumented the build.
extern "C" __attribute__((weak)) std::uint8_t* __afl_area_ptr;
extern "C" __attribute__((weak)) std::uint32_t __afl_map_size;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Options {
    std::filesystem::path corpus;
    std::vector<std::filesystem::path> replay;
    std::uint64_t runs = 0;  // 0: no bound by count
    double seconds = 0;      // 0: no bound by time
    std::uint64_t seed = 1;
    std::size_t max_len = 8192;
    std::optional<std::filesystem::path> dict;
    std::optional<std::filesystem::path> keep;
    unsigned timeout_seconds = 10;  // one input
};

// The input being run, for the failure paths (signal handlers and the
// sanitizers' death callback may only use these plain globals).
const std::uint8_t* current_data = nullptr;
std::size_t current_size = 0;
char failure_path[256] = "fuzz-failure";

void write_current_input() {
    static bool written = false;
    if (written || current_data == nullptr) return;
    written = true;
    const int fd = ::open(failure_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        std::size_t done = 0;
        while (done < current_size) {
            const ssize_t n = ::write(fd, current_data + done, current_size - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    const char note[] = "\nfuzz: the failing input was written to ";
    [[maybe_unused]] auto a = ::write(2, note, sizeof note - 1);
    [[maybe_unused]] auto b = ::write(2, failure_path, std::strlen(failure_path));
    [[maybe_unused]] auto c = ::write(2, "\n", 1);
}

void on_fatal_signal(int signal_number) {
    if (signal_number == SIGALRM) {
        const char note[] = "\nfuzz: one input ran past the time limit\n";
        [[maybe_unused]] auto n = ::write(2, note, sizeof note - 1);
    }
    write_current_input();
    std::signal(signal_number, SIG_DFL);
    if (signal_number == SIGALRM) std::_Exit(70);
    std::raise(signal_number);
}

void install_failure_paths() {
    if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(write_current_input);
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGALRM}) std::signal(s, on_fatal_signal);
}

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "fuzz: %s\nusage: <harness> <corpus-folder> [--runs N] [--seconds S] [--seed N] [--max-len N] "
                 "[--dict FILE] [--timeout S] [--keep FOLDER]\n       <harness> FILE...\n",
                 why);
    std::exit(2);
}

std::uint64_t number(const char* text) {
    char* end = nullptr;
    const auto value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0') usage("a number was expected");
    return value;
}

Options read_options(int argc, char** argv) {
    Options options;
    std::vector<std::filesystem::path> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage("an option lacks its value");
            return argv[++i];
        };
        if (arg == "--runs") {
            options.runs = number(value());
        } else if (arg == "--seconds") {
            options.seconds = static_cast<double>(number(value()));
        } else if (arg == "--seed") {
            options.seed = number(value());
        } else if (arg == "--max-len") {
            options.max_len = number(value());
        } else if (arg == "--timeout") {
            options.timeout_seconds = static_cast<unsigned>(number(value()));
        } else if (arg == "--dict") {
            options.dict = value();
        } else if (arg == "--keep") {
            options.keep = value();
        } else if (arg.starts_with("-")) {
            usage("unknown option");
        } else {
            positional.emplace_back(arg);
        }
    }
    if (positional.empty()) usage("no corpus folder");
    if (positional.size() == 1 && std::filesystem::is_directory(positional[0])) {
        options.corpus = positional[0];
    } else {
        options.replay = std::move(positional);
    }
    return options;
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    if (!in) {
        std::fprintf(stderr, "fuzz: cannot read %s\n", path.c_str());
        std::exit(2);
    }
    return Bytes{std::istreambuf_iterator<char>{in}, {}};
}

// AFL's dictionary form: one `"token"` (optionally `name="token"`) a line,
// with \\, \" and \xNN escapes; # starts a comment.
std::vector<Bytes> read_dictionary(const std::filesystem::path& path) {
    std::vector<Bytes> tokens;
    std::ifstream in{path};
    std::string line;
    while (std::getline(in, line)) {
        const auto open = line.find('"');
        const auto close = line.rfind('"');
        if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
        Bytes token;
        for (std::size_t at = open + 1; at < close; ++at) {
            if (line[at] == '\\' && at + 1 < close) {
                const char next = line[++at];
                if (next == 'x' && at + 2 < close) {
                    token.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(at + 1, 2), nullptr, 16)));
                    at += 2;
                } else {
                    token.push_back(static_cast<std::uint8_t>(next));
                }
            } else {
                token.push_back(static_cast<std::uint8_t>(line[at]));
            }
        }
        if (!token.empty()) tokens.push_back(std::move(token));
    }
    return tokens;
}

class Mutator {
public:
    Mutator(std::uint64_t seed, std::size_t max_len, const std::vector<Bytes>& corpus, std::vector<Bytes> dictionary)
        : random_{seed}, max_len_{max_len}, corpus_{corpus}, dictionary_{std::move(dictionary)} {}

    Bytes next() {
        Bytes input = corpus_.empty() ? Bytes{} : corpus_[below(corpus_.size())];
        // Mostly few changes, sometimes many: small steps stay near the
        // valid forms of the seeds, large ones reach the odd corners.
        const std::size_t count = 1 + std::min<std::size_t>(below(16), below(16));
        for (std::size_t i = 0; i < count; ++i) mutate(input);
        if (input.size() > max_len_) input.resize(max_len_);
        return input;
    }

private:
    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>{0, n - 1}(random_); }
    std::uint8_t any_byte() { return static_cast<std::uint8_t>(below(256)); }

    std::uint8_t interesting_byte() {
        static constexpr std::uint8_t bytes[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0xc0, 0xc2, 0xe2, 0xef, 0xf0, 0xf4,
                                                 '"',  '\\', '{',  '}',  '[',  ']',  ',',  ':',  '%',  '@',  '/',
                                                 '.',  '#',  '?',  '&',  '=',  ' ',  '\n', '\r', '\t', '0',  '-'};
        return bytes[below(sizeof bytes)];
    }

    void insert(Bytes& input, std::size_t at, const Bytes& what) {
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), what.begin(), what.end());
    }

    void mutate(Bytes& input) {
        const std::size_t size = input.size();
        switch (below(12)) {
        case 0:  // erase a run
            if (size > 0) {
                const std::size_t at = below(size);
                const std::size_t n = 1 + below(std::min<std::size_t>(size - at, 16));
                input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                            input.begin() + static_cast<std::ptrdiff_t>(at + n));
            }
            break;
        case 1:  // insert a byte, sometimes repeated
        {
            const Bytes run(below(4) == 0 ? 1 + below(64) : 1, below(2) ? any_byte() : interesting_byte());
            insert(input, below(size + 1), run);
            break;
        }
        case 2:  // change a byte
            if (size > 0) input[below(size)] = below(2) ? any_byte() : interesting_byte();
            break;
        case 3:  // flip a bit
            if (size > 0) input[below(size)] ^= static_cast<std::uint8_t>(1U << below(8));
            break;
        case 4:  // shuffle a few bytes
            if (size > 1) {
                const std::size_t at = below(size - 1);
                const std::size_t n = 2 + below(std::min<std::size_t>(size - at - 1, 7));
                std::shuffle(input.begin() + static_cast<std::ptrdiff_t>(at),
                             input.begin() + static_cast<std::ptrdiff_t>(std::min(size, at + n)), random_);
            }
            break;
        case 5:  // change a decimal number
            change_number(input);
            break;
        case 6:  // copy a run to another place, over or between
            if (size > 0) {
                const std::size_t from = below(size);
                const std::size_t n = 1 + below(std::min<std::size_t>(size - from, 64));
                const Bytes run(input.begin() + static_cast<std::ptrdiff_t>(from),
                                input.begin() + static_cast<std::ptrdiff_t>(from + n));
                const std::size_t to = below(size + 1);
                if (below(2) != 0) {
                    insert(input, to, run);
                } else {
                    for (std::size_t i = 0; i < n && to + i < input.size(); ++i) input[to + i] = run[i];
                }
            }
            break;
        case 7:  // splice in a piece of another seed
            if (!corpus_.empty()) {
                const Bytes& other = corpus_[below(corpus_.size())];
                if (!other.empty()) {
                    const std::size_t from = below(other.size());
                    const std::size_t n = 1 + below(other.size() - from);
                    insert(input, below(size + 1),
                           Bytes(other.begin() + static_cast<std::ptrdiff_t>(from),
                                 other.begin() + static_cast<std::ptrdiff_t>(from + n)));
                }
            }
            break;
        case 8:  // cut at a point (truncated input)
            if (size > 0) input.resize(below(size));
            break;
        case 9:
        case 10:  // a dictionary token, inserted or written over
            if (!dictionary_.empty()) {
                const Bytes& token = dictionary_[below(dictionary_.size())];
                const std::size_t at = below(size + 1);
                if (below(2) != 0 || at + token.size() > size) {
                    insert(input, at, token);
                } else {
                    std::copy(token.begin(), token.end(), input.begin() + static_cast<std::ptrdiff_t>(at));
                }
            } else if (size > 0) {
                input[below(size)] = interesting_byte();
            }
            break;
        default:  // a UTF-8 sequence of an odd code point
        {
            static constexpr std::uint32_t points[] = {0x85,   0x9b,   0xa0,   0xad,    0x200b, 0x200e,
                                                       0x2028, 0x202e, 0x3002, 0xfeff,  0xff0e, 0xfffd,
                                                       0xd800, 0xdfff, 0x10ffff, 0x110000};
            insert(input, below(size + 1), utf8(points[below(std::size(points))]));
            break;
        }
        }
    }

    // Encodes without checking, so surrogates and out-of-range points come
    // out as the malformed sequences they are.
    static Bytes utf8(std::uint32_t p) {
        if (p < 0x80) return {static_cast<std::uint8_t>(p)};
        if (p < 0x800) return {static_cast<std::uint8_t>(0xc0 | (p >> 6)), static_cast<std::uint8_t>(0x80 | (p & 0x3f))};
        if (p < 0x10000)
            return {static_cast<std::uint8_t>(0xe0 | (p >> 12)), static_cast<std::uint8_t>(0x80 | ((p >> 6) & 0x3f)),
                    static_cast<std::uint8_t>(0x80 | (p & 0x3f))};
        return {static_cast<std::uint8_t>(0xf0 | ((p >> 18) & 0x07)), static_cast<std::uint8_t>(0x80 | ((p >> 12) & 0x3f)),
                static_cast<std::uint8_t>(0x80 | ((p >> 6) & 0x3f)), static_cast<std::uint8_t>(0x80 | (p & 0x3f))};
    }

    void change_number(Bytes& input) {
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i < input.size(); ++i)
            if (std::isdigit(input[i]) != 0 && (i == 0 || std::isdigit(input[i - 1]) == 0)) starts.push_back(i);
        if (starts.empty()) return;
        const std::size_t at = starts[below(starts.size())];
        std::size_t end = at;
        while (end < input.size() && std::isdigit(input[end]) != 0) ++end;
        static constexpr const char* replacements[] = {"0", "1", "-1", "255", "256", "65535", "65536", "2147483648",
                                                        "4294967296", "9007199254740993", "18446744073709551615",
                                                        "18446744073709551616", "1e308", "1e999", "0.5", "00"};
        std::string text;
        switch (below(3)) {
        case 0: text = replacements[below(std::size(replacements))]; break;
        case 1: text = std::to_string(random_()); break;
        default: text = std::to_string(below(1000)); break;
        }
        input.erase(input.begin() + static_cast<std::ptrdiff_t>(at), input.begin() + static_cast<std::ptrdiff_t>(end));
        insert(input, at, Bytes(text.begin(), text.end()));
    }

    std::mt19937_64 random_;
    std::size_t max_len_;
    const std::vector<Bytes>& corpus_;
    std::vector<Bytes> dictionary_;
};

// The edges of afl's map that some input reached; the map itself is never
// cleared outside afl-fuzz, so an edge newly set belongs to the last input.
// Outside afl-fuzz the run-time's map is larger than the GCC plugin's edge
// numbers reach (below 2^16); the rest stays zero and is not read.
class NewEdges {
public:
    NewEdges() : seen_(std::min<std::size_t>(__afl_map_size, std::size_t{1} << 16) / sizeof(std::uint64_t), 0) {}

    // Eight map bytes at a time: `seen_` holds 0xFF for each byte once set.
    bool after_run() {
        bool found = false;
        for (std::size_t i = 0; i < seen_.size(); ++i) {
            std::uint64_t set = 0;
            std::memcpy(&set, __afl_area_ptr + i * sizeof set, sizeof set);
            if (set == 0) continue;
            set |= set >> 4;
            set |= set >> 2;
            set |= set >> 1;
            set = (set & 0x0101010101010101ULL) * 0xFF;
            if ((set & ~seen_[i]) != 0) {
                seen_[i] |= set;
                found = true;
            }
        }
        return found;
    }

private:
    std::vector<std::uint64_t> seen_;
};

void keep_input(const std::filesystem::path& folder, std::uint64_t run, const Bytes& input) {
    std::ofstream out{folder / ("input-" + std::to_string(run)), std::ios::binary};
    out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
}

void run_one(const Bytes& input, unsigned timeout_seconds) {
    // An exact-size heap copy, so the address sanitizer sees a read past the end.
    auto copy = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(input.size(), 1));
    std::copy(input.begin(), input.end(), copy.get());
    current_data = copy.get();
    current_size = input.size();
    ::alarm(timeout_seconds);
    LLVMFuzzerTestOneInput(input.empty() ? nullptr : copy.get(), input.size());
    ::alarm(0);
    current_data = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = read_options(argc, argv);
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    install_failure_paths();

    if (!options.replay.empty()) {
        for (const auto& path : options.replay) {
            std::snprintf(failure_path, sizeof failure_path, "fuzz-failure-replay");
            run_one(read_file(path), options.timeout_seconds);
            std::printf("fuzz: %s ran\n", path.c_str());
        }
        return 0;
    }

    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator{options.corpus})
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<Bytes> corpus;
    for (const auto& file : files) corpus.push_back(read_file(file));
    std::vector<Bytes> dictionary;
    if (options.dict) dictionary = read_dictionary(*options.dict);

    std::optional<NewEdges> new_edges;
    if (options.keep) {
        if (&__afl_area_ptr == nullptr || &__afl_map_size == nullptr || __afl_area_ptr == nullptr)
            usage("--keep needs the afl build's edge map");
        std::filesystem::create_directories(*options.keep);
        new_edges.emplace();
    }
    auto ran = [&](std::uint64_t run, const Bytes& input) {
        if (new_edges && new_edges->after_run()) keep_input(*options.keep, run, input);
    };

    std::printf("fuzz: %zu seeds from %s, %zu dictionary tokens, seed %llu\n", corpus.size(), options.corpus.c_str(),
                dictionary.size(), static_cast<unsigned long long>(options.seed));
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    std::uint64_t run = 0;
    for (std::size_t i = 0; i < corpus.size(); ++i, ++run) {
        std::snprintf(failure_path, sizeof failure_path, "fuzz-failure-seed-%zu", i);
        run_one(corpus[i], options.timeout_seconds);
        ran(run, corpus[i]);
    }

    Mutator mutator{options.seed, options.max_len, corpus, std::move(dictionary)};
    const bool unbounded = options.runs == 0 && options.seconds == 0;
    while (unbounded || ((options.runs == 0 || run < options.runs) &&
                         (options.seconds == 0 || (run % 64 != 0 || elapsed() < options.seconds)))) {
        const Bytes input = mutator.next();
        std::snprintf(failure_path, sizeof failure_path, "fuzz-failure-%llu-%llu",
                      static_cast<unsigned long long>(options.seed), static_cast<unsigned long long>(run));
        run_one(input, options.timeout_seconds);
        ran(run, input);
        ++run;
    }
    std::printf("fuzz: %llu inputs in %.1f s, no failure\n", static_cast<unsigned long long>(run), elapsed());
    return 0;
}
