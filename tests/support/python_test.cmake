# riv_python_test(<ctest name> <module[.Class]> [TIMEOUT <seconds>] [INTERPRETER <python>]
#                 [NUMPY] [IMPORT_PATH <folder>...] [ENVIRONMENT <var=value>...])
# runs `python3 -m unittest -v <module[.Class]>` in the calling folder, with tests/support (the
# harness, the readers, the X server) and the IMPORT_PATH folders as the import path, the source
# tree in RIV_SOURCE_DIR, the built programs in RIV_BINARY, RIV_CAPTURE, RIV_MESH and RIV_LIVE,
# and the tests' sound card (paced_sink.cpp) in RIV_PACED_SINK. INTERPRETER names another
# Python than the python3 found first (vexl's module runs on the one it was built for); NUMPY
# asks for the one with Debian's numpy, /usr/bin/python3 where it exists, since another python3
# may come first on PATH. The timeout defaults to 300 s; ENVIRONMENT adds to the variables
# above.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(riv_python_test name module)
  cmake_parse_arguments(PARSE_ARGV 2 arg "NUMPY" "TIMEOUT;INTERPRETER" "IMPORT_PATH;ENVIRONMENT")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  if(arg_NUMPY AND NOT arg_INTERPRETER AND EXISTS /usr/bin/python3)
    set(arg_INTERPRETER /usr/bin/python3)
  endif()
  if(NOT arg_INTERPRETER)
    set(arg_INTERPRETER Python3::Interpreter)
  endif()
  set(import_path ${PROJECT_SOURCE_DIR}/tests/support ${arg_IMPORT_PATH})
  list(JOIN import_path ":" import_path)
  add_test(NAME ${name}
           COMMAND ${arg_INTERPRETER} -m unittest -v ${module}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${arg_TIMEOUT}
    ENVIRONMENT "PYTHONPATH=${import_path};PYTHONDONTWRITEBYTECODE=1;RIV_SOURCE_DIR=${PROJECT_SOURCE_DIR};RIV_BINARY=$<TARGET_FILE:riv>;RIV_CAPTURE=$<TARGET_FILE:riv-capture>;RIV_MESH=$<TARGET_FILE:riv-mesh>;RIV_LIVE=$<TARGET_FILE:riv-live>;RIV_PACED_SINK=$<TARGET_FILE:asound_module_pcm_rivpaced>;${arg_ENVIRONMENT}")
endfunction()
