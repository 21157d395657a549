// The user's documents folder, as xdg-user-dirs defines it.
#pragma once

#include <string>

// XDG_DOCUMENTS_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (default: ~/.config), "$HOME" in it
// expanded to the account's home from the password database; that home plus "/Documents" without
// an entry. False when the account has no home.
bool find_documents_folder(std::string& folder);

// The XDG_DOCUMENTS_DIR entry of a user-dirs.dirs text, expanded against home; the last valid
// entry wins, as when the shell reads the file. False when there is none.
bool parse_documents_entry(const std::string& text, const std::string& home, std::string& folder);
