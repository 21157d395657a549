// Test helper: one WritePrivateProfileStringA call with exactly the arguments given, so the Wine
// tests can see what the service itself does, apart from the program's sequence of calls.
//
// usage: profile_call FILE SECTION KEY VALUE
//   each of SECTION, KEY and VALUE is "-" for none (a null pointer) or "=" followed by the text
// Exit status: 1 when the call returned non-zero, 0 when it returned zero, 2 on bad usage.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

namespace {

// The text an argument stands for; false when it is neither form.
bool argument(const char* given, const char*& text) {
    if (given[0] == '-' && given[1] == '\0') {
        text = nullptr;
        return true;
    }
    text = given + 1;
    return given[0] == '=';
}

}  // namespace

int main(int argc, char** argv) {
    const char* section = nullptr;
    const char* key = nullptr;
    const char* value = nullptr;
    if (argc != 5 || !argument(argv[2], section) || !argument(argv[3], key) || !argument(argv[4], value)) {
        std::fprintf(stderr, "usage: profile_call FILE SECTION KEY VALUE (each - or =text)\n");
        return 2;
    }
    return WritePrivateProfileStringA(section, key, value, argv[1]) != 0 ? 1 : 0;
}
