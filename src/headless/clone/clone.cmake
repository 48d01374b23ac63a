# Repository copies. The copies in flight and their stops stand apart, on
# the process groups alone: the stop paths link them, and the GitHub runner
# below reaches the stop paths through the agent side's entry.
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/flight)
# The copies record, names and destinations, git's output, the runner, the
# join, the report and the "repo_clone" order. The repository owner that
# start-up installs in the orders' table hands that order here, and the
# copy answers through the orders' worker.
corvane_library(corvane_headless_clone
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry.cpp ${CMAKE_CURRENT_LIST_DIR}/names.cpp
          ${CMAKE_CURRENT_LIST_DIR}/output.cpp ${CMAKE_CURRENT_LIST_DIR}/runner.cpp ${CMAKE_CURRENT_LIST_DIR}/join.cpp
          ${CMAKE_CURRENT_LIST_DIR}/report.cpp ${CMAKE_CURRENT_LIST_DIR}/order.cpp
  DEPS corvane_headless_clone_flight corvane_headless_github corvane_agents_orders_frame corvane_agents_accounts_commands
       corvane_agents_session_lifecycle corvane_agents_runtime_state corvane_agents_disk_repos corvane_headless_clone_repository corvane_machine_state corvane_auth
       corvane_durable corvane_json corvane_framework corvane_programs corvane_rt corvane_log nlohmann_json::nlohmann_json
       fmt::fmt corvane_text)
