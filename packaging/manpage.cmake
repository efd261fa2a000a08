# vostrel(8): made with help2man from "vostrel --help" when the program has
# one (it exits 0 and names REDIS_ADDR), else the hand-written
# packaging/vostrel.8. Run at build time:
#   cmake -DBIN=<program> -DINCLUDE=<vostrel.h2m> -DFALLBACK=<vostrel.8> -DVERSION=<x.y.z>
#         -DOUT=<vostrel.8.gz> -P manpage.cmake
# vostrel.h2m adds the FILES and SEE ALSO sections to help2man's page.
# POLL_INTERVAL=0 is a bad setting: a program without --help stops at once
# instead of starting the service.
execute_process(COMMAND ${CMAKE_COMMAND} -E env POLL_INTERVAL=0 ${BIN} --help
                TIMEOUT 10 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET)
get_filename_component(dir ${OUT} DIRECTORY)
string(REGEX REPLACE "[.]gz$" "" page ${OUT})
file(MAKE_DIRECTORY ${dir})
find_program(HELP2MAN help2man)
if(rc STREQUAL "0" AND out MATCHES "REDIS_ADDR" AND HELP2MAN)
  # A clean environment: the page must not depend on the builder's settings.
  execute_process(COMMAND env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8 ${HELP2MAN} --no-info --section=8
                    --name=watch\ TRON\ addresses\ for\ USDT\ payments\ and\ announce\ each\ once
                    --version-string=${VERSION} --include=${INCLUDE} --output=${page} ${BIN}
                  RESULT_VARIABLE rc)
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "help2man failed on ${BIN}")
  endif()
else()
  if(rc STREQUAL "0" AND out MATCHES "REDIS_ADDR")
    message(WARNING "help2man is not installed: vostrel(8) is the hand-written page")
  endif()
  # The fallback: delete this branch and packaging/vostrel.8 once --help is in.
  configure_file(${FALLBACK} ${page} @ONLY)
endif()
file(REMOVE ${OUT})
execute_process(COMMAND gzip -9n ${page} RESULT_VARIABLE rc)
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "gzip failed on ${page}")
endif()
