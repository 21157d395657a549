// The one way the program reports a failure to the user.
#pragma once

// Captions of the warning boxes.
constexpr char CAPTION_LIBRARY[] = "aspell-15.dll";
constexpr char CAPTION_PRODUCT[] = "Orthoshim DLL";

// Shows text (code page 932) under caption as a modal warning with an OK button, no owner window.
void warn(const char* text, const char* caption);
