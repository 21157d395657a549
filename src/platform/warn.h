// The one way the program reports a failure to the user; each platform has its own file
// (warn.cpp on Windows, posix/warn.cpp elsewhere), chosen by the build.
#pragma once

// Captions of the warning boxes.
constexpr char CAPTION_LIBRARY[] = "aspell-15.dll";
constexpr char CAPTION_PRODUCT[] = "Orthoshim DLL";

// Shows text under caption, both code page 932 whatever the system's code page, as one warning;
// returns once the user has seen it (a modal box with an OK button and no owner on Windows).
void warn(const char* text, const char* caption);
