# The supervisor's words: reasons, stop reasons and the context threshold.
# Light, so the session records can carry them.
corvane_library(corvane_agents_supervisor_reasons SOURCES supervisor/reasons.cpp supervisor/threshold.cpp
  DEPS corvane_agents_descriptors nlohmann_json::nlohmann_json)
# The startup choice of one run of the program.
corvane_library(corvane_agents_startup SOURCES startup.cpp DEPS nlohmann_json::nlohmann_json)
# The agent supervisor: its record and lock, planner, replan, refusals,
# releases, stops, parked asks, start checks and hooks.
corvane_library(corvane_agents_supervisor
  SOURCES supervisor/state.cpp supervisor/record.cpp supervisor/plan.cpp supervisor/policy_view.cpp
          supervisor/replan.cpp supervisor/ops.cpp supervisor/hooks.cpp supervisor/signed_in.cpp
          supervisor/startup_commands.cpp supervisor/app_notes.cpp supervisor/stops.cpp
          supervisor/beat.cpp supervisor/declaration.cpp
  DEPS corvane_agents_supervisor_reasons corvane_agents_startup corvane_agents_mod corvane_agents_session_object
       corvane_agents_session_selections
       corvane_agents_inbox corvane_agents_session_commands corvane_agents_start_checks corvane_agents_limits corvane_agents_resources_runner corvane_machine corvane_machine_state corvane_update corvane_auth corvane_headless
       corvane_framework corvane_rt corvane_log corvane_web nlohmann_json::nlohmann_json fmt::fmt)
target_link_libraries(corvane_agents_session PUBLIC corvane_agents_supervisor_reasons)
foreach(user corvane_agents_mod corvane_agents_stop corvane_agents_engine_rows corvane_agents_inbox
             corvane_agents_commands_accounts corvane_agents_launch corvane_agents_commands_waits
             corvane_agents_commands_attempts corvane_agents_commands_spawn corvane_agents_periodic
             corvane_agents_commands_sink)
  target_link_libraries(${user} PUBLIC corvane_agents_supervisor)
endforeach()
