# Refuses a compiler that destroys temporaries at the wrong time (found in clang 14 to 16):
# built with one, the server crashed at refused viewer logins. The check runs the case itself,
# so it follows whichever compiler versions have the fault.
if(NOT CMAKE_CROSSCOMPILING AND NOT DEFINED PARLOWIND_TEMPORARY_LIFETIME_OK)
  try_run(run_result compile_result
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/checks/temporary_lifetime.cpp
    CXX_STANDARD 20
    CXX_STANDARD_REQUIRED ON
    COMPILE_OUTPUT_VARIABLE compile_output
    RUN_OUTPUT_VARIABLE run_output)
  if(NOT compile_result)
    message(FATAL_ERROR "The C++ compiler cannot build the temporary-lifetime check:\n${compile_output}")
  endif()
  if(NOT run_result EQUAL 0)
    message(FATAL_ERROR
      "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} miscompiles the lifetime of temporaries in "
      "logging calls (${run_output}); programs built with it crash. Use another compiler, "
      "for example g++ 12 (CXX=g++).")
  endif()
  set(PARLOWIND_TEMPORARY_LIFETIME_OK TRUE CACHE INTERNAL "The compiler destroys temporaries in time")
endif()
