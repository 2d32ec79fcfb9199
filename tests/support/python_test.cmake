# riv_python_test(<ctest name> <module[.Class]> [TIMEOUT <seconds>] [ENVIRONMENT <var=value>...])
# runs `python3 -m unittest -v <module[.Class]>` in the calling folder, with tests/support (the
# harness, the readers, the X server) as the import path, the source tree in RIV_SOURCE_DIR and
# the built programs in RIV_BINARY, RIV_CAPTURE, RIV_MESH and RIV_LIVE. The timeout defaults to
# 300 s; ENVIRONMENT adds to the variables above.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(riv_python_test name module)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "TIMEOUT" "ENVIRONMENT")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  add_test(NAME ${name}
           COMMAND Python3::Interpreter -m unittest -v ${module}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${arg_TIMEOUT}
    ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/support;PYTHONDONTWRITEBYTECODE=1;RIV_SOURCE_DIR=${PROJECT_SOURCE_DIR};RIV_BINARY=$<TARGET_FILE:riv>;RIV_CAPTURE=$<TARGET_FILE:riv-capture>;RIV_MESH=$<TARGET_FILE:riv-mesh>;RIV_LIVE=$<TARGET_FILE:riv-live>;${arg_ENVIRONMENT}")
endfunction()
