# Session reports to the platform: the queue, the per-session drain, the
# body and the answer.
corvane_library(corvane_agents_report SOURCES report.cpp report_payload.cpp
  DEPS corvane_agents_session corvane_agents_session_object corvane_agents_session_echo corvane_agents_engines
       corvane_agents_mod corvane_auth corvane_machine corvane_net corvane_json corvane_framework corvane_rt corvane_log
       nlohmann_json::nlohmann_json fmt::fmt)
