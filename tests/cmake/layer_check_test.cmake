# The include check between layers, one case a row: a one-file tree holding the
# include, and whether the check must pass or fail on it. Run by CTest:
#   cmake -DCHECK=<cmake/check_layers.cmake> -DWORK=<scratch dir> -P layer_check_test.cmake
cmake_minimum_required(VERSION 3.20)

# <file under tessul/>|<include as written>|pass or fail
set(cases
  "core/a.cpp|\"tessul/core/b.hpp\"|pass"
  "core/thread.cpp|<pthread.h>|pass"
  "core/thread.cpp|<windows.h>|pass"
  "platform/windows/a.cpp|<winsock2.h>|pass"
  "platform/x.hpp|<vector>|pass"
  "platform/x.hpp|\"tessul/core/result.hpp\"|pass"
  "platform/linux/a.cpp|<sys/socket.h>|pass"
  "platform/linux/a.cpp|\"tessul/platform/x.hpp\"|pass"
  "platform/linux/a.cpp|\"tessul/platform/linux/b.hpp\"|pass"
  "tcp/a.cpp|\"tessul/serial/b.hpp\"|pass"
  "tcp/a.cpp|\"tessul/platform/x.hpp\"|pass"
  "py/a.cpp|\"tessul/tcp/b.hpp\"|pass"
  "py/a.cpp|<Python.h>|pass"
  "module.cpp|\"tessul/py/b.hpp\"|pass"
  "core/a.cpp|\"tessul/tcp/b.hpp\"|fail"
  "core/a.cpp|\"tessul/platform/x.hpp\"|fail"
  "core/a.hpp|<pthread.h>|fail"
  "core/a.hpp|<windows.h>|fail"
  "tcp/a.cpp|<winsock2.h>|fail"
  "serial/a.cpp|<asio/windows/stream_handle.hpp>|fail"
  "platform/windows/a.cpp|\"tessul/platform/linux/b.hpp\"|fail"
  "platform/x.hpp|\"tessul/serial/config.hpp\"|fail"
  "platform/x.hpp|<asio/ip/tcp.hpp>|fail"
  "platform/x.hpp|<sys/types.h>|fail"
  "platform/linux/a.cpp|\"tessul/tcp/b.hpp\"|fail"
  "platform/linux/a.cpp|\"tessul/platform/windows/b.hpp\"|fail"
  "tcp/a.cpp|\"tessul/platform/linux/b.hpp\"|fail"
  "tcp/a.cpp|\"tessul/py/b.hpp\"|fail"
  "tcp/a.cpp|<netinet/in.h>|fail"
  "tcp/a.cpp|<unistd.h>|fail"
  "serial/a.cpp|<asio/posix/stream_descriptor.hpp>|fail"
  "usb/a.cpp|<Python.h>|fail"
  "tcp/a.cpp|\"probe.hpp\"|fail"
  "net/a.cpp|<vector>|fail"
  "py/a.cpp|\"tessul/platform/linux/b.hpp\"|fail"
  "module.cpp|\"tessul/platform/linux/b.hpp\"|fail"
  "misc/a.cpp|<vector>|fail"
)

set(failures 0)
set(n 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 file)
  list(GET parts 1 include)
  list(GET parts 2 expect)
  math(EXPR n "${n} + 1")
  set(root "${WORK}/case${n}")
  file(REMOVE_RECURSE "${root}")
  file(WRITE "${root}/tessul/${file}" "#include ${include}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE out)
  if(rc EQUAL 0)
    set(got pass)
  else()
    set(got fail)
  endif()
  if(NOT got STREQUAL expect)
    message("case ${n}: ${file} including ${include}: expected ${expect}, got ${got}\n${out}")
    math(EXPR failures "${failures} + 1")
  endif()
  file(REMOVE_RECURSE "${root}")
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer check case(s) went wrong")
endif()
message("layer check: ${n} include cases behave")
