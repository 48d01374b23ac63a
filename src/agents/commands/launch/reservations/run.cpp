/*
 * Gives the launch error its text; the final return covers values outside the enumerators.
 */
#include "agents/commands/launch/reservations/run.h"

namespace corvane::agents::launch {

std::string_view to_message(LaunchError error) {
    switch (error) {
        case LaunchError::did_not_finish:
            return "the session launch task did not finish";
    }
    return "the session launch task did not finish";
}

}  // namespace corvane::agents::launch
