# Builds the tool, the simulator and the tests for 32-bit x86 Linux, the
# tool's real target, with the host's multilib GCC. The kernels we build on
# refuse to exec i386 programs, so everything the build or CTest runs goes
# through qemu's user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Host libraries are 64-bit: never let a find_library() pick one of them.
set(CMAKE_IGNORE_PREFIX_PATH /usr/lib/x86_64-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

find_program(KVX_QEMU_I386 qemu-i386 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KVX_QEMU_I386})

# The simulator's launcher and test fixtures cannot exec a 32-bit child
# themselves, and the preload library must reach the emulated program, not
# qemu: they run "qemu-i386 -E LD_PRELOAD=... program" instead.
set(KVXSIM_EMULATOR ${KVX_QEMU_I386} CACHE STRING "Emulator that runs the programs under test")

# Debian ships GoogleTest as a 64-bit library only; build it from its
# sources for this target.
set(KVX_GTEST_FROM_SOURCE ON CACHE BOOL "Build GoogleTest from /usr/src/googletest")
