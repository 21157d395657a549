// Test helper: the program's warnings with the English meanings the README gives them, and the
// line the POSIX build writes for one of them.
#pragma once

#include <string>

struct warning_text {
    const char* japanese;  // UTF-8
    const char* english;
    const char* caption;
    // The meaning instead when no call of the run had written, or nullptr for the same.
    const char* english_unchanged = nullptr;
};

inline constexpr warning_text WARNING_TEXTS[] = {
    {"マイドキュメントを開けませんでした", "the documents folder cannot be found: no Shell Folders registry key",
     "Orthoshim DLL"},
    {"レジストリ・キーのサイズが取得できませんでした", "the size of the Personal value cannot be obtained",
     "Orthoshim DLL"},
    {"レジストリ・キーが取得できませんでした.", "the Personal value cannot be read", "Orthoshim DLL"},
    {"同名のファイルが既に存在します", "a file is in the way where the settings directory should be", "aspell-15.dll"},
    {"orthoshim.ini という名のディレクトリが存在します", "a directory named orthoshim.ini is in the way",
     "aspell-15.dll"},
    {"orthoshim.ini は読み込み専用です", "orthoshim.ini is read-only; nothing was changed", "aspell-15.dll"},
    {"マイドキュメントが読み取り専用です",
     "the settings directory cannot be written: read-only, or it could not be created", "aspell-15.dll"},
    {"設定保存失敗", "saving the settings failed part-way; what was written before stays", "aspell-15.dll",
     "saving the settings failed; the file was not changed"},
};

// Whether a call of the run had written when it warned, which 設定保存失敗's meaning tells.
enum class run_wrote { yes, no };

// The English meaning of the warning with this Japanese text; "" for a text the table lacks.
inline std::string english_meaning(const std::string& japanese) {
    for (const warning_text& known : WARNING_TEXTS) {
        if (japanese == known.japanese) return known.english;
    }
    return "";
}

// The standard error line for the warning with this Japanese text, all in UTF-8, from a run that
// had or had not written; a text the table lacks gives a line no program writes.
inline std::string expected_warning_line(const std::string& japanese, run_wrote wrote = run_wrote::yes) {
    for (const warning_text& known : WARNING_TEXTS) {
        if (japanese == known.japanese) {
            const char* meaning =
                wrote == run_wrote::no && known.english_unchanged != nullptr ? known.english_unchanged : known.english;
            return "orthoshim-init: " + japanese + " (" + meaning + ") [" + known.caption + "]\n";
        }
    }
    return "(no such warning: " + japanese + ")\n";
}

// True when line is the warning's, from a run that had written or from one that had not: for a
// run racing other writers, which may give way at any call.
inline bool is_warning_line(const std::string& line, const std::string& japanese) {
    return line == expected_warning_line(japanese, run_wrote::yes) ||
           line == expected_warning_line(japanese, run_wrote::no);
}
