# `kernel_vm` (the kernel preset, .ci/kernel.sh): the tool against the
# simulated driver built as a kernel module, in a throwaway VM
# (tests/kernel/run_vm.sh). The VM gets this build's kvxflash and the i386
# one of KVX_KERNEL_I386_BUILD, the i386 preset's build: reused as it is
# when that workflow ran, else configured with that preset (without the
# tests) and only the tool built. Needs the packages .ci/kernel.sh installs.
set(KVX_KERNEL_I386_BUILD ${PROJECT_SOURCE_DIR}/build-i386 CACHE PATH
    "The i386 build whose kvxflash goes into the kernel VM")

add_custom_target(kvxflash_i386
  COMMAND sh -c "test -f \"$1/CMakeCache.txt\" || \"$0\" --preset i386 -B \"$1\" -DKVX_BUILD_TESTS=OFF"
          ${CMAKE_COMMAND} ${KVX_KERNEL_I386_BUILD}
  COMMAND ${CMAKE_COMMAND} --build ${KVX_KERNEL_I386_BUILD} --target kvxflash
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "The i386 kvxflash, in ${KVX_KERNEL_I386_BUILD}"
  USES_TERMINAL
  VERBATIM)

add_custom_target(kernel_vm
  COMMAND ${PROJECT_SOURCE_DIR}/tests/kernel/run_vm.sh ${PROJECT_BINARY_DIR}/kernel-vm
          $<TARGET_FILE:kvxflash> ${KVX_KERNEL_I386_BUILD}/src/kvxflash $<TARGET_FILE:kvxsim>
  COMMENT "The kernel module and both tools in a VM"
  USES_TERMINAL
  VERBATIM)
add_dependencies(kernel_vm kvxflash kvxsim kvxflash_i386)
