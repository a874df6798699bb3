// The part of OpenSSL's EVP interface the tool calls (base/digest.cpp), for the Windows build, where
// src/base/os/crypto_windows.cpp implements it with Windows' BCrypt; no OpenSSL is built or linked there.
#pragma once

#include <stddef.h>

#define EVP_MAX_MD_SIZE 64

#ifdef __cplusplus
extern "C" {
#endif

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;
typedef struct engine_st ENGINE;

EVP_MD_CTX* EVP_MD_CTX_new(void);
void EVP_MD_CTX_free(EVP_MD_CTX* ctx);
const EVP_MD* EVP_sha256(void);
int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl);
int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t n);
int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s);

#ifdef __cplusplus
}
#endif
