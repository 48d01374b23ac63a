# One-shot JSON helper jobs on the Gemini engine's tool: the job's pieces,
# then the run, which reads the agents state.
corvane_library(corvane_agents_oneshot
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/oneshot/job.cpp
  DEPS corvane_agents_acp corvane_agents_gemini_use corvane_log nlohmann_json::nlohmann_json fmt::fmt)
corvane_library(corvane_agents_oneshot_run
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/oneshot/run.cpp
  DEPS corvane_agents_oneshot corvane_agents_mod corvane_agents_process corvane_headless corvane_durable
       corvane_framework corvane_rt corvane_log nlohmann_json::nlohmann_json fmt::fmt)
