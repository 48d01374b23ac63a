# The session command frame and the page commands on sessions.
corvane_library(corvane_agents_session_commands
  SOURCES commands/frame.cpp commands/list_history.cpp commands/prompt.cpp commands/set_option.cpp commands/cancel.cpp commands/lane_cancel.cpp
  DEPS corvane_agents_start_request corvane_agents_mod corvane_agents_session corvane_agents_session_object corvane_agents_session_options
       corvane_agents_session_selections corvane_agents_context_refresh corvane_agents_transcript corvane_agents_desktop_api corvane_agents_inbox corvane_agents_commands_spawn corvane_machine corvane_auth
       corvane_framework corvane_rt corvane_log nlohmann_json::nlohmann_json fmt::fmt)
