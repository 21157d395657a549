// The warning on Windows. The texts are code page 932 on every system, so they are converted from
// 932 by name and shown by the Unicode box: the system's own ANSI code page would garble them
// wherever it is not 932.
#include "platform/warn.h"

#include <string>

#include "platform/services.h"

namespace {

constexpr UINT CODE_PAGE_JAPANESE = 932;

// text (code page 932) as UTF-16 with its terminator; false when the system cannot convert it.
bool from_code_page_932(const char* text, std::wstring& wide) {
    const int size = MultiByteToWideChar(CODE_PAGE_JAPANESE, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (size <= 0) {
        return false;
    }
    wide.assign(static_cast<std::size_t>(size), L'\0');
    return MultiByteToWideChar(CODE_PAGE_JAPANESE, MB_ERR_INVALID_CHARS, text, -1, wide.data(), size) == size;
}

// The first ShowWindow of a process shows its window as the starter's STARTUPINFO says, whatever
// it is asked: an installer's SW_HIDE would hide the box and leave the installer waiting for a
// click nobody can give. A window of no size takes that first call, so the box is shown as asked.
void spend_start_up_show_state() {
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) {
        return;  // the box is still shown; only a hidden start can hide it
    }
    ShowWindow(window, SW_HIDE);
    DestroyWindow(window);
}

}  // namespace

void warn(const warning& shown) {
    spend_start_up_show_state();
    std::wstring wide_text;
    std::wstring wide_caption;
    if (from_code_page_932(shown.text, wide_text) && from_code_page_932(shown.caption, wide_caption)) {
        MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(), MB_ICONWARNING);
        return;
    }
    // A system without code page 932 still shows one warning, in its own code page.
    MessageBoxA(nullptr, shown.text, shown.caption, MB_ICONWARNING);
}
