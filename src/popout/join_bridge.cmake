# Joins the page bridge's section scripts (src/popout/bridge/*.js, in file-name
# order) into one C++ byte array: the template that page_bridge.cpp fills.
# Run at build time: cmake -DSECTIONS_DIR=<dir> -DOUTPUT=<file.cpp> -P join_bridge.cmake

file(GLOB sections ${SECTIONS_DIR}/*.js)
list(SORT sections)
list(LENGTH sections count)
if(count EQUAL 0)
  message(FATAL_ERROR "no page bridge sections in ${SECTIONS_DIR}")
endif()

set(hex "")
foreach(section IN LISTS sections)
  file(READ ${section} bytes HEX)
  string(LENGTH "${bytes}" length)
  if(length LESS 2)
    message(FATAL_ERROR "${section} is empty")
  endif()
  math(EXPR last "${length} - 2")
  string(SUBSTRING "${bytes}" ${last} 2 tail)
  # A section without a final line break would run into the next one.
  if(NOT tail STREQUAL "0a")
    message(FATAL_ERROR "${section} does not end with a line break")
  endif()
  string(APPEND hex "${bytes}")
endforeach()

string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," array "${hex}")
file(WRITE ${OUTPUT}.tmp
"// Generated from src/popout/bridge/*.js by join_bridge.cmake; do not edit.
#include <cstddef>

namespace corvane::popout::generated {
extern const char page_bridge[];
extern const std::size_t page_bridge_size;
const char page_bridge[] = {${array}'\\0'};
const std::size_t page_bridge_size = ${size};
}  // namespace corvane::popout::generated
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
