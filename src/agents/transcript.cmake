# Session transcripts: the line writer and reader, and the hand-off text
# built from them.
corvane_library(corvane_agents_transcript SOURCES transcript.cpp handoff.cpp
  DEPS corvane_agents corvane_agents_journal corvane_agents_local_secrets corvane_agents_session
       corvane_agents_session_object corvane_durable corvane_json corvane_log nlohmann_json::nlohmann_json fmt::fmt)
