# `demo`: the README's first command ends here. The unmodified tool runs under
# the simulator's launcher, with the chip's datasheet busy times so that the
# progress bars move as on hardware: a sample option ROM for the simulated
# controller is made, the current ROM is saved, and the sample is erased,
# programmed and verified. Run.DemoFlashesWithRealChipTimes in
# tests/sim/launcher/launcher_test.cpp runs the same two commands.
set(KVX_DEMO_ROM ${PROJECT_BINARY_DIR}/demo.rom)
set(KVX_DEMO_BACKUP ${PROJECT_BINARY_DIR}/demo-backup.rom)

# USES_TERMINAL: the tool's output reaches the terminal as it comes, not
# buffered by Ninja until the run ends.
# The last demo's backup is of a simulated ROM: it goes, since a backup never
# replaces a file and a second demo would otherwise stop there.
add_custom_target(demo
  COMMAND kvxsim sample-rom ${KVX_DEMO_ROM}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${KVX_DEMO_BACKUP}
  COMMAND kvxsim --timing real -- $<TARGET_FILE:kvxflash> -b ${KVX_DEMO_BACKUP} ${KVX_DEMO_ROM}
  COMMENT "Demo: kvxflash -b demo-backup.rom demo.rom on a simulated controller"
  USES_TERMINAL
  VERBATIM)
add_dependencies(demo kvxflash kvxsim)
