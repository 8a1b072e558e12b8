// The user's password in the Secret Service (the session's keyring): one item with
// attributes service "Pellora" and account "Pellora User Account", holding the
// password's UTF-8 text. The Secret Service has no per-application access lists, so
// nothing beyond the item itself is set up.
#pragma once

#include <cstddef>

inline constexpr const char* kKeychainService = "Pellora";
inline constexpr const char* kKeychainAccount = "Pellora User Account";

// Copies the stored password and a NUL into `buffer` of `size` bytes. Returns 0 on
// success; 1 when the keyring refuses access (locked and not unlocked, access denied);
// 2 when there is no such item (after logging "Could not find a password in the
// keychain."); 3 for any other failure, including a buffer smaller than the password
// plus its NUL (the buffer is then left empty). The password is never logged.
int PelloraPassword(char* buffer, std::size_t size);

// Stores `password` in the item, creating it or replacing its secret. Any failure logs
// "Error when writing secure user configuration" (level 4).
void PelloraWriteSecureUserConfiguration(const char* password);
