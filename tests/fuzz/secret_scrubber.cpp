// The scrubber's oracle (scrub_oracle.h) with the fuzzer's bytes as its
// choices: the values, the sessions' chunks, turn ends, hand-offs, relayed
// lines, plain text, standard-error lines and changes of the values all
// come from the input, and every check the property test makes is made
// here. A wide run: `make fuzz`, or this harness with --runs N.

#include <cstdint>
#include <string_view>

#include "oracle.h"
#include "scrub_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvane::fuzz::text_of(data, size);
    corvane::scrub_oracle::ByteChoices choices{input};
    if (const auto failure = corvane::scrub_oracle::Case{choices}.run()) corvane::fuzz::fail(*failure, input);
    return 0;
}
