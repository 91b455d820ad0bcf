// libcrypto, loaded by the module that first calls it (late_load.h).
#include <openssl/evp.h>

#include "appcore/late/late_load.h"

namespace {
// The handle is opened by late_symbol on the first call of any function below in this process, and
// each function's address is then kept in the static slot LATE_FN makes for it, so later calls
// cost one atomic load.
LATE_LIBRARY g_crypto{LATE_SONAME_CRYPTO};
}  // namespace

// LATE_FN casts the looked-up address to decltype(&::fn), the type of this very definition, so
// each wrapper's signature must stay that of the header's declaration.
const EVP_MD *EVP_md5() { return LATE_FN(g_crypto, EVP_md5)(); }
const EVP_MD *EVP_sha256() { return LATE_FN(g_crypto, EVP_sha256)(); }
EVP_MD_CTX *EVP_MD_CTX_new() { return LATE_FN(g_crypto, EVP_MD_CTX_new)(); }
void EVP_MD_CTX_free(EVP_MD_CTX *ctx) { LATE_FN(g_crypto, EVP_MD_CTX_free)(ctx); }
int EVP_DigestInit_ex(EVP_MD_CTX *ctx, const EVP_MD *type, ENGINE *engine) {
  return LATE_FN(g_crypto, EVP_DigestInit_ex)(ctx, type, engine);
}
int EVP_DigestUpdate(EVP_MD_CTX *ctx, const void *data, size_t count) {
  return LATE_FN(g_crypto, EVP_DigestUpdate)(ctx, data, count);
}
int EVP_DigestFinal_ex(EVP_MD_CTX *ctx, unsigned char *md, unsigned int *size) {
  return LATE_FN(g_crypto, EVP_DigestFinal_ex)(ctx, md, size);
}
int EVP_Digest(const void *data, size_t count, unsigned char *md, unsigned int *size, const EVP_MD *type,
               ENGINE *engine) {
  return LATE_FN(g_crypto, EVP_Digest)(data, count, md, size, type, engine);
}
