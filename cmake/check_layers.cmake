# Checks the include rules between the layers of src/tessul, run as a build step:
#   cmake -DROOT=<src dir> [-DSTAMP=<file>] -P check_layers.cmake
#
# The layers, lowest first:
#   core                core/                  includes only core
#   platform interface  platform/*.hpp         core and the C++ standard library only
#   platform (one OS)   platform/<os>/         core, platform interface, its own OS folder
#   transports          tcp/ serial/ usb/  core, platform interface, other transports
#   extension           py/, module.cpp        anything but an OS folder of platform/
# Besides: outside platform/<os>/ no file includes an operating-system header (POSIX,
# Linux, Winsock and the Windows device and network APIs, asio/posix, asio/windows); no
# header there includes a threading or signal header either (pthread.h, windows.h),
# so that no POSIX type shows in an interface; only the extension includes Python.h.
#
# Every violation is printed, and any fails the check. On success STAMP is written.

cmake_minimum_required(VERSION 3.20)

if(ROOT)
  get_filename_component(ROOT "${ROOT}" ABSOLUTE)
endif()
if(NOT ROOT)
  message(FATAL_ERROR "check_layers.cmake: ROOT (the source directory holding tessul/) is required")
endif()

# Operating-system headers: only platform/<os>/ may include them.
set(os_header_regex "^<(sys|netinet|arpa|linux|asm|net)/|^<(unistd|poll|fcntl|termios|dirent|ifaddrs|pty|netdb)\\.h>|^<asio/posix/|^<(winsock2|ws2tcpip|mswsock|mstcpip|iphlpapi|netioapi|setupapi|cfgmgr32|devguid|initguid|dbt|usbiodef)\\.h>|^<asio/windows/")
# Further headers no interface (a header outside platform/<os>/) may include: the
# threading headers, which core's thread code alone needs.
set(os_type_header_regex "^<(pthread|sched|signal|windows|process)\\.h>")

# The layer of a path relative to ROOT ("tessul/..."); empty when it has none.
function(layer_of path out_layer out_os)
  set(os "")
  if(path MATCHES "^tessul/core/")
    set(layer core)
  elseif(path MATCHES "^tessul/platform/([^/]+)/")
    set(layer platform_os)
    set(os "${CMAKE_MATCH_1}")
  elseif(path MATCHES "^tessul/platform/[^/]+$")
    set(layer platform_interface)
  elseif(path MATCHES "^tessul/(tcp|serial|usb)/")
    set(layer transport)
  elseif(path MATCHES "^tessul/py/" OR path STREQUAL "tessul/module.cpp")
    set(layer extension)
  else()
    set(layer "")
  endif()
  set(${out_layer} "${layer}" PARENT_SCOPE)
  set(${out_os} "${os}" PARENT_SCOPE)
endfunction()

# Why `from` (layer, os, is-header) may not include `target` (as written); empty when
# it may.
function(why_not from_path from_layer from_os is_header include out_reason)
  set(reason "")
  if(include MATCHES "^\"(.*)\"$")
    set(target "${CMAKE_MATCH_1}")
    layer_of("${target}" to_layer to_os)
    if(NOT target MATCHES "^tessul/")
      set(reason "project headers are included by their path from the source root (tessul/...)")
    elseif(to_layer STREQUAL "")
      set(reason "${target} belongs to no layer")
    elseif(from_layer STREQUAL "core" AND NOT to_layer STREQUAL "core")
      set(reason "core includes only core")
    elseif(from_layer STREQUAL "platform_interface" AND NOT to_layer MATCHES "^(core|platform_interface)$")
      set(reason "platform interface headers include only core and the standard library")
    elseif(from_layer STREQUAL "platform_os")
      if(to_layer STREQUAL "platform_os" AND NOT to_os STREQUAL from_os)
        set(reason "platform/${from_os} includes no other operating system's code")
      elseif(NOT to_layer MATCHES "^(core|platform_interface|platform_os)$")
        set(reason "platform code includes only core and platform headers")
      endif()
    elseif(from_layer STREQUAL "transport" AND NOT to_layer MATCHES "^(core|platform_interface|transport)$")
      set(reason "transports include only core, platform interface headers and other transports")
    elseif(from_layer STREQUAL "extension" AND to_layer STREQUAL "platform_os")
      set(reason "the extension reaches the platform through its interface headers only")
    endif()
  elseif(include MATCHES "^<.*>$")
    if(include STREQUAL "<Python.h>" AND NOT from_layer STREQUAL "extension")
      set(reason "only the extension includes Python.h")
    elseif(NOT from_layer STREQUAL "platform_os")
      if(include MATCHES "${os_header_regex}")
        set(reason "operating-system headers belong in platform/<os>/")
      elseif(is_header AND include MATCHES "${os_type_header_regex}")
        set(reason "a header outside platform/<os>/ shows no operating-system type")
      elseif(from_layer STREQUAL "platform_interface" AND NOT include MATCHES "^<[a-z_0-9]+>$")
        set(reason "platform interface headers include only core and the standard library")
      endif()
    endif()
  endif()
  set(${out_reason} "${reason}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/tessul/*.cpp" "${ROOT}/tessul/*.hpp" "${ROOT}/tessul/*.h")
list(SORT files)
set(failures 0)
foreach(path IN LISTS files)
  layer_of("${path}" layer os)
  if(layer STREQUAL "")
    message("layer check: src/${path}: belongs to no layer (core, platform, tcp/serial/usb, py)")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  set(is_header FALSE)
  if(path MATCHES "\\.(hpp|h)$")
    set(is_header TRUE)
  endif()
  file(STRINGS "${ROOT}/${path}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"][^>\"]*[>\"]).*$" "\\1" include "${line}")
    why_not("${path}" "${layer}" "${os}" ${is_header} "${include}" reason)
    if(reason STREQUAL "")
      continue()
    endif()
    message("layer check: src/${path} includes ${include}: ${reason}")
    math(EXPR failures "${failures} + 1")
  endforeach()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "layer check: ${failures} include(s) cross a layer the wrong way")
endif()
if(STAMP)
  file(WRITE "${STAMP}" "ok\n")
endif()
