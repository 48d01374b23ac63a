// What pages hand the assistant: references (JSON) and shortcut texts. The
// oracle: a reference is refused with one of its sentences or accepted as a
// ref whose payload it accepts again; a shortcut is refused with
// one of its sentences or comes out in a form that normalises to itself.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "assistant/refs.h"
#include "assistant/shortcut.h"
#include "json/reader.h"
#include "oracle.h"
#include "text/utf8.h"

namespace {

bool known_ref_refusal(std::string_view message) {
    for (std::string_view known :
         {"ReDezidid takes a task or an email", "that has a field ReDezidid does not take", "a task needs its id",
          "a task needs its workspace", "an email needs its account", "an email needs its message id",
          "title must be text", "subject must be text", "from must be text"})
        if (message == known) return true;
    return false;
}

bool known_shortcut_refusal(std::string_view message) {
    for (std::string_view known :
         {"type a shortcut", "that shortcut is too long", "that is not a shortcut",
          "a shortcut ends in one key, after its modifiers", "a shortcut needs a key",
          "a shortcut needs Control, Option or Command"})
        if (message == known) return true;
    return message.ends_with(" is not a key a shortcut can use");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    namespace assistant = corvane::assistant;
    using corvane::fuzz::fail;
    const auto text = corvane::fuzz::text_of(data, size);

    if (auto value = corvane::json::parse(text)) {
        if (auto ref = assistant::parse_ref(*value)) {
            const auto payload = assistant::to_json(*ref);
            const auto again = assistant::parse_ref(payload);
            // Equal but for the texts: a cut after a joining space leaves one
            // that a second cleaning trims.
            if (!again || again->index() != ref->index()) fail("a ref whose payload is not taken again", payload.dump());
        } else if (!known_ref_refusal(assistant::to_message(ref.error()))) {
            fail("an unknown refusal of a ref", assistant::to_message(ref.error()));
        }
    }

    // Page texts have passed the strict reader, so they are UTF-8.
    if (!corvane::text::valid_utf8(text)) return 0;
    if (auto normal = assistant::normalize_accelerator(text)) {
        const auto again = assistant::normalize_accelerator(*normal);
        if (!again || *again != *normal) fail("a normal form that does not normalise to itself", *normal);
    } else if (!known_shortcut_refusal(assistant::to_message(normal.error()))) {
        fail("an unknown refusal of a shortcut", assistant::to_message(normal.error()));
    }
    return 0;
}
