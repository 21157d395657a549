// The warning as one line on standard error, in the Unix form
//   orthoshim-init: <text> (<its English meaning>) [<caption>]
// with text and caption converted from code page 932 to the locale's charset, or to UTF-8 where
// that charset cannot hold them: code page 932 bytes never reach a terminal as they are.
#include "platform/warn.h"

#include <langinfo.h>
#include <unistd.h>

#include <string>

#include "platform/posix/ansi_text.h"
#include "platform/posix/write_all.h"

namespace {

struct meaning {
    const char* japanese;  // UTF-8
    const char* english;
};

// What each of the program's warnings means, for those who do not read Japanese.
constexpr meaning MEANINGS[] = {
    {"マイドキュメントを開けませんでした",
     "the documents folder cannot be found: no Shell Folders registry key"},
    {"レジストリ・キーのサイズが取得できませんでした", "the size of the Personal value cannot be obtained"},
    {"レジストリ・キーが取得できませんでした.", "the Personal value cannot be read"},
    {"同名のファイルが既に存在します", "a file is in the way where the settings directory should be"},
    {"orthoshim.ini という名のディレクトリが存在します", "a directory named orthoshim.ini is in the way"},
    {"orthoshim.ini は読み込み専用です", "orthoshim.ini is read-only; nothing was changed"},
    {"マイドキュメントが読み取り専用です",
     "the settings directory cannot be written: read-only, or it could not be created"},
    {"設定保存失敗", "saving the settings failed part-way; what was written before stays"},
};

// text from code page 932 to charset; false when there is no such conversion or charset lacks
// one of its characters.
bool convert(const char* text, const char* charset, std::string& out) {
    return convert_charset(text, "CP932", charset, out);
}

// text for a terminal: the locale's charset, else UTF-8, else ASCII with '?' for other bytes.
std::string readable(const char* text) {
    std::string out;
    if (convert(text, nl_langinfo(CODESET), out) || convert(text, "UTF-8", out)) {
        return out;
    }
    out = text;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            c = '?';
        }
    }
    return out;
}

// The English meaning of text, or nullptr for a text the table does not hold.
const char* english_meaning(const char* text) {
    std::string utf8;
    if (!convert(text, "UTF-8", utf8)) {
        return nullptr;
    }
    for (const meaning& known : MEANINGS) {
        if (utf8 == known.japanese) {
            return known.english;
        }
    }
    return nullptr;
}

}  // namespace

void warn(const char* text, const char* caption) {
    std::string line = "orthoshim-init: " + readable(text);
    if (const char* english = english_meaning(text)) {
        line += std::string(" (") + english + ")";
    }
    line += " [" + readable(caption) + "]\n";
    // When standard error cannot be written there is no one left to tell.
    write_all(STDERR_FILENO, line.data(), line.size());
}
