# Session reports to the platform (the stand-in the wake bursts post through).
corvane_library(corvane_agents_report SOURCES report.cpp
  DEPS corvane_agents_session corvane_auth corvane_machine corvane_net corvane_json corvane_framework corvane_rt
       nlohmann_json::nlohmann_json)
