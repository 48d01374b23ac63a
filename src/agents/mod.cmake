# The agents state, its start-up, session records and session lists.
corvane_library(corvane_agents_mod
  SOURCES mod/state.cpp mod/login.cpp mod/records.cpp mod/session_list.cpp mod/init.cpp mod/hooks.cpp
  DEPS corvane_agents_session corvane_agents_session_object corvane_agents_session_echo_checks corvane_agents_session_selections corvane_agents_options corvane_agents_gate corvane_agents_journal corvane_agents_outbox corvane_agents_context_refresh corvane_agents_inventory
       corvane_agents_engine_step corvane_agents_gemini_use
       corvane_agents_profiles corvane_agents_engines corvane_agents_repos corvane_agents_disk corvane_agents_housekeeping_steps corvane_agents_entry corvane_agents_broker corvane_ua corvane_auth corvane_update corvane_shutdown corvane_framework
       corvane_agents_process corvane_agents_local_secrets corvane_agents_resources_runner corvane_headless corvane_rt corvane_log corvane_durable nlohmann_json::nlohmann_json fmt::fmt)
target_link_libraries(corvane_agents_mod PRIVATE PkgConfig::GLIB)
# Start-up starts the free-space watch, which reads the state start-up builds.
target_link_libraries(corvane_agents_mod PUBLIC corvane_agents_disk_care)
# Start-up, the stop paths, the supervisor and the sink reach the refresh
# engine through the agents state's library, which the engine leans on.
target_link_libraries(corvane_agents_mod PUBLIC corvane_agents_context_refresh_engine)
