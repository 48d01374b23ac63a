# The command router and its table.
corvane_library(corvane_app_router
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router.cpp ${CMAKE_CURRENT_LIST_DIR}/command_table.cpp
          ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  DEPS corvane_framework corvane_json corvane_rt corvane_window_frame fmt::fmt)
