# The echo-match rule of requested option values.
corvane_library(corvane_agents_session_echo SOURCES session_echo.cpp DEPS nlohmann_json::nlohmann_json)
