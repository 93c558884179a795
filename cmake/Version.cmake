# The program's version: one text for the host and the server, fixed when the build is
# configured. Default: the project's version; scripts/make-dist.sh --version passes
# -DPARLOWIND_VERSION=... . Targets that need it link parlowind_version and include
# "parlowind/version.hpp".
set(PARLOWIND_VERSION "" CACHE STRING "The program's version text; empty: the project version")
if(PARLOWIND_VERSION)
  set(PARLOWIND_PROGRAM_VERSION "${PARLOWIND_VERSION}")
else()
  set(PARLOWIND_PROGRAM_VERSION "${PROJECT_VERSION}")
endif()
# The text goes into file names, a C++ string and the installer's script: keep it plain.
if(NOT PARLOWIND_PROGRAM_VERSION MATCHES "^[A-Za-z0-9][A-Za-z0-9._+~-]*$")
  message(FATAL_ERROR "PARLOWIND_VERSION: unusable version text '${PARLOWIND_PROGRAM_VERSION}'")
endif()
message(STATUS "Parlowind version ${PARLOWIND_PROGRAM_VERSION}")

set(PARLOWIND_VERSION_INCLUDE_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.hpp.in ${PARLOWIND_VERSION_INCLUDE_DIR}/parlowind/version.hpp @ONLY)
add_library(parlowind_version INTERFACE)
target_include_directories(parlowind_version INTERFACE ${PARLOWIND_VERSION_INCLUDE_DIR})
