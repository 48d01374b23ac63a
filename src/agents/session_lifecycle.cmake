# A session's open, close and teardown, failure and disk stop, and the
# folder and persona checks.
corvane_library(corvane_agents_session_lifecycle
  SOURCES session/open.cpp session/close.cpp session/failure.cpp session/checks.cpp
  DEPS corvane_agents_session_object corvane_agents_redact corvane_agents_acp corvane_agents_process
       corvane_agents_resources_enforcer corvane_rt corvane_log nlohmann_json::nlohmann_json fmt::fmt)
