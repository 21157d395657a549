// The one way the program reports a failure to the user; each platform has its own file
// (windows/warn.cpp on Windows, posix/warn.cpp elsewhere), chosen by the build.
#pragma once

// One warning: its text under its caption, both code page 932 whatever the system's code page,
// and the text's English meaning, which the POSIX line shows beside it (none when nullptr).
// settings/warnings.h holds the program's own.
struct warning {
    const char* text;
    const char* caption;
    const char* meaning;
    // For a warning that can come before or after the run's first write: the meaning the POSIX
    // line shows instead when no call of the run has written; nullptr for the same meaning.
    const char* unchanged_meaning = nullptr;
};

// Shows the warning; returns once the user has seen it (a modal box with an OK button and no owner
// on Windows, one line on standard error elsewhere).
void warn(const warning& shown);
