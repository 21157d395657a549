# The sources of the POSIX layer, from the top of the tree: one list for the program's library
# and for the fuzzer's build of it.
set(ORTHOSHIM_POSIX_SOURCES
  src/platform/posix/native_path.cpp
  src/platform/posix/directory_walk.cpp
  src/platform/posix/environment.cpp
  src/platform/posix/codepage.cpp
  src/platform/posix/documents.cpp
  src/platform/posix/registry.cpp
  src/platform/posix/files.cpp
  src/platform/posix/dry_run.cpp
  src/platform/posix/unified_diff.cpp
  # The profile writer (writer.h holds its words and docs/development.md one call's route): the
  # run's waits, the entry and its chart, where the file is, the file system's profile, the seam
  # of system calls, reading bytes, the basis, the file carried to the next call, the lease, the
  # compare-and-swap, the placements' table and one file per placement, the rename that never
  # replaces, the new file, the program's own names, their proof and the leftovers' scan, the
  # turn, and the text edit.
  src/platform/posix/profile/run.cpp
  src/platform/posix/profile/writer.cpp
  src/platform/posix/profile/locate.cpp
  src/platform/posix/profile/file_system.cpp
  src/platform/posix/profile/system_calls.cpp
  src/platform/posix/profile/file_bytes.cpp
  src/platform/posix/profile/basis.cpp
  src/platform/posix/profile/carry.cpp
  src/platform/posix/profile/signals_held.cpp
  src/platform/posix/profile/lease.cpp
  src/platform/posix/profile/compare_and_swap.cpp
  src/platform/posix/profile/placement.cpp
  src/platform/posix/profile/missing_placement.cpp
  src/platform/posix/profile/exchange_placement.cpp
  src/platform/posix/profile/link_placement.cpp
  src/platform/posix/profile/rename_placement.cpp
  src/platform/posix/profile/in_place_placement.cpp
  src/platform/posix/profile/renames.cpp
  src/platform/posix/profile/new_file.cpp
  src/platform/posix/profile/own_names.cpp
  src/platform/posix/profile/own_files.cpp
  src/platform/posix/profile/leftovers.cpp
  src/platform/posix/profile/turn.cpp
  src/platform/posix/profile/profile_text.cpp
  src/platform/posix/ansi_text.cpp
  src/platform/posix/warn.cpp
  src/platform/posix/write_all.cpp
)
