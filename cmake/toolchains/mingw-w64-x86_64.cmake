# Cross build for 64-bit Windows with Debian's mingw-w64 (the -posix variant: the
# -win32 one has no std::thread or std::mutex). Executables and the DLL are linked
# statically, since Wine (or a user) would not find the mingw runtime DLLs, and
# programs run through Wine, so ctest runs the Windows tests here.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVO_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ORVO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# orvousb.dll too: it carries the mingw run-time and needs no DLL beside it.
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)

get_filename_component(ORVO_WINE_RUN "${CMAKE_CURRENT_LIST_DIR}/../../scripts/wine/run" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${ORVO_WINE_RUN}")
