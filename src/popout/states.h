#pragma once

// The call and mockup states as the shell windows' host facts read them.
// Registered by the pop-out window commands' start-up; until that exists
// nothing registers them and the host facts report 0.
// TODO(#4): popout::init_calls and popout::init_mockups register these.

namespace corvane::popout {

struct CallsState {
    bool window = false;  // the native call window may be opened
    bool camera = false;
    bool screen = false;
};

struct MockupState {
    bool available = false;
};

}  // namespace corvane::popout
