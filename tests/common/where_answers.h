// Test helper: what --where says after the settings file's path, in parentheses. The native
// program's tests hold it to these, the package tests the user page and the manual page.
#pragma once

inline constexpr char WHERE_EXISTS[] = "exists";
inline constexpr char WHERE_MISSING[] = "does not exist";
inline constexpr char WHERE_MISSING_WITH_ITS_DIRECTORY[] = "does not exist; a run creates it and its directory";
inline constexpr char WHERE_A_RUN_WARNS[] = "a run warns and stops";

inline constexpr const char* WHERE_ANSWERS[] = {WHERE_EXISTS, WHERE_MISSING, WHERE_MISSING_WITH_ITS_DIRECTORY,
                                                WHERE_A_RUN_WARNS};
