# The login-shell environment: start-up's clean-up of inherited account
# variables and the capture every command-line child's environment comes from.
corvane_library(corvane_agents_shellenv SOURCES shellenv.cpp
  DEPS corvane_agents_descriptors corvane_log fmt::fmt)
target_link_libraries(corvane_agents_shellenv PRIVATE PkgConfig::GLIB)
target_link_libraries(corvane_agents_entry PUBLIC corvane_agents_shellenv)
