# Cross-builds Windows x86-64 programs on Debian with mingw-w64's POSIX-threads GCC
# (`g++-mingw-w64-x86-64-posix`): std::thread and std::mutex need its threading model.
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(tessul_mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${tessul_mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tessul_mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${tessul_mingw_prefix}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${tessul_mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
