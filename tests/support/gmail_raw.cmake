# Mail in the Gmail raw form, header-only.
add_library(corvane_support_gmail_raw INTERFACE)
target_include_directories(corvane_support_gmail_raw INTERFACE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(corvane_support_gmail_raw INTERFACE PkgConfig::GLIB)
