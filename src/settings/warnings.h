// The program's warnings: what the user reads (code page 932), under which caption, and what it
// means in English. The one place each warning is defined; the logic names them, the platform's
// warn() shows them.
#pragma once

#include "platform/warn.h"

// Captions of the warning boxes.
constexpr char CAPTION_LIBRARY[] = "aspell-15.dll";
constexpr char CAPTION_PRODUCT[] = "Orthoshim DLL";

inline constexpr warning WARNINGS[] = {
    // "マイドキュメントを開けませんでした"
    {"\x83\x7d\x83\x43\x83\x68\x83\x4c\x83\x85\x83\x81\x83\x93\x83\x67\x82\xf0\x8a\x4a\x82\xaf"
     "\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd",
     CAPTION_PRODUCT, "the documents folder cannot be found: no Shell Folders registry key"},
    // "レジストリ・キーのサイズが取得できませんでした"
    {"\x83\x8c\x83\x57\x83\x58\x83\x67\x83\x8a\x81\x45\x83\x4c\x81\x5b\x82\xcc\x83\x54\x83\x43"
     "\x83\x59\x82\xaa\x8e\xe6\x93\xbe\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd",
     CAPTION_PRODUCT, "the size of the Personal value cannot be obtained"},
    // "レジストリ・キーが取得できませんでした."
    {"\x83\x8c\x83\x57\x83\x58\x83\x67\x83\x8a\x81\x45\x83\x4c\x81\x5b\x82\xaa\x8e\xe6\x93\xbe"
     "\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd.",
     CAPTION_PRODUCT, "the Personal value cannot be read"},
    // "同名のファイルが既に存在します"
    {"\x93\xaf\x96\xbc\x82\xcc\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x8a\xf9\x82\xc9\x91\xb6"
     "\x8d\xdd\x82\xb5\x82\xdc\x82\xb7",
     CAPTION_LIBRARY, "a file is in the way where the settings directory should be"},
    // "orthoshim.ini という名のディレクトリが存在します"
    {"orthoshim.ini \x82\xc6\x82\xa2\x82\xa4\x96\xbc\x82\xcc\x83\x66\x83\x42\x83\x8c\x83\x4e\x83\x67"
     "\x83\x8a\x82\xaa\x91\xb6\x8d\xdd\x82\xb5\x82\xdc\x82\xb7",
     CAPTION_LIBRARY, "a directory named orthoshim.ini is in the way"},
    // "orthoshim.ini は読み込み専用です"
    {"orthoshim.ini \x82\xcd\x93\xc7\x82\xdd\x8d\x9e\x82\xdd\x90\xea\x97\x70\x82\xc5\x82\xb7", CAPTION_LIBRARY,
     "orthoshim.ini is read-only; nothing was changed"},
    // "マイドキュメントが読み取り専用です"
    {"\x83\x7d\x83\x43\x83\x68\x83\x4c\x83\x85\x83\x81\x83\x93\x83\x67\x82\xaa\x93\xc7\x82\xdd"
     "\x8e\xe6\x82\xe8\x90\xea\x97\x70\x82\xc5\x82\xb7",
     CAPTION_LIBRARY, "the settings directory cannot be written: read-only, or it could not be created"},
    // "設定保存失敗"
    {"\x90\xdd\x92\xe8\x95\xdb\x91\xb6\x8e\xb8\x94\x73", CAPTION_LIBRARY,
     "saving the settings failed part-way; what was written before stays",
     "saving the settings failed; the file was not changed"},
};

// Each warning by the failure it reports.
inline constexpr const warning& MSG_DOCUMENTS_NOT_OPENED = WARNINGS[0];
inline constexpr const warning& MSG_VALUE_SIZE_FAILED = WARNINGS[1];
inline constexpr const warning& MSG_VALUE_READ_FAILED = WARNINGS[2];
inline constexpr const warning& MSG_FILE_IN_THE_WAY = WARNINGS[3];
inline constexpr const warning& MSG_SETTINGS_FILE_IS_DIRECTORY = WARNINGS[4];
inline constexpr const warning& MSG_SETTINGS_FILE_READ_ONLY = WARNINGS[5];
inline constexpr const warning& MSG_DOCUMENTS_READ_ONLY = WARNINGS[6];
inline constexpr const warning& MSG_SAVE_FAILED = WARNINGS[7];
