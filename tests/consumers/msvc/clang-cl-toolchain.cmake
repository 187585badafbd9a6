# An MSVC-style Windows build on Linux, for checking what a program built with
# MSVC-style tools gets: clang-cl compiles for the MSVC ABI, lld-link links. There are no MSVC
# runtime libraries or Windows SDK here, so programs built with it use no C
# runtime (entry point client_main), take the Windows headers from mingw-w64
# (which need __GNUC__ for their vector types) and kernel32 from mingw-w64's
# import library, which lld-link reads.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
find_program(ORV_CLANG_CL NAMES clang-cl clang-cl-14 REQUIRED)
find_program(ORV_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
find_program(ORV_LLVM_MT NAMES llvm-mt llvm-mt-14 REQUIRED)
set(CMAKE_C_COMPILER ${ORV_CLANG_CL})
set(CMAKE_LINKER ${ORV_LLD_LINK})
set(CMAKE_MT ${ORV_LLVM_MT})
# Linking CMake's test program needs the C runtime.
set(CMAKE_C_COMPILER_WORKS TRUE)
set(ORV_MINGW_ROOT /usr/x86_64-w64-mingw32)
set(CMAKE_C_FLAGS_INIT "/GS- /clang:-fgnuc-version=4.2.1 /imsvc ${ORV_MINGW_ROOT}/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "/entry:client_main /nodefaultlib /manifest:no ${ORV_MINGW_ROOT}/lib/libkernel32.a")
set(CMAKE_C_STANDARD_LIBRARIES "")
