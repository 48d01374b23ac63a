# The refresh state around the durable input queue, and what reads only
# the queue.
corvane_library(corvane_agents_context_refresh SOURCES context_refresh.cpp
  DEPS corvane_agents_refresh_store corvane_agents_outbox corvane_agents_journal corvane_durable corvane_json corvane_rt
       nlohmann_json::nlohmann_json)
# The refresh engine: trigger, dispatcher, passes, launch checks, promotion,
# checkpoints and held deliveries, tick and cancellation.
corvane_library(corvane_agents_context_refresh_engine
  SOURCES context_refresh_engine.cpp context_refresh_run.cpp context_refresh_launch.cpp
          context_refresh_checkpoint.cpp commands/refresh_ready.cpp
  DEPS corvane_agents_context_refresh corvane_agents_context_refresh_api corvane_agents_mod corvane_agents_session_object
       corvane_agents_session_selections
       corvane_agents_commands_waits corvane_agents_supervisor corvane_agents_report corvane_agents_recovery_checkpoint
       corvane_agents_periodic corvane_agents_transcript corvane_agents_journal corvane_agents_launch corvane_agents_inventory
       corvane_agents_profiles corvane_agents_inbox corvane_agents_commands_spawn corvane_agents_commands_prepared
       corvane_agents_commands_launch corvane_agents_start_checks corvane_agents_options corvane_agents_model_selection
       corvane_agents_permission_preference corvane_auth corvane_update corvane_framework corvane_rt corvane_log
       nlohmann_json::nlohmann_json fmt::fmt)
