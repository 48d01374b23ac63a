# The application context (identity, security policy, permissions), fixed at
# build time from the files beside these sources.

set(config_generated ${CMAKE_CURRENT_BINARY_DIR}/config_generated)

# The manifests and capabilities are embedded as text; editing one re-runs
# the configuration, which embeds it again.
set(config_tables
  ${CMAKE_CURRENT_SOURCE_DIR}/permissions/commands.json
  ${CMAKE_CURRENT_SOURCE_DIR}/permissions/framework.json)
file(GLOB config_capabilities CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/capabilities/*.json)
list(SORT config_capabilities)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${config_tables} ${config_capabilities})
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/permissions/commands.json CORVANE_CONFIG_COMMANDS)
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/permissions/framework.json CORVANE_CONFIG_FRAMEWORK)
set(CORVANE_CONFIG_CAPABILITIES "")
foreach(capability IN LISTS config_capabilities)
  file(READ ${capability} text)
  string(APPEND CORVANE_CONFIG_CAPABILITIES "    R\"corvane_json(${text})corvane_json\",\n")
endforeach()
file(CONFIGURE OUTPUT ${config_generated}/app/config_tables.h @ONLY CONTENT [=[
#pragma once

// Generated from src/app/permissions and src/app/capabilities; do not edit.

#include <string_view>

namespace corvane::app::generated {
inline constexpr std::string_view program_commands = R"corvane_json(@CORVANE_CONFIG_COMMANDS@)corvane_json";
inline constexpr std::string_view framework_manifests = R"corvane_json(@CORVANE_CONFIG_FRAMEWORK@)corvane_json";
inline constexpr std::string_view capabilities[] = {
@CORVANE_CONFIG_CAPABILITIES@};
}  // namespace corvane::app::generated
]=])

# The script hashes of every inline script of our pages. The tool is built
# for the build machine alone: no sanitizers, it only runs during the build.
add_executable(corvane_csp_hash_tool csp_hash_tool.cpp csp_scan.cpp)
target_include_directories(corvane_csp_hash_tool PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(corvane_csp_hash_tool PRIVATE ${CORVANE_WARNINGS})
target_link_libraries(corvane_csp_hash_tool PRIVATE OpenSSL::Crypto)
file(GLOB_RECURSE config_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/web/*.html)
list(SORT config_pages)
add_custom_command(OUTPUT ${config_generated}/app/script_hashes.h
  COMMAND corvane_csp_hash_tool ${config_generated}/app/script_hashes.h ${config_pages}
  DEPENDS corvane_csp_hash_tool ${config_pages}
  COMMENT "Hashing the inline scripts of the pages"
  VERBATIM)

corvane_library(corvane_app_config
  SOURCES config.cpp csp_scan.cpp ${config_generated}/app/script_hashes.h
  DEPS corvane_app_constants corvane_framework corvane_json nlohmann_json::nlohmann_json fmt::fmt corvane_text)
target_include_directories(corvane_app_config PUBLIC ${config_generated})
target_link_libraries(corvane_app_config PRIVATE OpenSSL::Crypto)
