#include "machine/state.h"

#include <utility>

namespace corvane::machine {

std::string MachineState::machine_uid() const {
    const std::lock_guard lock{mutex_};
    return machine_uid_;
}

void MachineState::set_machine_uid(std::string uid) {
    const std::lock_guard lock{mutex_};
    machine_uid_ = std::move(uid);
}

void MachineState::signal_link_changed() {
    // Raised before the wake-up, so the woken loop always finds it.
    link_changed_.store(true);
    wake_.notify_one();
}

void MachineState::kick_now() {
    kick_now_.store(true);
    wake_.notify_one();
}

}  // namespace corvane::machine
