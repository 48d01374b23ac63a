# The stop paths: the orderly shutdown, sign-in changes with the sign-out
# close and the quit hold.
corvane_library(corvane_agents_stop
  SOURCES mod/shutdown.cpp mod/sign_out.cpp
  DEPS corvane_agents_mod corvane_agents_broker_app corvane_agents_engine_rows corvane_agents_session_lifecycle corvane_agents_session_object
       corvane_agents_outbox corvane_agents_inbox corvane_agents_report corvane_agents_process corvane_headless_clone_flight corvane_auth corvane_shutdown corvane_framework corvane_rt corvane_log
       nlohmann_json::nlohmann_json fmt::fmt)
# The emergency stop, in start-up's entry library, reaches the agents state
# and the sessions.
target_link_libraries(corvane_agents_entry PUBLIC corvane_agents_stop)
