corvane_test(app_popout_commands_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/popout_commands_test.cpp
  DEPS corvane_app_router corvane_browser_view corvane_popout corvane_auth corvane_support_display
       corvane_support_core PkgConfig::GLIB
  TIMEOUT 120
  LABELS gui)
