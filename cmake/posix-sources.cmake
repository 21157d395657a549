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
  # The profile writer, a layer a file: the text edit, the temporary file, the compare-and-swap
  # and its test seam, the run's turn and waits, the file's lease and where it is the whole
  # truth, and the policy (where the file is, the retry loop).
  src/platform/posix/profile/profile_text.cpp
  src/platform/posix/profile/temporary_file.cpp
  src/platform/posix/profile/own_files.cpp
  src/platform/posix/profile/compare_and_swap.cpp
  src/platform/posix/profile/writer_hooks.cpp
  src/platform/posix/profile/turn.cpp
  src/platform/posix/profile/lease.cpp
  src/platform/posix/profile/lease_scope.cpp
  src/platform/posix/profile/locate.cpp
  src/platform/posix/profile/writer.cpp
  src/platform/posix/ansi_text.cpp
  src/platform/posix/warn.cpp
  src/platform/posix/write_all.cpp
)
