# The web-view session sink: the one implementation of the session's port.
corvane_library(corvane_agents_commands_sink
  SOURCES commands/sink.cpp commands/sink_custody.cpp
  DEPS corvane_agents_resources_runner corvane_agents_login corvane_agents_transcript corvane_agents_session_commands corvane_agents_marked corvane_agents_personal_inputs corvane_agents_local_secrets corvane_agents_mod corvane_agents_disk
       corvane_agents_limits corvane_agents_engine_rows corvane_agents_stop corvane_agents_inbox corvane_agents_report corvane_agents_results corvane_agents_session_object
       corvane_agents_engines corvane_agents_steering corvane_auth corvane_machine corvane_framework corvane_rt corvane_log nlohmann_json::nlohmann_json fmt::fmt)
