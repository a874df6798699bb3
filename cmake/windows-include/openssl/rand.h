// OpenSSL's RAND_bytes for the Windows build: src/base/os/crypto_windows.cpp implements it with BCrypt.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int RAND_bytes(unsigned char* buf, int num);

#ifdef __cplusplus
}
#endif
