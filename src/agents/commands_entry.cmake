# The start entry, the page commands that start sessions and the restart
# after resource protection stopped a session.
corvane_library(corvane_agents_commands_entry
  SOURCES commands/entry_neighbours.cpp commands/start_entry.cpp commands/start_commands.cpp
          commands/continue_for_resources.cpp
  DEPS corvane_agents_resources_runner corvane_agents_commands_attempts corvane_agents_commands_spawn corvane_agents_commands_launch corvane_agents_start_checks corvane_agents_session_commands corvane_agents_launch
       corvane_agents_mod corvane_machine corvane_auth corvane_framework corvane_rt corvane_log
       nlohmann_json::nlohmann_json fmt::fmt)
