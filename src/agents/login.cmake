# Engine sign-in: the entry of every request, the terminal flows, the Codex
# app-server and protocol sign-ins, the platform-driven sign-in and
# sign-out, and the long-lived token setup.
corvane_library(corvane_agents_login
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/login.cpp ${CMAKE_CURRENT_LIST_DIR}/login_terminal.cpp
          ${CMAKE_CURRENT_LIST_DIR}/login_app.cpp ${CMAKE_CURRENT_LIST_DIR}/login_acp.cpp
          ${CMAKE_CURRENT_LIST_DIR}/login_remote.cpp ${CMAKE_CURRENT_LIST_DIR}/login_entry.cpp
          ${CMAKE_CURRENT_LIST_DIR}/claude_token_setup.cpp
  DEPS corvane_agents_engine_rows corvane_agents_capacity_checks corvane_agents_mod corvane_agents_engines
       corvane_agents_acp corvane_agents_local_secrets corvane_agents_process corvane_auth corvane_machine
       corvane_framework corvane_json corvane_web corvane_rt corvane_log Boost::url nlohmann_json::nlohmann_json
       fmt::fmt)
target_link_libraries(corvane_agents_login PRIVATE PkgConfig::GLIB)
