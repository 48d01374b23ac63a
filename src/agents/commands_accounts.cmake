# The account, binding and folder commands: the owned-agents read and its
# shared form, and the neighbours these commands tell.
corvane_library(corvane_agents_commands_accounts
  SOURCES commands/owned_reads.cpp commands/account_neighbours.cpp commands/bindings.cpp commands/folders.cpp commands/picker.cpp commands/engine_commands.cpp commands/account_commands.cpp
          commands/headless_actions.cpp
  DEPS corvane_agents_commands_entry corvane_agents_commands_launch corvane_agents_start_checks corvane_agents_session_lifecycle corvane_agents_session_object corvane_agents_session_selections corvane_agents_repos corvane_browser_view corvane_agents_desktop_api corvane_agents_profiles corvane_agents_engines corvane_agents_engine_rows corvane_agents_capacity_checks corvane_agents_energy corvane_agents_mod corvane_auth
       corvane_machine corvane_machine_state corvane_framework corvane_net corvane_rt corvane_json corvane_log
       nlohmann_json::nlohmann_json fmt::fmt)
target_link_libraries(corvane_agents_commands_accounts PRIVATE PkgConfig::GTK PkgConfig::GLIB)
