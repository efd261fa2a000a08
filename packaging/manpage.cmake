# vostrel(8), made with help2man from "vostrel --help", which prints the
# settings table the configuration is read from. Run at build time:
#   cmake -DBIN=<program> -DINCLUDE=<vostrel.h2m> -DVERSION=<x.y.z>
#         -DOUT=<vostrel.8.gz> -P manpage.cmake
# vostrel.h2m adds the FILES and SEE ALSO sections to help2man's page.
get_filename_component(dir ${OUT} DIRECTORY)
string(REGEX REPLACE "[.]gz$" "" page ${OUT})
file(MAKE_DIRECTORY ${dir})
find_program(HELP2MAN help2man REQUIRED)
# A clean environment: the page must not depend on the builder's settings.
execute_process(COMMAND env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8 ${HELP2MAN} --no-info --section=8
                  --name=watch\ TRON\ addresses\ for\ USDT\ payments\ and\ announce\ each\ once
                  --version-string=${VERSION} --include=${INCLUDE} --output=${page} ${BIN}
                RESULT_VARIABLE rc)
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "help2man failed on ${BIN}")
endif()
file(REMOVE ${OUT})
execute_process(COMMAND gzip -9n ${page} RESULT_VARIABLE rc)
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "gzip failed on ${page}")
endif()
