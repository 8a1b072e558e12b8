// Byte strings of keys, messages and ciphertexts, apart from the crypto code so
// that the operations can name them without it.
#pragma once

#include <string>

using TqpBytes = std::basic_string<unsigned char>;
