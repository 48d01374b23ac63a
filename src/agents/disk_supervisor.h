#pragma once

// What the free-space watch tells the supervisor: its `disk_hold` flag,
// read by its planning and its declaration, and a replan.
// TODO(supervisor): with the supervisor's state registered, set_disk_hold
// takes supervisor::lock and sets or clears `disk_hold`, and
// schedule_replan is supervisor::schedule_replan. Until then there is no
// supervisor state: the hold lives in DiskState alone (the turn admission
// reads it there) and no replan runs.

namespace corvane::agents::disk::supervisor_port {

template <typename App>
void set_disk_hold(App& app, bool held) {
    static_cast<void>(app);
    static_cast<void>(held);
}

template <typename App>
void schedule_replan(App& app) {
    static_cast<void>(app);
}

inline constexpr bool is_stand_in = true;

}  // namespace corvane::agents::disk::supervisor_port
